// The Windows build has no QR code library: the form shows the link alone there.
#include "gui/qr_code.h"

namespace qr_code {

bool available()
{
    return false;
}

QImage encode(const QString&, int)
{
    return QImage();
}

}  // namespace qr_code
