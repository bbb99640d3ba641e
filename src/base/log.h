#pragma once

#include <QString>

// The program's log: plain lines on standard output, flushed as they are written so that they
// interleave correctly with the output of child programs that share the stream.
void log_line(const QString& line);

// The diagnostic detail that follows some "[ERROR] " lines, on standard error.
void log_detail(const QString& detail);
