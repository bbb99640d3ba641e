#include "app/command_line.h"

#include "gui/autostart.h"

namespace command_line {
namespace {

Arguments& arguments_read()
{
    static Arguments arguments;
    return arguments;
}

bool is_blank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

int skip_blanks(const QString& text, int from)
{
    while (from < text.size() && is_blank(text.at(from)))
        ++from;
    return from;
}

// Where the program's name ends: a quoted one at its closing quote (the name has no escapes), else
// at the first blank. -1 when a quote is never closed.
int end_of_program_name(const QString& command_line)
{
    if (command_line.startsWith(QLatin1Char('"'))) {
        const int close = command_line.indexOf(QLatin1Char('"'), 1);
        return close < 0 ? -1 : close + 1;
    }
    int end = 0;
    while (end < command_line.size() && !is_blank(command_line.at(end)))
        ++end;
    return end;
}

}  // namespace

void store(const Arguments& arguments)
{
    arguments_read() = arguments;
}

bool started_minimized()
{
    return arguments_read().minimized;
}

QString link_argument()
{
    return arguments_read().link;
}

Arguments parse(const QStringList& arguments)
{
    Arguments parsed;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String(autostart::MINIMIZED_OPTION))
            parsed.minimized = true;
        else if (parsed.link.isEmpty() && argument.startsWith(QLatin1String("ss://"), Qt::CaseInsensitive))
            parsed.link = argument;
    }
    return parsed;
}

// No value means the line does not have the expected form; an empty string means the option is
// there with no link after it.
std::optional<QString> protocol_link(const QString& command_line)
{
    const int name_end = end_of_program_name(command_line);
    if (name_end < 0)
        return std::nullopt;
    int at = skip_blanks(command_line, name_end);
    const QLatin1String option(OPEN_LINK_OPTION);
    if (!command_line.midRef(at).startsWith(option))
        return std::nullopt;
    at += option.size();
    // The option must end here, so a longer word that merely begins with it is rejected.
    if (at < command_line.size() && !is_blank(command_line.at(at)))
        return std::nullopt;
    QString link = command_line.mid(skip_blanks(command_line, at));
    while (!link.isEmpty() && is_blank(link.back()))
        link.chop(1);
    // Two characters at least, or a lone quote would count as both the opening and the closing
    // one.
    if (link.size() >= 2 && link.startsWith(QLatin1Char('"')) && link.endsWith(QLatin1Char('"')))
        link = link.mid(1, link.size() - 2);
    return link;
}

}  // namespace command_line
