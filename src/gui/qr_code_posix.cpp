/*
 * Draws QR codes with libqrencode: the text goes in as UTF-8 bytes, and the modules are painted
 * one pixel each, then enlarged.
 */
#include "gui/qr_code.h"

#include "base/log.h"

#include <QColor>

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qr_code {
namespace {

constexpr int QUIET_ZONE_MODULES = 4;

}  // namespace

bool available()
{
    return true;
}

QImage encode(const QString& text, int module_pixels)
{
    const QByteArray bytes = text.toUtf8();
    // Medium error correction: a screen photographed at an angle still reads.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    // The library returns null when it can't encode, for instance when the text is too long for
    // any QR code, and leaves the reason in errno.
    if (!code) {
        log_line(QStringLiteral("[WARNING] No QR code drawn: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return QImage();
    }
    // A code 25 modules wide gives 25 + 2 * 4 = 33, so at 4 pixels a module the final image is 132
    // pixels square.
    const int side = code->width + 2 * QUIET_ZONE_MODULES;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit says black or white; the other bits describe the module's role.
            if (code->data[y * code->width + x] & 1)
                image.setPixel(x + QUIET_ZONE_MODULES, y + QUIET_ZONE_MODULES, qRgb(0, 0, 0));
        }
    }
    // Fast transformation repeats pixels without smoothing, which keeps the module edges sharp.
    return image.scaled(side * module_pixels, side * module_pixels, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

}  // namespace qr_code
