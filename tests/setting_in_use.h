// What a deployment setting comes to from its variable in the environment and the deployment file.
#pragma once

#include "config/config.h"
#include "test_support.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <utility>

namespace testsupport {

constexpr char UNSET[] = "<unset>";    // the variable is not in the environment
constexpr char REFUSED[] = "<error>";  // start-up stops

// The value `read` makes of `environment` (UNSET: not there) in `variable` and of the deployment
// file `file`, or REFUSED with the reason when start-up stops.
template <typename Read>
std::pair<QString, QString> setting_in_use(const char* variable, const QString& environment, const QByteArray& file,
                                           Read read)
{
    QTemporaryDir root;
    const QStringList files{root.filePath("deployment.conf")};
    if (!write_file(files[0], file))
        return {REFUSED, QStringLiteral("the deployment file could not be written")};
    QProcessEnvironment env;
    if (environment != QLatin1String(UNSET))
        env.insert(QLatin1String(variable), environment);
    try {
        return {read(env, config::load_deployment(env, files)), QString()};
    } catch (const config::StartupError& failure) {
        return {REFUSED, QString::fromUtf8(failure.what())};
    }
}

}  // namespace testsupport
