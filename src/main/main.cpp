#include "config/config.h"
#include "guard/death_guard.h"
#include "gui/run_gui.h"

#include <QtGlobal>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    // The program's own guard (guard/death_guard.h): no settings, no window, only the wait.
    if (argc > 1 && std::strcmp(argv[1], DeathGuard::MODE_OPTION) == 0)
        return DeathGuard::run(argc, argv);
    // Plain widgets never draw with OpenGL, but Qt's X11 platform sets up GLX at start-up anyway:
    // with a software renderer that is half of the time to the first window, and memory besides.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    try {
        config::settings();
    } catch (const config::StartupError& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return run_gui(argc, argv);
}
