/*
 * Switches start at login through the presence of one file: enabled() looks only whether it
 * exists, not at its content, and set_enabled() writes or removes it at the same entry_path(). The
 * text comes from desktop_entry(), which has exec_argument() escape the program's path.
 */
#include "gui/autostart.h"
#include "gui/xdg_autostart.h"

#include "config/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <stdexcept>

namespace autostart {

namespace {

// Characters that make the Desktop Entry specification quote an argument of Exec.
const QString RESERVED = QStringLiteral(" \t\"'\\><~|&;$*?#()`");

// One argument of Exec, in the value's own escaping: quoted where needed, with `"`, `` ` ``, `$`
// and `\` escaped inside the quotes, every backslash doubled once more for the string value, and
// `%` doubled for the field codes.
QString exec_argument(const QString& argument)
{
    QString text = argument;
    text.replace(QLatin1Char('%'), QStringLiteral("%%"));
    const bool quoted = std::any_of(text.begin(), text.end(), [](QChar c) { return RESERVED.contains(c); });
    if (quoted) {
        QString escaped;
        for (const QChar c : text) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                escaped += QLatin1Char('\\');
            escaped += c;
        }
        text = QLatin1Char('"') + escaped + QLatin1Char('"');
    }
    // Runs last, so that it also doubles the backslashes added above: /opt/a$b becomes "/opt/a\$b"
    // and then "/opt/a\\$b", while a backslash in the path itself ends up as four.
    return text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

}  // namespace

QString entry_path()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart/vexmora-vpn.desktop"));
}

QString desktop_entry(const QString& program)
{
    if (program.contains(QLatin1Char('\n')) || program.contains(QLatin1Char('\r')))
        throw std::runtime_error("the program's path holds a line break, which a desktop entry cannot hold");
    // One arg() call fills all three places in a single pass. With chained calls, a path holding
    // %3, written here as %%3, would have that taken for a placeholder.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=%1\n"
                          "Comment=Start the tunnel client in the tray at login\n"
                          "Exec=%2 %3\n"
                          "Icon=vexmora-vpn\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(QLatin1String(config::APP_NAME), exec_argument(program), QLatin1String(MINIMIZED_OPTION));
}

bool enabled()
{
    return QFileInfo::exists(entry_path());
}

void set_enabled(bool on, const QString& program)
{
    const QString path = entry_path();
    if (!on) {
        // Removing an entry that is not there counts as success.
        if (QFileInfo::exists(path) && !QFile::remove(path))
            throw std::runtime_error(QStringLiteral("cannot remove %1").arg(path).toStdString());
        return;
    }
    // Built before the disk is touched: a path with a line break throws here and leaves an
    // existing entry as it was.
    const QByteArray text = desktop_entry(program).toUtf8();
    QDir().mkpath(QFileInfo(path).path());
    // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failed
    // write keeps the former one whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()).toStdString());
}

}  // namespace autostart
