#pragma once

#include <QString>

// What the program is told on its command line: no options of its own but the two a desktop passes.
namespace command_line {

// --minimized: started at login, where the tray icon is the way in.
bool started_minimized();

// The ss:// link the program was opened with (a desktop passes it as the one argument); empty: none.
QString link_argument();

}  // namespace command_line
