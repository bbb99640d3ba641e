// The ciphers of shadowsocks-libev's ss-local: its AEAD ones (the stream ciphers are insecure).
#include "config/server.h"

namespace config {

const QStringList& tunnel_ciphers()
{
    static const QStringList ciphers{QLatin1String(DEFAULT_VPN_METHOD), QStringLiteral("xchacha20-ietf-poly1305"),
                                     QStringLiteral("aes-256-gcm"), QStringLiteral("aes-192-gcm"),
                                     QStringLiteral("aes-128-gcm")};
    return ciphers;
}

bool tunnel_has_plugins()
{
    return true;
}

QString no_plugins_reason()
{
    return QString();
}

}  // namespace config
