#include "config/config.h"
#include "gui/main_window.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    try {
        config::settings();
    } catch (const config::StartupError& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return run_gui(argc, argv);
}
