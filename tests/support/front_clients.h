#pragma once

#include "test_support.h"

#include <QByteArray>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

// What the HTTP proxy front's tests put on either side of it: the far sides (support/far_side.py),
// clients on plain sockets, and crowds of clients in another process (support/front_crowd.py),
// of this user or of another.
namespace testsupport {

// One of support/far_side.py's servers, stopped with the test.
class FarSide {
public:
    ~FarSide();
    // Empty once it listens, else why not.
    QString start(const QStringList& arguments);
    quint16 port() const { return port_; }
    // The lines it printed after its port, waiting up to `msecs` for one that starts with `prefix`.
    QString line_starting(const QString& prefix, int msecs = WAIT_MS);

private:
    QProcess process_;
    quint16 port_ = 0;
    QString output_;
};

// A client on a plain POSIX socket, for what QTcpSocket cannot do: half-close, or exist before
// the process runs out of descriptors. Every wait gives up after WAIT_MS.
class RawClient {
public:
    RawClient();
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connect_to(quint16 port);
    bool send(const QByteArray& bytes);
    void shutdown_sending();
    quint16 local_port() const;
    // Reads until the other side's FIN; `ended` tells whether it came.
    QByteArray read_to_end(bool& ended);
    QByteArray read_exactly(int size);

private:
    int fd_;
};

// A port on 127.0.0.1 that nothing listens on (now).
quint16 free_port();
// The local ports of the clients whose connections the front on `front_port` still holds: a
// descriptor of this process (where the test's front runs) on that port, other than the listener.
// Once closed, the kernel may keep a connection for a while, without an inode.
QSet<quint16> clients_held_by(quint16 front_port);

// support/front_crowd.py: clients that try to hold all of the front's places, run as this user or,
// through setpriv, as another (uid 65534). Killed with the test.
class FrontCrowd {
public:
    enum class User { This, Other };
    // Its counts, from its last STATUS line.
    struct Status {
        int established = 0;  // tunnels up now
        int most = 0;         // tunnels up at once, at most
        int dropped = 0;      // tunnels up that the front closed
        int refused = 0;      // tunnels answered otherwise than with 200, or closed before it
        int silent = 0;       // silent connections open now
        int silent_drops = 0;
    };

    ~FrontCrowd();
    // Empty once every tunnel has had its first answer ("READY"), else why not.
    QString start(User user, const QStringList& arguments);
    // Waits for a status that fulfils `wanted` (up to WAIT_MS); the last one read either way.
    Status wait_for(const std::function<bool(const Status&)>& wanted);
    QString output() const { return output_; }

private:
    QProcess process_;
    QString output_;
    Status last_;

    bool read_statuses();
};

// Empty when a test can run a program as another user (root, outside a user namespace), else why
// not: the isolated run of a user other than root has no other user to be.
QString other_user_problem();

}  // namespace testsupport
