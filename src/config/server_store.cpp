#include "config/server_store.h"

#include "base/log.h"
#include "base/private_directory.h"
#include "base/private_file.h"
#include "config/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <stdexcept>

namespace config {
namespace {

QByteArray key_of(const QByteArray& line)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.startsWith('#'))
        return QByteArray();
    const int equals = trimmed.indexOf('=');
    return equals < 0 ? QByteArray() : trimmed.left(equals).trimmed();
}

QByteArray existing_text(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return QByteArray();
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("cannot read %1 (%2)")
                                     .arg(QDir::toNativeSeparators(path), file.errorString())
                                     .toStdString());
    return file.readAll();
}

// An empty value is no line at all: a server without a plugin leaves no "plugin=" behind.
std::optional<QString> optional_value(const QString& value)
{
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

QString line_name(Key key)
{
    return QLatin1String(setting_row(key).name);
}

// Windows has a place for the user's settings only with APPDATA.
void require_place(const QString& path)
{
    if (path.isEmpty())
        throw std::runtime_error("there is no place for the user's settings (APPDATA is not set)");
}

}  // namespace

QByteArray updated_deployment_text(const QByteArray& text, const KeyValues& values)
{
    QList<QByteArray> lines = text.split('\n');
    const bool ended_with_break = text.isEmpty() || text.endsWith('\n');
    if (ended_with_break)
        lines.removeLast();
    const QByteArray line_end = text.contains("\r\n") ? QByteArray("\r\n") : QByteArray("\n");
    QList<QByteArray> result;
    std::vector<bool> written(values.size(), false);
    for (const QByteArray& line : lines) {
        const QByteArray key = key_of(line);
        auto value = std::find_if(values.begin(), values.end(),
                                  [&](const auto& entry) { return !key.isEmpty() && entry.first.toUtf8() == key; });
        if (value == values.end()) {
            result << line;
            continue;
        }
        const size_t index = static_cast<size_t>(value - values.begin());
        if (value->second && !written[index])
            result << value->first.toUtf8() + '=' + value->second->toUtf8() + (line.endsWith('\r') ? "\r" : "");
        written[index] = true;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (!written[i] && values[i].second)
            result << values[i].first.toUtf8() + '=' + values[i].second->toUtf8() +
                          (line_end == "\r\n" ? QByteArray("\r") : QByteArray());
    }
    QByteArray joined = result.join('\n');
    if (!result.isEmpty())
        joined += '\n';
    return joined;
}

void write_user_settings(const QString& path, const KeyValues& values, const QByteArray& heading)
{
    require_place(path);
    QString error;
    if (!prepare_private_directory(QFileInfo(path).absolutePath(), &error))
        throw std::runtime_error(error.toStdString());
    QByteArray text = existing_text(path);
    if (text.isEmpty())
        text = heading;
    write_private_file(path, updated_deployment_text(text, values));
}

void require_readable_settings(const QString& path)
{
    require_place(path);
    existing_text(path);
}

void store_server_file(const Server& server, const QString& path, bool password_in_keyring)
{
    require_place(path);
    const KeyValues values{
        {line_name(Key::Host), server.host},
        {line_name(Key::Port), QString::number(server.port)},
        {line_name(Key::Method), server.method},
        {line_name(Key::Plugin), optional_value(server.plugin)},
        {line_name(Key::PluginOpts), optional_value(server.plugin_opts)},
        {line_name(Key::Password), password_in_keyring ? std::nullopt : std::optional<QString>(server.password)},
        {line_name(Key::PasswordStore),
         password_in_keyring ? std::optional<QString>(QLatin1String(PASSWORD_IN_KEYRING)) : std::nullopt},
    };
    write_user_settings(path, values, "# Vexmora VPN deployment settings, written by its set-up form\n");
    log_line(QStringLiteral("[Config] ✅ Server saved in ") + QDir::toNativeSeparators(path));
    use_server(server, ServerSource::UserFile, password_in_keyring);
}

}  // namespace config
