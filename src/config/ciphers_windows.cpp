// The ciphers of the tunnel program shipped for Windows.
#include "config/server.h"

namespace config {

const QStringList& tunnel_ciphers()
{
    static const QStringList ciphers{QLatin1String(DEFAULT_VPN_METHOD), QStringLiteral("aes-256-gcm"),
                                     QStringLiteral("aes-128-gcm")};
    return ciphers;
}

bool tunnel_has_plugins()
{
    return false;
}

QString no_plugins_reason()
{
    return QStringLiteral("the tunnel program bundled for Windows cannot start plugins, so a server behind a plugin "
                          "cannot be used here");
}

}  // namespace config
