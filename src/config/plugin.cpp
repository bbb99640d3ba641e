/*
 * Looks up plugin names and checks option text. One static table feeds both the list of known
 * names and the lookup of programs, so a plugin added there shows up in both. Option text is first
 * cut into entries by a scanner that keeps the escapes in place, then the entries are judged in
 * order, and the first problem found is the one reported.
 */
#include "config/plugin.h"

#include <utility>
#include <vector>

namespace config {
namespace {

// Each known plugin and the programs it is installed as, upstream's name first.
const std::vector<std::pair<QString, QStringList>>& plugin_table()
{
    static const std::vector<std::pair<QString, QStringList>> table{
        {QStringLiteral("v2ray-plugin"), {QStringLiteral("v2ray-plugin")}},
        {QStringLiteral("xray-plugin"), {QStringLiteral("xray-plugin")}},
        {QStringLiteral("obfs-local"), {QStringLiteral("obfs-local")}},
        {QStringLiteral("simple-obfs"), {QStringLiteral("simple-obfs"), QStringLiteral("obfs-local")}},
        {QStringLiteral("kcptun"), {QStringLiteral("kcptun"), QStringLiteral("kcptun-client")}},
        {QStringLiteral("ck-client"), {QStringLiteral("ck-client")}},
    };
    return table;
}

bool is_escapable(QChar c)
{
    return c == QLatin1Char('\\') || c == QLatin1Char('=') || c == QLatin1Char(';');
}

// The entries of `text` between unescaped ";", each with the position of its first unescaped "="
// (-1: a bare flag); false when a "\" escapes nothing.
bool split_options(const QString& text, std::vector<std::pair<QString, int>>* entries)
{
    // `equals` counts within `entry`, escapes included, not within `text`: "a\=b=c;tls" gives
    // ("a\=b=c", 4) and ("tls", -1).
    QString entry;
    int equals = -1;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\\')) {
            // The length test comes first: it refuses a "\" at the very end and keeps the look at
            // the next character in range.
            if (i + 1 >= text.size() || !is_escapable(text[i + 1]))
                return false;
            entry += c;
            // Stepping over the escaped character here keeps an escaped ";" or "=" from reaching
            // the branches that split.
            entry += text[++i];
        } else if (c == QLatin1Char(';')) {
            entries->emplace_back(entry, equals);
            entry.clear();
            equals = -1;
        } else {
            if (c == QLatin1Char('=') && equals < 0)
                equals = entry.size();
            entry += c;
        }
    }
    // The last entry has no ";" after it. For "a=1;" this adds an empty entry, which
    // plugin_options_problem refuses.
    entries->emplace_back(entry, equals);
    return true;
}

}  // namespace

const QStringList& known_plugins()
{
    static const QStringList names = [] {
        QStringList all;
        for (const auto& plugin : plugin_table())
            all << plugin.first;
        return all;
    }();
    return names;
}

QStringList plugin_programs(const QString& name)
{
    for (const auto& plugin : plugin_table()) {
        if (plugin.first == name)
            return plugin.second;
    }
    return {name};
}

bool is_program_name(const QString& name)
{
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

QString plugin_options_problem(const QString& text, const QString& what)
{
    // Without this, empty text would come back as one empty entry and be refused.
    if (text.isEmpty())
        return QString();
    std::vector<std::pair<QString, int>> entries;
    if (!split_options(text, &entries))
        return QStringLiteral("%1 hold a \"\\\" that escapes nothing (\"\\\\\", \"\\=\" and \"\\;\" are their "
                              "escapes)")
            .arg(what);
    for (const auto& [entry, equals] : entries) {
        if (entry.isEmpty())
            return QStringLiteral("%1 hold an empty entry (\";\" at an end, or two in a row)").arg(what);
        if (equals == 0)
            return QStringLiteral("%1 hold an entry with no name before its \"=\"").arg(what);
    }
    return QString();
}

}  // namespace config
