#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalServer;

// One running program per user. A lock file in the application directory says that a program runs;
// a local socket beside it lets a later launch ask that program to bring its window forward instead
// of starting a second tunnel that would fight over the local port and the system proxy.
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

    // Takes the lock (a lock left by a killed program is recognised and replaced) and, once held,
    // starts listening for later launches.
    Claim claim();

    // From a later launch: asks the running program to show its window. True once it has answered;
    // false when it cannot be reached within `timeout_ms`.
    bool ask_running_to_show(int timeout_ms) const;

    // Where the socket lives: beside the lock when the path fits in a socket address, otherwise a
    // per-directory name in the system's place for local sockets.
    static QString socket_name(const QString& app_dir);

    static constexpr char SHOW_REQUEST[] = "show\n";
    static constexpr char SHOWN_REPLY[] = "shown\n";

signals:
    // A later launch asked for the window.
    void show_requested();

private:
    QLockFile lock;
    QString name;
    QLocalServer* server = nullptr;

    void listen();
    void answer_pending_connections();
};
