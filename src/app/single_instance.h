#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

// One running program per user. A lock on a file in the application directory says that a program
// runs; a local socket lets a later launch ask that program to bring its window forward instead of
// starting a second tunnel that would fight over the local port and the system proxy.
//
// The lock is one the kernel drops with its holder (flock on POSIX systems, LockFileEx on
// Windows): whatever way the program ended, and whatever the file holds (empty or garbled after a
// power loss), only a live program blocks the next start.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        Acquired,       // this process is the one instance and listens for later launches
        HeldByAnother,  // a live program holds the lock
        Unavailable,    // the lock file cannot be used at all (e.g. a read-only directory)
    };

    explicit SingleInstance(const QString& app_dir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and, once held, starts listening for later launches.
    Claim claim();

    // From a later launch: asks the running program to show its window, with the set-up form filled
    // from `link` when that is not empty. True once it has answered; false when it cannot be reached
    // within `timeout_ms`.
    bool ask_running_to_show(int timeout_ms, const QString& link = QString()) const;

    // Where the socket lives: in $XDG_RUNTIME_DIR when that is set and private to this user, named
    // after the application directory; otherwise beside the lock. Never in a shared temporary
    // directory: empty when neither fits a socket address (no later launch can reach this one then).
    // On Windows a pipe name: pipes have a namespace of their own, not a directory.
    static QString socket_name(const QString& app_dir);

    static constexpr char SHOW_REQUEST[] = "show\n";
    static constexpr char LINK_REQUEST[] = "link ";  // followed by the link and a line break
    static constexpr char SHOWN_REPLY[] = "shown\n";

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

    QString lock_path;
    LockHandle lock;
    QString name;
    QLocalServer* server = nullptr;

    // In the platform's source (single_instance_posix.cpp, single_instance_windows.cpp).
    static Claim lock_file(const QString& path, LockHandle* held);
    // The same for every launch in the same application directory, different for every other one.
    static QString directory_digest_name(const QString& app_dir);
    void listen();
    void answer_pending_connections();
};
