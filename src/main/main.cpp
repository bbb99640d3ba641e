#include "app/first_run.h"
#include "app/run_gui.h"
#include "guard/death_guard.h"

#include <QProcessEnvironment>
#include <QtGlobal>

#include <cstring>
#include <optional>

int main(int argc, char* argv[])
{
    // The program's own guard (guard/death_guard.h): no settings, no window, only the wait.
    if (argc > 1 && std::strcmp(argv[1], DeathGuard::MODE_OPTION) == 0)
        return DeathGuard::run(argc, argv);
    // Plain widgets never draw with OpenGL, but Qt's X11 platform sets up GLX at start-up anyway:
    // with a software renderer that is half of the time to the first window, and memory besides.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    // Someone who can see a window is asked for the server when none is set up, and shown why the
    // program cannot start; otherwise standard error says it.
    const bool display = first_run::display_usable(QProcessEnvironment::systemEnvironment());
    if (const std::optional<int> status = first_run::initialise_settings(argc, argv, display))
        return *status;
    return run_gui(argc, argv);
}
