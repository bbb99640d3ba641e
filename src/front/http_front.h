#pragma once

#include "front/front_deadlines.h"

#include <QString>
#include <QtGlobal>

#include <memory>

class QThread;
class FrontServer;

// The HTTP proxy front: a proxy on 127.0.0.1 for browsers on Windows (which read a system proxy's
// "socks=" entry as SOCKS4, which ss-local does not speak) and for programs that speak only HTTP
// proxies. CONNECT carries https and any TCP; absolute-URI requests carry plain http. Every client
// goes through ss-local's SOCKS5 port with the target's name unresolved, so the far side of the
// tunnel resolves it.
//
// It runs on a thread of its own with its own event loop, so that the GUI thread's blocking waits
// (a gsettings run, a probe) never stall traffic that is flowing. start() and stop() are called
// from the GUI thread and block until the front's thread has done them; nothing else is shared.
class HttpFront {
public:
    // `deadlines` other than the program's are for tests, which cannot wait as long.
    HttpFront(quint16 listen_port, quint16 socks_port, const FrontDeadlines& deadlines = FrontDeadlines());
    // Stops a running front.
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Starts the front's thread without listening yet: a caller that has to wait anyway (ss-local
    // coming up) takes the thread's start out of the later start().
    void prepare();
    // Listens on 127.0.0.1:listen_port. False (and error_string() says why) when the port cannot
    // be bound.
    bool start();
    // Closes the port and every connection (both of its ends), and ends the thread (a prepared
    // one too).
    void stop();
    bool is_listening() const { return server_ != nullptr; }
    quint16 port() const { return listen_port_; }
    QString error_string() const { return error_; }

private:
    const quint16 listen_port_;
    const quint16 socks_port_;
    const FrontDeadlines deadlines_;
    std::unique_ptr<QThread> thread_;
    FrontServer* server_ = nullptr;  // lives on thread_, deleted there when it finishes
    QString error_;
};
