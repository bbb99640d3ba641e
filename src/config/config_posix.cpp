// Where the program finds its deployment settings and the user's home directory on POSIX systems.
#include "config/config.h"
#include "config/config_platform.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

namespace config {

QString user_deployment_file(const QProcessEnvironment& env)
{
    QString user_config = env.value(QStringLiteral("XDG_CONFIG_HOME"));
    if (!QDir::isAbsolutePath(user_config))
        user_config = env.value(QStringLiteral("HOME")) + QStringLiteral("/.config");
    return user_config + QStringLiteral("/vexmora-vpn/deployment.conf");
}

QStringList deployment_files(const QProcessEnvironment& env)
{
    return {user_deployment_file(env), QStringLiteral("/etc/vexmora-vpn/deployment.conf")};
}

// /etc is the administrator's: who may write there may change the system anyway.
bool read_deployment_file(const QString& path, const QProcessEnvironment& env, QByteArray* bytes, QString* error)
{
    Q_UNUSED(env)
    return read_regular_file(path, bytes, error);
}

RawVariable raw_variable(const char* name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qgetenv(name);
}

QString reported_home_directory()
{
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        if (const passwd* account = getpwuid(getuid()); account && account->pw_dir)
            home = QFile::decodeName(account->pw_dir);
    }
    return home;
}

}  // namespace config
