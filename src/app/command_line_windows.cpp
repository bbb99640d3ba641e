// The command line on Windows: the system's own, as UTF-16. The protocol's form is read whole; any
// other is split as the C runtime splits it.
#include "app/command_line.h"

#include <windows.h>

#include <shellapi.h>

namespace command_line {

void read(int /*argc*/, char* /*argv*/[])
{
    const wchar_t* whole = GetCommandLineW();
    if (const std::optional<QString> link = protocol_link(QString::fromWCharArray(whole))) {
        Arguments arguments;
        arguments.link = *link;
        store(arguments);
        return;
    }
    int count = 0;
    wchar_t** split = CommandLineToArgvW(whole, &count);
    QStringList arguments;
    for (int i = 1; split && i < count; ++i)
        arguments << QString::fromWCharArray(split[i]);
    LocalFree(split);
    store(parse(arguments));
}

}  // namespace command_line
