#pragma once

#include <QString>
#include <QStringList>

// How the Windows program finds a helper program such as ss-local.exe. Windows' own search for a
// bare name tries the current directory too, where anyone who can write there could plant one; the
// program therefore resolves the full path itself and hands only that to CreateProcess.
namespace windows_program_search {

// Whether `path` names a directory independently of the current drive and directory: a drive
// letter with its root ("C:\", "C:/") or a UNC share ("\\server\share"). "C:tools", "\tools",
// "tools" and "." all depend on where the program happens to run.
bool is_absolute(const QString& path);

// The directories searched, in order: the program's own (where an installer puts ss-local.exe),
// then every absolute entry of PATH (';'-separated; an entry may be quoted). Relative and empty
// entries are skipped.
QStringList directories(const QString& own_directory, const QString& path_variable);

// The full path, in native form, of `name` in the first of `directories` that holds it as a file;
// empty when none does.
QString find(const QString& name, const QStringList& directories);

}  // namespace windows_program_search
