/*
 * Turns a program name into an absolute path and prepares the environment a child receives. Every
 * lookup ends in the two-argument find_program, which tests candidates in PATH order and returns
 * the first match. The environment is filtered twice over, once as a Qt object and once as a raw
 * pointer array, and both must drop the same variables.
 */
#include "process/child_launch.h"

#include "config/config.h"

#include <QFile>

#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace child_launch {
namespace {

bool is_executable_file(const QByteArray& path)
{
    struct stat info {};
    // Directories usually pass the X_OK test too, so the regular-file check is what keeps them
    // out; stat follows symbolic links.
    return ::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.constData(), X_OK) == 0;
}

QByteArray default_search_path()
{
    // The first call only asks for the size, which counts the terminating NUL.
    const size_t size = ::confstr(_CS_PATH, nullptr, 0);
    QByteArray path(static_cast<int>(size), '\0');
    if (size == 0 || ::confstr(_CS_PATH, path.data(), size) == 0)
        return QByteArrayLiteral("/usr/bin:/bin");
    path.chop(1);  // the terminating NUL
    return path;
}

bool names_deployment_variable(const char* entry)
{
    for (const char* name : {config::HOST_VARIABLE, config::PASSWORD_VARIABLE}) {
        const size_t length = std::strlen(name);
        // Equal prefixes prove that entry has at least `length` characters, so reading
        // entry[length] stays in bounds; the '=' rejects longer names that merely begin alike.
        if (std::strncmp(entry, name, length) == 0 && entry[length] == '=')
            return true;
    }
    return false;
}

}  // namespace

QString find_program(const QString& name, const QByteArray& search_path)
{
    const QByteArray file = QFile::encodeName(name);
    if (file.startsWith('/'))
        return is_executable_file(file) ? name : QString();
    if (file.isEmpty() || file.contains('/'))
        return QString();
    // For "/usr/bin::bin" only /usr/bin is searched.
    for (const QByteArray& folder : search_path.split(':')) {
        if (!folder.startsWith('/'))
            continue;
        const QByteArray candidate = folder.endsWith('/') ? folder + file : folder + '/' + file;
        if (is_executable_file(candidate))
            return QFile::decodeName(candidate);
    }
    return QString();
}

QString find_program(const QString& name)
{
    // A PATH that is set but empty finds nothing; it does not fall back to the default.
    return find_program(name, qEnvironmentVariableIsSet("PATH") ? qgetenv("PATH") : default_search_path());
}

QString require_program(const QString& name)
{
    QString path = find_program(name);
    if (path.isEmpty())
        throw std::runtime_error(
            QStringLiteral("%1: not found in any absolute directory of PATH").arg(name).toStdString());
    return path;
}

QProcessEnvironment environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QLatin1String(config::HOST_VARIABLE));
    env.remove(QLatin1String(config::PASSWORD_VARIABLE));
    return env;
}

std::vector<char*> environment_block()
{
    std::vector<char*> block;
    for (char** entry = environ; entry && *entry; ++entry)
        if (!names_deployment_variable(*entry))
            block.push_back(*entry);
    // The null must stay last, even in an empty block: tool_environment inserts its own entry just
    // before it.
    block.push_back(nullptr);
    return block;
}

}  // namespace child_launch
