#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the program takes from its command line: no options of its own but the two a desktop passes,
// --minimized and one ss:// link. Qt is given the program's name alone, so that nothing on the
// command line, a link above all, becomes one of Qt's options (-platformpluginpath, -style, ...).
namespace command_line {

// On Windows the ss URL protocol starts the program as `"program" --open-link "%1"`, and the shell
// puts the link in place of %1 as it is: a quote in the link would end the quoted argument. So the
// link is everything after this option, read whole from the command line, never split.
inline constexpr char OPEN_LINK_OPTION[] = "--open-link";

struct Arguments {
    bool minimized = false;
    QString link;  // empty: none
};

// Reads the arguments, first thing in main: on POSIX systems from argv, on Windows from the
// system's command line itself (GetCommandLineW), which argv only approximates.
void read(int argc, char* argv[]);
// Where the platform's read() keeps what it found.
void store(const Arguments& arguments);

// --minimized: started at login, where the tray icon is the way in.
bool started_minimized();
// The ss:// link the program was opened with; empty: none.
QString link_argument();

// The arguments after the program's name: --minimized anywhere, the first that begins with ss://.
Arguments parse(const QStringList& arguments);
// The link of a Windows command line of the protocol's form ("program" OPEN_LINK_OPTION "link"):
// everything after the option with its enclosing quotes taken off, whatever it holds. nullopt for a
// command line of another form.
std::optional<QString> protocol_link(const QString& command_line);

}  // namespace command_line
