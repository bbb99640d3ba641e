#pragma once

#include "config/server.h"

#include <QString>

#include <optional>

// The ss:// links that Shadowsocks providers hand out.
namespace config {

struct LinkReading {
    std::optional<Server> server;  // none: the link is refused
    QString name;                  // the link's #name, decoded; may be empty
    QString problem;               // why it is refused, a sentence for the user
};

// Reads SIP002 links (ss:// + base64url of "method:password" with or without padding, or that text
// percent-encoded, then @host:port, an optional /?plugin=... and #name) and the older form (ss:// +
// base64 of "method:password@host:port", optional #name). IPv6 hosts stand in brackets. Refuses
// anything else, a cipher this system's tunnel program does not have, and a
// plugin where the tunnel program cannot start one. A plugin parameter is percent-decoded and
// split at the first ';' into the plugin's name and its options.
LinkReading read_ss_link(const QString& text);

// `server` as a SIP002 link, as phones' clients read it: base64url of "method:password" without
// padding, @host:port (an IPv6 host in brackets), "/?plugin=" with the plugin percent-encoded when
// there is one, and "#name" percent-encoded when `name` is not empty.
QString write_ss_link(const Server& server, const QString& name = QString());

}  // namespace config
