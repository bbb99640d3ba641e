/*
 * Writes the server into the user's settings file while keeping the lines it does not own. The old
 * text is read, merged in memory with a list of keys and values, and handed over whole to be
 * written; a value of nullopt means that the key's lines go. Checks that can refuse the save throw
 * before the file is written, and the settings of the running program change only after the write.
 */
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

// The trimmed text before the first "=", so " host = a=b" gives "host". Comments and lines without
// "=" give an empty key, which the merge treats as a line to keep.
QByteArray key_of(const QByteArray& line)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.startsWith('#'))
        return QByteArray();
    const int equals = trimmed.indexOf('=');
    return equals < 0 ? QByteArray() : trimmed.left(equals).trimmed();
}

// An absent file counts as empty, but one that exists and cannot be opened throws: taken as empty,
// it would be overwritten and its lines lost.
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

// A character that would end the line (for this reader or another) or the text: written, it would
// put lines of its own into the file, or make the file unreadable.
bool breaks_lines(QChar c)
{
    const ushort code = c.unicode();
    return code == '\n' || code == '\r' || code == '\v' || code == '\f' || code == 0 || code == 0x85 ||
           code == 0x2028 || code == 0x2029;
}

// Refused, never escaped: nothing is written when a value cannot stand on one line.
void require_one_line_each(const KeyValues& values)
{
    for (const auto& [key, value] : values) {
        if (value && std::any_of(value->begin(), value->end(), breaks_lines))
            throw std::invalid_argument(
                QStringLiteral("the value of %1 holds a line break or NUL, which the settings file cannot hold; "
                               "nothing was written")
                    .arg(key)
                    .toStdString());
    }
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
    require_one_line_each(values);
    QList<QByteArray> lines = text.split('\n');
    // Splitting "a=1\n" gives "a=1" and an empty piece after the break. That piece is dropped, or
    // each save would add a blank line.
    const bool ended_with_break = text.isEmpty() || text.endsWith('\n');
    if (ended_with_break)
        lines.removeLast();
    // Used for appended lines only; a replaced line keeps the ending it had.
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
        // With host set to "c", the lines "host=a", "x=1", "host=b" become "host=c", "x=1". A
        // repeated key or a nullopt value adds nothing here, which is how its line disappears.
        if (value->second && !written[index])
            result << value->first.toUtf8() + '=' + value->second->toUtf8() + (line.endsWith('\r') ? "\r" : "");
        written[index] = true;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        // Keys the file did not have, in the order of `values`. Only "\r" is added, since the join
        // supplies the "\n".
        if (!written[i] && values[i].second)
            result << values[i].first.toUtf8() + '=' + values[i].second->toUtf8() +
                          (line_end == "\r\n" ? QByteArray("\r") : QByteArray());
    }
    QByteArray joined = result.join('\n');
    // The join puts breaks only between lines, so the last one gets its own, even if the old text
    // ended without one.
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
    // The heading goes through the merge like old text; as a "#" line it is kept.
    if (text.isEmpty())
        text = heading;
    // The new text is built before write_private_file is entered, so a refused value throws with
    // the old file untouched.
    write_private_file(path, updated_deployment_text(text, values));
}

void require_savable(const Server& server, const QString& path)
{
    require_place(path);
    if (const QString problem = server_problem(server); !problem.isEmpty())
        throw std::invalid_argument(problem.toStdString());
    // Called only for its throw; the text is not needed yet.
    existing_text(path);
}

void store_server_file(const Server& server, const QString& path, bool password_in_keyring)
{
    // Checked again although ServerSave did so at its start: the file may have changed during the
    // wait for the keyring.
    require_savable(server, path);
    // Exactly one of Password and PasswordStore has a value. The other's nullopt removes its old
    // line, so a move to the keyring leaves no password behind in the file.
    const KeyValues values{
        {line_name(Key::Host), server.host},
        {line_name(Key::Port), QString::number(server.port)},
        {line_name(Key::Method), server.method},
        {line_name(Key::Plugin), optional_value(server.plugin)},
        {line_name(Key::PluginOpts), optional_value(server.plugin_opts)},
        {line_name(Key::Password),
         password_in_keyring ? std::nullopt : std::optional<QString>(password_as_written(server.password))},
        {line_name(Key::PasswordStore),
         password_in_keyring ? std::optional<QString>(QLatin1String(PASSWORD_IN_KEYRING)) : std::nullopt},
        {line_name(Key::Name), optional_value(server.name)},
    };
    write_user_settings(path, values, "# Vexmora VPN deployment settings, written by its set-up form\n");
    log_line(QStringLiteral("[Config] ✅ Server saved in ") + QDir::toNativeSeparators(path));
    // Last, because a throw above must leave the running settings as they were.
    use_server(server, ServerSource::UserFile, password_in_keyring);
}

}  // namespace config
