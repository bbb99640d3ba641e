#pragma once

// The program's run after its command line is read (command_line.h): the one-instance check, the
// settings, the Qt application (given `program`, the program's name, alone), the window (only the
// tray icon with --minimized, when there is a tray), the signal handlers and the event loop.
// Returns the exit status.
int run_gui(char* program);
