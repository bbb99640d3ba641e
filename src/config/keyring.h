#pragma once

#include <QString>

#include <optional>

// The desktop's keyring, which keeps the server's password out of every settings file: the Secret
// Service (GNOME Keyring, KWallet) on Linux, the Credential Manager on Windows. The calls need the
// application object; each waits at most TIMEOUT_MS, and a keyring that does not answer by then
// counts as no keyring.
namespace keyring {

inline constexpr int TIMEOUT_MS = 5000;
// Under these names the password is kept (the Secret Service's "server" and "user" attributes, the
// Credential Manager's target name "vexmora-vpn/password").
inline constexpr char SERVICE[] = "vexmora-vpn";
inline constexpr char KEY[] = "password";

// True when the keyring took the password; otherwise false with why not in `error`.
bool store_password(const QString& password, QString* error);
// The password kept, or none with why not in `error`.
std::optional<QString> read_password(QString* error);

}  // namespace keyring
