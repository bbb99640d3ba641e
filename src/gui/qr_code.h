#pragma once

#include <QImage>
#include <QString>

// A QR code of a text, to move a server to a phone (qr_code_posix.cpp with libqrencode;
// qr_code_windows.cpp, where the program is built without it).
namespace qr_code {

// Whether this build can draw QR codes.
bool available();

// `text` as a QR code, black modules on white with the quiet zone around them, each module
// `module_pixels` wide; a null image when it cannot be encoded (or on a build without QR codes).
QImage encode(const QString& text, int module_pixels);

}  // namespace qr_code
