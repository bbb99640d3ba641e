/*
 * Builds the text a user pastes into a terminal so that its programs go through the local proxy
 * ports. The variables are first gathered into groups that share one value, in output order, and
 * then written in the chosen shell's syntax, so both shells get the same values. The ports and the
 * shell come from the caller; no settings are read here.
 */
#include "gui/terminal_settings.h"

#include <QStringList>

#include <utility>
#include <vector>

namespace {

using Variable = std::pair<QString, QString>;  // upper-case name, value

// The value goes in unquoted, which works only while it holds no spaces or shell metacharacters,
// as the URLs and the host list below do not.
QString export_line(const QStringList& names, const QString& value)
{
    QStringList assignments;
    for (const QString& name : names)
        assignments << name + QLatin1Char('=') + value;
    return QStringLiteral("export ") + assignments.join(QLatin1Char(' ')) + QLatin1Char('\n');
}

}  // namespace

Shell native_shell()
{
#ifdef Q_OS_WIN
    return Shell::PowerShell;
#else
    return Shell::Posix;
#endif
}

QString terminal_proxy_settings(int socks_port, std::optional<int> http_port, Shell shell)
{
    const QString socks = QStringLiteral("socks5h://127.0.0.1:%1").arg(socks_port);
    const QString local = QStringLiteral("localhost,127.0.0.1,::1");
    // Lines of variables with the same value, as the POSIX form groups them.
    std::vector<std::vector<Variable>> lines{{{QStringLiteral("ALL_PROXY"), socks}}};
    if (http_port) {
        const QString http = QStringLiteral("http://127.0.0.1:%1").arg(*http_port);
        lines.push_back({{QStringLiteral("HTTP_PROXY"), http}, {QStringLiteral("HTTPS_PROXY"), http}});
    }
    lines.push_back({{QStringLiteral("NO_PROXY"), local}});

    QString text;
    for (const std::vector<Variable>& line : lines) {
        if (shell == Shell::PowerShell) {
            for (const auto& [name, value] : line)
                text += QStringLiteral("$env:%1 = \"%2\"\n").arg(name, value);
            continue;
        }
        // Programs differ in the spelling they read, so each name goes in twice: HTTP_PROXY,
        // http_proxy, HTTPS_PROXY, https_proxy on one line.
        QStringList names;
        for (const auto& [name, value] : line)
            names << name << name.toLower();
        text += export_line(names, line.front().second);
    }
    return text;
}
