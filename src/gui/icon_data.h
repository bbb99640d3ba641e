#pragma once
// The application icon: a 64 x 64 RGBA PNG in Base64, 76-character lines.
extern const char ICON_DATA_BASE64[];
