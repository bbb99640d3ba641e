/*
 * Validates a whole output stream while storing only its beginning. Chunks may be cut anywhere,
 * since the validator carries its position inside a character from one call to the next. head
 * gives text only if no byte failed and no character is left unfinished.
 */
#include "process/output_capture.h"

#include <QVector>

#include <stdexcept>

void Utf8Validator::feed(const char* data, qint64 size)
{
    for (qint64 i = 0; i < size && !failed_; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (pending_ > 0) {
            if (byte < lower_ || byte > upper_) {
                failed_ = true;
                return;
            }
            // A narrowed range holds for the first continuation byte alone: in E0 A0 80, A0 is
            // checked against A0 to BF, then 80 against 80 to BF.
            lower_ = 0x80;
            upper_ = 0xBF;
            --pending_;
            continue;
        }
        if (byte < 0x80)
            continue;
        if (byte >= 0xC2 && byte <= 0xDF) {
            pending_ = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            pending_ = 2;
            if (byte == 0xE0)
                lower_ = 0xA0;  // overlong
            if (byte == 0xED)
                upper_ = 0x9F;  // surrogates
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            pending_ = 3;
            if (byte == 0xF0)
                lower_ = 0x90;  // overlong
            if (byte == 0xF4)
                upper_ = 0x8F;  // beyond U+10FFFF
        } else {
            failed_ = true;
        }
    }
}

void OutputCapture::feed(const char* data, qint64 size)
{
    if (size <= 0)
        return;
    total_bytes_ += size;
    // Validation sees the full chunk before it is trimmed, so a bad byte past the kept part still
    // makes head throw.
    validator_.feed(data, size);
    // With 2000 bytes kept, a chunk of 100 adds only 48.
    const qint64 room = KEPT_BYTES - kept_.size();
    if (room > 0)
        kept_.append(data, static_cast<int>(qMin(room, size)));
}

QString OutputCapture::head(int characters) const
{
    if (!validator_.valid())
        throw std::runtime_error("the output of ss-local is not valid UTF-8");
    // Characters are code points: a character beyond U+FFFF counts once.
    const QVector<uint> code_points = QString::fromUtf8(kept_).toUcs4();
    return QString::fromUcs4(code_points.constData(), qMin(characters, code_points.size()));
}
