#pragma once

#include <QByteArray>
#include <QString>

// Incremental strict UTF-8 check: rejects overlong forms, surrogates, values beyond U+10FFFF and
// sequences cut off at the end of the stream.
class Utf8Validator {
public:
    void feed(const char* data, qint64 size);
    bool valid() const { return !failed_ && pending_ == 0; }

private:
    int pending_ = 0;             // continuation bytes still expected
    unsigned char lower_ = 0x80;  // bounds of the next continuation byte
    unsigned char upper_ = 0xBF;
    bool failed_ = false;
};

// One output stream of the tunnel process. The stream is read for as long as the process runs so
// that it never blocks on a full pipe, but only its beginning is kept: memory stays bounded however
// long the process talks, and the beginning is what the error lines show.
class OutputCapture {
public:
    void feed(const char* data, qint64 size);

    // The first `characters` characters of the whole stream, decoded as UTF-8.
    // Throws std::runtime_error when any byte of the stream was not valid UTF-8.
    QString head(int characters) const;

    qint64 total_bytes() const { return total_bytes_; }

private:
    // Four bytes per character at most, so this always holds the first 500 characters whole.
    static constexpr int KEPT_BYTES = 2048;
    QByteArray kept_;
    Utf8Validator validator_;
    qint64 total_bytes_ = 0;
};
