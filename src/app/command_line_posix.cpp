// The command line on POSIX systems: argv, each argument as the launcher passed it.
#include "app/command_line.h"

#include <QFile>

namespace command_line {

void read(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    store(parse(arguments));
}

}  // namespace command_line
