// Where the Windows program finds its deployment settings and the user's home directory.
#include "config/config.h"
#include "config/config_platform.h"

#include "config/machine_file_trust_windows.h"

#include <QDir>

namespace config {
namespace {

// The machine-wide file, read by every user's program; empty without PROGRAMDATA.
QString machine_deployment_file(const QProcessEnvironment& env)
{
    const QString program_data = env.value(QStringLiteral("PROGRAMDATA"));
    return QDir::isAbsolutePath(program_data) ? program_data + QStringLiteral("/vexmora-vpn/deployment.conf")
                                              : QString();
}

}  // namespace

QString user_deployment_file(const QProcessEnvironment& env)
{
    // Without APPDATA there is no per-user place: "\vexmora-vpn\..." would be the current drive's root.
    const QString app_data = env.value(QStringLiteral("APPDATA"));
    return QDir::isAbsolutePath(app_data) ? app_data + QStringLiteral("/vexmora-vpn/deployment.conf") : QString();
}

QStringList deployment_files(const QProcessEnvironment& env)
{
    QStringList files;
    if (const QString user_file = user_deployment_file(env); !user_file.isEmpty())
        files << user_file;
    if (const QString machine_file = machine_deployment_file(env); !machine_file.isEmpty())
        files << machine_file;
    return files;
}

// Anyone who may change the machine-wide file could send every user's traffic to a server of
// their choosing: it is read only when those who administer the machine alone control it.
bool read_deployment_file(const QString& path, const QProcessEnvironment& env, QByteArray* bytes, QString* error)
{
    if (path != machine_deployment_file(env))
        return read_regular_file(path, bytes, error);
    std::string contents;
    const std::wstring reason = machine_file_trust::read_trusted_file(
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()), MAX_DEPLOYMENT_FILE_SIZE, &contents);
    if (!reason.empty()) {
        *error = QString::fromStdWString(reason) + QStringLiteral("; it is not used");
        return false;
    }
    *bytes = QByteArray::fromStdString(contents);
    return true;
}

RawVariable raw_variable(const char* name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    // Windows keeps the environment as UTF-16 text: there are no raw bytes to check.
    return qEnvironmentVariable(name).toUtf8();
}

QString reported_home_directory()
{
    return QDir::homePath();
}

}  // namespace config
