#pragma once

#include <QIcon>

#include <optional>

// The application icon of the window and the tray: the PNG that scripts/make-icon embeds in
// gui/icon_data.cpp, decoded here.
namespace app_icon {

// The embedded icon; none when it cannot be decoded (the log says why).
std::optional<QIcon> embedded();
// Decodes a PNG in Base64 (line breaks allowed) into an icon, logging how that went.
std::optional<QIcon> from_base64(const char* base64);

}  // namespace app_icon
