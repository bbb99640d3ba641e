#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at `path` whole with `contents`, readable and writable by its owner only from
// the first instant: the bytes go to a new private file beside it, which is then renamed over the
// old one. A symlink planted at `path` is replaced, never written through.
// Once it returns, a Lasting file's new contents survive a power loss (the file and its directory
// are synced). A Transient one is removed again within seconds: nothing forces its bytes onto the
// disk, where its removal could not take them back.
// Throws std::runtime_error describing the failure.
enum class FileLife { Lasting, Transient };
void write_private_file(const QString& path, const QByteArray& contents, FileLife life = FileLife::Lasting);

// Removes the temporary files ("<path>.XXXXXX") that a write killed half way left beside `path`.
void remove_abandoned_temporaries(const QString& path);

// Moves a file of ours that cannot be read out of the way, never deleting it: it may hold what the
// user wants back. Returns its new path, "<path>.unreadable-YYYYMMDD-HHMMSS" in the same folder (a
// number added when that is taken); throws std::runtime_error when it cannot be moved.
QString set_aside_unreadable(const QString& path);
