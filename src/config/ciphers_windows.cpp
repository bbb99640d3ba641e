// The ciphers of the tunnel program shipped for Windows.
#include "config/server.h"

namespace config {

const QStringList& tunnel_ciphers()
{
    static const QStringList ciphers{QLatin1String(DEFAULT_VPN_METHOD), QStringLiteral("aes-256-gcm"),
                                     QStringLiteral("aes-128-gcm")};
    return ciphers;
}

}  // namespace config
