#pragma once

#include <QProcessEnvironment>
#include <QString>

// What the settings need from the system they run on (config_posix.cpp, config_windows.cpp).
namespace config {

// Why the deployment file at `path` must not be used, or empty when it may (on Windows the
// machine-wide file must be controlled by those who administer the machine alone).
QString deployment_file_refusal(const QString& path, const QProcessEnvironment& env);

// The user's home directory as the platform reports it; empty when it reports none.
QString reported_home_directory();

}  // namespace config
