#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

// One running program per user. A lock on a file in the application directory says that a program
// runs; a local socket (a named pipe on Windows) lets a later launch ask that program to bring its
// window forward, with an ss:// link for its form, instead of starting a second tunnel that would
// fight over the local port and the system proxy.
//
// The lock is one the kernel drops with its holder (flock on POSIX systems, LockFileEx on
// Windows): whatever way the program ended, and whatever the file holds (empty or garbled after a
// power loss), only a live program blocks the next start.
//
// Whatever connects is taken for hostile until its request is read: it gets REQUEST_DEADLINE_MS to
// send one line of at most MAX_REQUEST_BYTES, and at most MAX_CLIENTS are served at once. A later
// launch sends nothing before it knows that the socket's other end is a program of its own user.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        Acquired,       // this process is the one instance
        HeldByAnother,  // a live program holds the lock
        Unavailable,    // the lock file cannot be used at all (e.g. a read-only directory)
    };
    // What came of a later launch's request.
    enum class HandOff {
        Shown,        // the running program took it
        NoAnswer,     // nothing reachable answered in time
        NotOurs,      // what listens there is not a program of this user: nothing was sent
        LinkTooLong,  // the link is longer than any a running program takes
    };

    explicit SingleInstance(const QString& app_dir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock (no application object needed), and with it listens for later launches.
    Claim claim();
    // claim() without listening; listen() follows once the application object exists.
    Claim take_lock();
    void listen();
    // Requests arrive from listen() on, answered at once; they are told (show_requested,
    // link_received) only from here on, once something is there to take them.
    void deliver_requests();

    // From a later launch: asks the running program to show its window, with the set-up form filled
    // from `link` when that is not empty. `why` (when given) says what went wrong.
    HandOff hand_over(int timeout_ms, const QString& link = QString(), QString* why = nullptr) const;
    bool ask_running_to_show(int timeout_ms, const QString& link = QString()) const
    {
        return hand_over(timeout_ms, link) == HandOff::Shown;
    }

    // Where the socket lives: in $XDG_RUNTIME_DIR when that is set and private to this user, named
    // after the application directory; otherwise beside the lock. Never in a shared temporary
    // directory: empty when neither fits a socket address (no later launch can reach this one then).
    // On Windows a pipe name: pipes have a namespace of their own, not a directory.
    static QString socket_name(const QString& app_dir);

    static constexpr char SHOW_REQUEST[] = "show\n";
    static constexpr char LINK_REQUEST[] = "link ";  // followed by the link and a line break
    static constexpr char SHOWN_REPLY[] = "shown\n";
    // The longest link handed over, in characters: links of up to 16 KiB are taken.
    static constexpr int MAX_LINK_CHARACTERS = 16 * 1024;
    // A request line: the prefix, the link in UTF-8 (at most 3 bytes a character) and its end.
    static constexpr qint64 MAX_REQUEST_BYTES = sizeof(LINK_REQUEST) - 1 + 3 * qint64{MAX_LINK_CHARACTERS} + 1;
    static constexpr int REQUEST_DEADLINE_MS = 5000;
    static constexpr int MAX_CLIENTS = 16;

signals:
    // A later launch asked for the window.
    void show_requested();
    // A later launch was given an ss:// link (after show_requested).
    void link_received(const QString& link);

private:
    struct HeldLock;  // the platform's handle of the locked file
    // Defined beside HeldLock, in the platform's source: only there is it known in full.
    struct ReleaseLock {
        void operator()(HeldLock* held) const;
    };
    using LockHandle = std::unique_ptr<HeldLock, ReleaseLock>;
    struct Listener;  // the platform's listening end: a QLocalServer, or the pipe's instances
    struct CloseListener {
        void operator()(Listener* listener) const;
    };

    QString lock_path;
    LockHandle lock;
    QString name;
    std::unique_ptr<Listener, CloseListener> listener;
    int clients = 0;
    bool delivering = false;
    bool show_held = false;
    QString link_held;

    // In the platform's source (single_instance_posix.cpp, single_instance_windows.cpp).
    static Claim lock_file(const QString& path, LockHandle* held);
    // Starts the listening end, which hands each connection to take_connection; false (with `error`)
    // when it cannot.
    bool start_listener(QString* error);
    // True when the other end of `socket` is a program of this user; otherwise says why not.
    static bool server_is_own(const QLocalSocket& socket, QString* why);

    // The same for every launch in the same application directory, different for every other one.
    static QString directory_digest_name(const QString& app_dir);
    // A client that connected: read under a deadline and a size bound, answered, closed.
    void take_connection(QLocalSocket* client);
    void read_request(QLocalSocket* client);
    void received(bool show, const QString& link);
};
