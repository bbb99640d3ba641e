#include "app/command_line.h"
#include "app/run_gui.h"
#include "guard/death_guard.h"

#include <QtGlobal>

#include <cstring>
#include <optional>

int main(int argc, char* argv[])
{
    // The program's own guard (guard/death_guard.h): no settings, no window, only the wait.
    if (argc > 1 && std::strcmp(argv[1], DeathGuard::MODE_OPTION) == 0)
        return DeathGuard::run(argc, argv);
    command_line::read(argc, argv);
    // Plain widgets never draw with OpenGL, but Qt's X11 platform sets up GLX at start-up anyway:
    // with a software renderer that is half of the time to the first window, and memory besides.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    return run_gui(argv[0]);
}
