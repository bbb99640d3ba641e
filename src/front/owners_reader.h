#pragma once

#include "front/socket_owner.h"

#include <QObject>
#include <QThread>

#include <functional>
#include <vector>

// Reads whose the front's clients are on a thread of its own. A reading walks the system's whole
// table of connections (on Linux), which on a busy machine takes a tenth of a second or more: on
// the front's thread it would stall every relay, most of all while a crowd of clients that connect
// again as soon as they are dropped keeps it reading. One reading at a time. Lives on the front's
// thread; the reading thread starts at the first reading (most runs never need one).
class OwnersReader : public QObject {
public:
    using Done = std::function<void(const socket_owner::Owners&)>;

    explicit OwnersReader(QObject* parent) : QObject(parent) {}
    ~OwnersReader() override { stop(); }
    OwnersReader(const OwnersReader&) = delete;
    OwnersReader& operator=(const OwnersReader&) = delete;

    bool reading() const { return reading_; }
    // Reads the owners of `connections`; `done` is called later on this object's thread, unless
    // stop() comes first.
    void read(std::vector<socket_owner::Connection> connections, Done done);
    // Ends the reading thread, waiting for a reading under way, whose answer is dropped.
    void stop();

private:
    QThread thread_;
    QObject* worker_ = nullptr;  // lives on thread_
    bool reading_ = false;
};
