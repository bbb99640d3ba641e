#include "app/command_line.h"

#include "gui/autostart.h"

#include <QCoreApplication>
#include <QStringList>

namespace command_line {

bool started_minimized()
{
    return QCoreApplication::arguments().contains(QLatin1String(autostart::MINIMIZED_OPTION));
}

QString link_argument()
{
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (const QString& argument : arguments) {
        if (argument.startsWith(QLatin1String("ss://"), Qt::CaseInsensitive))
            return argument;
    }
    return QString();
}

}  // namespace command_line
