#pragma once

#include <QProcessEnvironment>
#include <QString>

// What the settings need from the system they run on (config_posix.cpp, config_windows.cpp).
namespace config {

// A deployment file larger than this is no settings file.
inline constexpr qint64 MAX_DEPLOYMENT_FILE_SIZE = qint64{64} * 1024;

// Reads the deployment file at `path`: its bytes, or false with why not in `error` (naming the
// file). On Windows the machine-wide file is read only when those who administer the machine
// alone control it, and it is judged and read through one handle.
bool read_deployment_file(const QString& path, const QProcessEnvironment& env, QByteArray* bytes, QString* error);

// A regular file of at most MAX_DEPLOYMENT_FILE_SIZE bytes, read by path (config.cpp).
bool read_regular_file(const QString& path, QByteArray* bytes, QString* error);

// The user's home directory as the platform reports it; empty when it reports none.
QString reported_home_directory();

}  // namespace config
