#pragma once

#include "config/server.h"

#include <QString>

#include <optional>

// The ss:// links that Shadowsocks providers hand out. A link comes from anyone: every value in it
// is checked before anything is shown or saved.
namespace config {

// No real link comes near this; a longer text is refused rather than cut.
inline constexpr int MAX_LINK_BYTES = 16 * 1024;

struct LinkReading {
    std::optional<Server> server;  // none: the link is refused; its name is the link's #name
    QString problem;               // why it is refused, a sentence for the user
};

// Reads SIP002 links (ss:// + base64url of "method:password" with or without padding, that base64
// percent-encoded, or "method:password" percent-encoded, then @host:port, an optional
// /?plugin=... and #name) and the older form (ss:// + base64 of "method:password@host:port",
// optional #name). IPv6 hosts stand in brackets. Refuses anything else: a text longer than
// MAX_LINK_BYTES, a control character (is_control_character) in the link or in any value it
// decodes to, a cipher this system's tunnel program does not have, a plugin that is not one of
// known_plugins() or that the tunnel program cannot start, and plugin options that are not
// SIP003 option text. A plugin parameter is percent-decoded and split at the first ';' into the
// plugin's name and its options. The sentences never contain the password.
LinkReading read_ss_link(const QString& text);

// `server` as a SIP002 link, as phones' clients read it: base64url of "method:password" without
// padding, @host:port (an IPv6 host in brackets), "/?plugin=" with the plugin percent-encoded when
// there is one, and "#name" percent-encoded when the server has a name.
QString write_ss_link(const Server& server);

// The same link with its password hidden, to show: "ss://••••••••@host:port...". It is no link: read
// back, it is refused, so what it shows can never stand for the password.
QString masked_ss_link(const Server& server);

}  // namespace config
