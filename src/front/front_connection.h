#pragma once

#include "front/front_deadlines.h"
#include "front/http_message.h"
#include "front/relay_buffer.h"
#include "front/stream_socket.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QSocketDescriptor>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>

// One client of the HTTP proxy front, from its first byte to its close: the request head, the
// SOCKS5 exchange with ss-local (the target's name unresolved), then the relay both ways with
// bounded buffers, half-closes passed on. Lives on the front's thread; every call is non-blocking.
class FrontConnection : public QObject {
public:
    using Descriptor = stream_socket::Descriptor;

    // `client` comes from stream_socket::accept. `closed` is called once, when both descriptors are closed; the
    // connection may then be deleted.
    FrontConnection(Descriptor client, quint16 socks_port, const FrontDeadlines& deadlines,
                    std::function<void(FrontConnection*)> closed, QObject* parent);
    ~FrontConnection() override;
    FrontConnection(const FrontConnection&) = delete;
    FrontConnection& operator=(const FrontConnection&) = delete;

    // Reads the request and serves it.
    void serve();
    // Answers at once and closes, reading nothing of the request (the front is full).
    void refuse(int status, const QString& detail);

    // What the front weighs when a newcomer needs a place and none is free.
    enum class Phase { ReadingHead, Opening, Relaying, Closing };
    Phase phase() const
    {
        return stage_ == Stage::ReadingHead                            ? Phase::ReadingHead
               : stage_ == Stage::Relaying                             ? Phase::Relaying
               : stage_ == Stage::Lingering || stage_ == Stage::Closed ? Phase::Closing
                                                                       : Phase::Opening;
    }
    // Since a byte last moved either way, between the client and the front or the front and the tunnel.
    qint64 quiet_ms() const { return qMin(to_client_.quiet_ms(), to_upstream_.quiet_ms()); }
    // Some of its request head has come (while it reads it).
    bool has_spoken() const { return !to_upstream_.empty(); }
    // Takes what the client has sent of its head so far, before the front judges it by its phase.
    void read_waiting_head()
    {
        if (stage_ == Stage::ReadingHead)
            read_head();
    }
    Descriptor client_socket() const { return client_; }
    // Closes both ends at once, without a word: its place goes to a newcomer. `closed` follows.
    // With a reset, unless it has had its answer (a reset could destroy what its client has not
    // read yet): a closed connection would stay behind in TIME_WAIT, and under a crowd that
    // connects again as soon as it is dropped thousands would pile up, each a line of the table
    // that tells whose clients are.
    void drop()
    {
        reset_ = stage_ != Stage::Lingering;
        finish();
    }

private:
    enum class Stage { ReadingHead, Connecting, Handshaking, Relaying, Lingering, Closed };

    Stage stage_ = Stage::ReadingHead;
    Descriptor client_;
    Descriptor upstream_ = stream_socket::NO_DESCRIPTOR;
    quint16 socks_port_;
    const FrontDeadlines deadlines_;
    std::function<void(FrontConnection*)> closed_;
    QSocketNotifier* client_read_;
    QSocketNotifier* client_write_;
    QSocketNotifier* upstream_read_ = nullptr;
    QSocketNotifier* upstream_write_ = nullptr;
    QTimer timer_;                   // the deadline of the stage the connection is in
    QDeadlineTimer lingering_ends_;  // the end of the whole lingering stage
    RelayBuffer to_upstream_;
    RelayBuffer to_client_;
    QByteArray handshake_;  // the SOCKS5 greeting and request (and a plain-http request), until sent
    http_message::Request request_;
    bool client_ended_ = false;       // the client sent its FIN
    bool upstream_ended_ = false;     // the tunnel sent its FIN
    bool upstream_shut_ = false;      // we sent our FIN to the tunnel
    bool client_shut_ = false;        // we sent our FIN to the client
    bool response_head_sent_ = true;  // absolute-URI requests: the final response head is through
    int held_back_ = 0;               // bytes at the end of to_client_ that belong to a response head still coming
    bool awaiting_answer_ = false;    // absolute-URI requests: no byte of the far side's answer yet
    bool reset_ = false;              // dropped: both ends close with a reset

    void client_readable();
    void client_writable();
    void upstream_readable();
    void upstream_writable();

    void read_head();
    void open_tunnel();
    // False when the connection failed (and has been answered or closed).
    bool send_handshake();
    void read_handshake();
    void start_relay();
    void pass_response_heads();

    void flush_to_client();
    void flush_to_upstream();
    void client_side_done();
    void upstream_failed();
    void deadline_passed();

    void fail(int status, const QString& detail);
    void linger();
    void close_upstream();
    void finish();
    QSocketNotifier* notifier(Descriptor descriptor, QSocketNotifier::Type type, void (FrontConnection::*handler)());
};
