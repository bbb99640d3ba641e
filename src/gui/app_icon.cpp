/*
 * Turns Base64 text into a QIcon: embedded() passes the compiled-in constant through
 * from_base64(). Invalid Base64 and undecodable image data both end in a log line and an empty
 * optional.
 */
#include "gui/app_icon.h"

#include "base/log.h"
#include "gui/icon_data.h"

#include <QByteArray>
#include <QPixmap>

#include <exception>
#include <stdexcept>

namespace app_icon {

std::optional<QIcon> embedded()
{
    return from_base64(ICON_DATA_BASE64);
}

std::optional<QIcon> from_base64(const char* base64)
{
    try {
        QByteArray text(base64);
        // The strict decoding below fails on any character outside the Base64 alphabet, line
        // breaks included, so wrapped text is joined first.
        text.replace("\n", "").replace("\r", "");
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            throw std::runtime_error("the embedded icon is not valid Base64");
        QPixmap pixmap;
        // A failed load leaves the pixmap null, which the next check catches.
        pixmap.loadFromData(*decoded);
        if (pixmap.isNull()) {
            log_line(QStringLiteral("[WARNING] Failed to load embedded icon"));
            return std::nullopt;
        }
        log_line(QStringLiteral("[DEBUG] Loaded embedded icon (%1x%2)").arg(pixmap.width()).arg(pixmap.height()));
        return QIcon(pixmap);
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[ERROR] Failed to load icon: ") + QString::fromUtf8(failure.what()));
        return std::nullopt;
    }
}

}  // namespace app_icon
