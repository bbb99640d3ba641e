#pragma once

#include <QString>
#include <QStringList>

// The tunnel server: where it is, how to speak to it, and its password.
namespace config {

inline constexpr int DEFAULT_VPN_PORT = 17943;
inline constexpr char DEFAULT_VPN_METHOD[] = "chacha20-ietf-poly1305";

struct Server {
    QString host;
    int port = DEFAULT_VPN_PORT;
    QString method = QLatin1String(DEFAULT_VPN_METHOD);
    QString password;
    // A SIP003 plugin's program name and its options (empty: none); the tunnel program starts it.
    QString plugin;
    QString plugin_opts;
    // What the user calls it (a link's #name); empty: no name.
    QString name;
};

// The ciphers this system's tunnel program has (ciphers_posix.cpp, ciphers_windows.cpp), the default
// first.
const QStringList& tunnel_ciphers();
// Whether this system's tunnel program can start a SIP003 plugin; why not, in a sentence, when not.
bool tunnel_has_plugins();
QString no_plugins_reason();

// An address the tunnel program can reach: an IPv4 address in dotted form, an IPv6 address (without
// brackets), or a DNS host name (letters, digits and hyphens in dot-separated labels).
bool is_server_host(const QString& text);

// What is wrong with `server` in a sentence for the user (lower case, no full stop), or empty when
// it is usable. `password` may be left out of the check (a password kept in the keyring is read
// later). The plugin may be any program named by its name, as in the user's own settings file.
QString server_problem(const Server& server, bool check_password = true);

// The characters no value from a link or the form may hold: U+0000 to U+001F, U+007F and the
// Unicode line and paragraph separators U+2028 and U+2029. Each would break a line of the
// settings file, or hide what a text shows.
bool is_control_character(QChar c);
// "there is a control character (U+000A) in <what>" for the first one in `text`, or empty when none.
QString control_character_problem(const QString& text, const QString& what);

// A sentence piece as the problems above give it ("the password is missing") as a sentence of its
// own, to show: "The password is missing."
QString as_sentence(QString piece);

// The port as written in a settings file or a link: digits only, 1 to 65535; 0 when not.
int parse_port(const QString& text);

}  // namespace config
