#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <optional>

// The real GNOME Keyring on the test run's own session bus, and what the tests ask of it.
namespace testsupport {

// gnome-keyring-daemon with a login keyring created and unlocked with a password on its standard
// input, as a desktop session's PAM module does. QtKeychain asks KWallet on KDE: the desktop is
// named GNOME for as long as it lives.
class KeyringDaemon {
public:
    KeyringDaemon();
    ~KeyringDaemon();
    // Empty once the Secret Service answers on the session bus, else what went wrong.
    QString start();
    // Stops the daemon (SIGSTOP): every call waits, as for a user who has not typed the keyring's
    // password yet. resume() lets it answer them.
    bool freeze();
    bool resume();
    qint64 pid() const { return daemon_.processId(); }

private:
    QProcess daemon_;
    QByteArray saved_desktop_;
    bool frozen_ = false;
};

// The program's entry, as secret-tool sees it ("server vexmora-vpn user password"): its password,
// empty when there is none.
QByteArray keyring_entry();
// Sets the entry as the program does (QtKeychain's items are not secret-tool's), or removes it
// (nullopt); false when that fails.
bool set_keyring_entry(const std::optional<QString>& password);

// Points this process's D-Bus clients at `address` for as long as it lives.
class BusAddress {
public:
    explicit BusAddress(const QByteArray& address);
    ~BusAddress();

private:
    QByteArray saved_;
};

}  // namespace testsupport
