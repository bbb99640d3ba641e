/*
 * Keeps start at login as one value in the user's registry: its presence means enabled, and its
 * data is the command line to run.
 */
#include "gui/autostart.h"

#include "config/config.h"

#include <QDir>
#include <QSettings>

#include <stdexcept>

namespace autostart {

namespace {

const char RUN_KEY[] = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

bool enabled()
{
    return QSettings(QLatin1String(RUN_KEY), QSettings::NativeFormat).contains(QLatin1String(config::APP_NAME));
}

void set_enabled(bool on, const QString& program)
{
    QSettings run(QLatin1String(RUN_KEY), QSettings::NativeFormat);
    // The quotes keep a path with spaces together as one argument, apart from the option.
    if (on)
        run.setValue(
            QLatin1String(config::APP_NAME),
            QStringLiteral("\"%1\" %2").arg(QDir::toNativeSeparators(program), QLatin1String(MINIMIZED_OPTION)));
    else
        run.remove(QLatin1String(config::APP_NAME));
    // QSettings may hold changes back; sync() writes them now, so that status() can report a
    // failure.
    run.sync();
    if (run.status() != QSettings::NoError)
        throw std::runtime_error("cannot write the Run key of the registry");
}

}  // namespace autostart
