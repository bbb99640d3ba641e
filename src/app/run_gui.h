#pragma once

// The program's entry after the settings: the Qt application, the window (only the tray icon with
// --minimized, when there is a tray), the signal handlers and the event loop. Returns the exit status.
int run_gui(int argc, char* argv[]);
