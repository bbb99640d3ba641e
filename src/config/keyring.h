#pragma once

#include <QObject>
#include <QString>

#include <optional>

// The desktop's keyring, which keeps the server's password out of every settings file: the Secret
// Service (GNOME Keyring, KWallet) on Linux, the Credential Manager on Windows. The calls need the
// application object.
namespace keyring {

// How long the read at start waits, before any window: a keyring that does not answer by then
// counts as no keyring.
inline constexpr int TIMEOUT_MS = 5000;
// How long a save from the window waits: the keyring may first ask the user for its own password.
inline constexpr int UNLOCK_WAIT_MS = 120000;
// Under these names the password is kept (the Secret Service's "server" and "user" attributes, the
// Credential Manager's target name "vexmora-vpn/password").
inline constexpr char SERVICE[] = "vexmora-vpn";
inline constexpr char KEY[] = "password";

// One call to the keyring. It answers from the event loop (answered), never from a wait of its own:
// nothing else the program does runs in the middle of it. A call that is not answered in time is
// left to answer whenever it does; the caller decides what a late answer means.
class Call : public QObject {
    Q_OBJECT

public:
    enum class Result { Pending, Done, NotFound, Failed };

    // The entry's password (answered: Done with password(), or NotFound).
    static Call* read(QObject* parent);
    static Call* write(const QString& password, QObject* parent);
    // The entry removed (NotFound counts as done).
    static Call* remove(QObject* parent);

    Result result() const { return result_; }
    QString error() const { return error_; }
    QString password() const { return password_; }

signals:
    void answered();

private:
    enum class Kind { Read, Write, Remove };
    Call(Kind kind, const QString& password, QObject* parent);
    Kind kind_;
    Result result_ = Result::Pending;
    QString error_;
    QString password_;

    // In the platform's source (keyring_posix.cpp, keyring_windows.cpp): starts the call, whose
    // answer comes through finish() from the event loop.
    void begin();
    void finish(Result result, const QString& error, const QString& password = QString());
};

// The read at start, before the event loop runs: waits at most TIMEOUT_MS for the answer. The
// password kept, or none with why not in `error`.
std::optional<QString> read_password(QString* error);

}  // namespace keyring
