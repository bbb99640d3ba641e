#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <vector>

// How the helper programs (ss-local, gsettings) are started on POSIX systems. A program is found
// only in the absolute entries of PATH: an empty or relative entry names the working directory or
// a folder below it, where whoever can write there would choose what runs. And no child inherits
// the deployment variables, which carry the tunnel's password.
namespace child_launch {

// The full path of the first executable file called `name` in an absolute entry of
// `search_path` (PATH's syntax); empty when there is none. An absolute `name` is taken as it is.
QString find_program(const QString& name, const QByteArray& search_path);
// The same along this process's PATH (the system's default path when PATH is not set).
QString find_program(const QString& name);
// As find_program, but throws std::runtime_error naming the program when it is not found.
QString require_program(const QString& name);

// This process's environment without VEXMORA_VPN_HOST and VEXMORA_VPN_PASSWORD, for QProcess.
QProcessEnvironment environment();
// The same as a null-terminated array for posix_spawn; it points into `environ`, so it is valid
// until the environment changes.
std::vector<char*> environment_block();

}  // namespace child_launch
