/*
 * Turns text into UTF-8 lines and flushes each at once. The overload with a level adds its prefix
 * and goes through the plain one.
 */
#include "base/log.h"

#include <cstdio>

void log_line(const QString& line)
{
    // The newline joins the bytes first, so that a line and its ending go out in one fwrite.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

namespace {

const char* prefix_of(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return "[DEBUG] ";
    case LogLevel::Warning: return "[WARNING] ";
    case LogLevel::Error: return "[ERROR] ";
    case LogLevel::Config: return "[Config] ";
    }
    return "";  // every level has its prefix above
}

}  // namespace

void log_line(LogLevel level, const QString& text)
{
    log_line(QLatin1String(prefix_of(level)) + text);
}

void log_detail(const QString& detail)
{
    const QByteArray bytes = detail.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}
