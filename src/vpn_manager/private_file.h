#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at `path` whole with `contents`, readable and writable by its owner only from
// the first instant: the bytes go to a new private file beside it, which is then renamed over the
// old one. A symlink planted at `path` is replaced, never written through.
// Throws std::runtime_error describing the failure.
void write_private_file(const QString& path, const QByteArray& contents);
