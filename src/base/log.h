#pragma once

#include <QString>

// The program's log: plain lines on standard output, flushed as they are written so that they
// interleave correctly with the output of child programs that share the stream.
void log_line(const QString& line);

// What a line tells, named by its prefix: progress ("[DEBUG] "), a degraded outcome ("[WARNING] "),
// a failure ("[ERROR] ") or the settings ("[Config] ", whose text carries its own sign).
enum class LogLevel { Debug, Warning, Error, Config };

// The line `text` with its level's prefix.
void log_line(LogLevel level, const QString& text);

// The diagnostic detail that follows some "[ERROR] " lines, on standard error.
void log_detail(const QString& detail);
