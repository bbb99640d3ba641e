#pragma once

#include <QString>

// `text` as a quoted JSON string in pure ASCII: quotation mark and backslash escaped, the short
// escapes for newline, carriage return, tab, backspace and form feed, and every other character
// outside space..tilde as \uXXXX (lower-case hex; characters beyond U+FFFF as surrogate pairs).
QString json_string(const QString& text);
