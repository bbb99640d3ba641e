/*
 * Runs a real gnome-keyring-daemon as a child process and reads or changes one entry in it.
 * start() returns once the Secret Service has an owner on the session bus, so calls on the entry
 * belong after it. The entry is written through keyring::Call but read through secret-tool, so one
 * client checks the other. The environment changes apply to the whole process until a destructor
 * puts the old value back.
 */
#include "keyring_daemon.h"

#include "config/keyring.h"
#include "test_support.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <memory>

#include <sys/types.h>

namespace testsupport {
namespace {

const QStringList ENTRY{"server", "vexmora-vpn", "user", "password"};

// The Secret Service's name has an owner on the session bus.
bool secret_service_up()
{
    QProcess ask;
    ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    return ask.waitForFinished(WAIT_MS) && ask.readAllStandardOutput().contains("boolean true");
}

QByteArray run_secret_tool(const QStringList& arguments)
{
    QProcess tool;
    tool.start("secret-tool", arguments);
    tool.waitForFinished(WAIT_MS);
    return tool.readAllStandardOutput();
}

}  // namespace

KeyringDaemon::KeyringDaemon() : saved_desktop_(qgetenv("XDG_CURRENT_DESKTOP"))
{
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
}

KeyringDaemon::~KeyringDaemon()
{
    if (daemon_.state() != QProcess::NotRunning) {
        // A stopped process does not act on SIGTERM until it is continued; without this,
        // terminate() would use up its whole wait and end in kill().
        resume();
        daemon_.terminate();
        if (!daemon_.waitForFinished(WAIT_MS))
            daemon_.kill();
        daemon_.waitForFinished(WAIT_MS);
    }
    qputenv("XDG_CURRENT_DESKTOP", saved_desktop_);
}

QString KeyringDaemon::start()
{
    for (const char* tool : {"gnome-keyring-daemon", "secret-tool", "dbus-send"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            return QStringLiteral("%1 is missing (scripts/install-deps test installs it)").arg(tool);
    daemon_.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    if (!daemon_.waitForStarted(WAIT_MS))
        return "gnome-keyring-daemon did not start: " + daemon_.errorString();
    daemon_.write("login-keyring-password");
    daemon_.waitForBytesWritten(WAIT_MS);
    // With --unlock the daemon reads the password up to the end of its input, so it waits until
    // the channel is closed. No newline is sent, since it would count as part of the password.
    daemon_.closeWriteChannel();
    QDeadlineTimer deadline(WAIT_MS);
    while (!secret_service_up()) {
        // A daemon that has died ends the loop at once, and its output becomes part of the
        // message.
        if (deadline.hasExpired() || daemon_.state() == QProcess::NotRunning)
            return "the Secret Service did not come up: " + QString::fromUtf8(daemon_.readAll());
        QThread::msleep(50);
    }
    return QString();
}

bool KeyringDaemon::freeze()
{
    frozen_ = ::kill(static_cast<pid_t>(pid()), SIGSTOP) == 0;
    return frozen_;
}

bool KeyringDaemon::resume()
{
    if (!frozen_)
        return true;
    // A failed SIGCONT leaves frozen_ set, so a later call tries again.
    frozen_ = ::kill(static_cast<pid_t>(pid()), SIGCONT) != 0;
    return !frozen_;
}

QByteArray keyring_entry()
{
    return run_secret_tool(QStringList{"lookup"} + ENTRY);
}

bool set_keyring_entry(const std::optional<QString>& password)
{
    const std::unique_ptr<keyring::Call> call(password ? keyring::Call::write(*password, nullptr)
                                                       : keyring::Call::remove(nullptr));
    QSignalSpy answered(call.get(), &keyring::Call::answered);
    // wait() runs the event loop and gives false on a timeout, so result() is read only after the
    // answer has come.
    return answered.wait(WAIT_MS) && call->result() == keyring::Call::Result::Done;
}

BusAddress::BusAddress(const QByteArray& address) : saved_(qgetenv("DBUS_SESSION_BUS_ADDRESS"))
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
}

BusAddress::~BusAddress()
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved_);
}

}  // namespace testsupport
