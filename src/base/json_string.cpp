/*
 * Builds the literal one UTF-16 unit at a time, choosing a short escape, the character itself or a
 * numeric escape for each.
 */
#include "base/json_string.h"

QString json_string(const QString& text)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': quoted += QLatin1String("\\\""); break;
        case '\\': quoted += QLatin1String("\\\\"); break;
        case '\n': quoted += QLatin1String("\\n"); break;
        case '\r': quoted += QLatin1String("\\r"); break;
        case '\t': quoted += QLatin1String("\\t"); break;
        case '\b': quoted += QLatin1String("\\b"); break;
        case '\f': quoted += QLatin1String("\\f"); break;
        default:
            // QString holds UTF-16, so a character beyond U+FFFF arrives as its surrogate pair.
            if (c.unicode() >= 0x20 && c.unicode() <= 0x7e)
                quoted += c;
            else
                quoted += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return quoted + QLatin1Char('"');
}
