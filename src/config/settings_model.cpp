/*
 * Saves single preferences while the program runs and owns the one SettingsModel that announces
 * changes. store_setting checks the value, writes it to the user's file, logs it and only then
 * hands it to use_setting, so a refused value or a failed write leaves the running settings as
 * they were.
 */
#include "config/settings_model.h"

#include "base/log.h"
#include "config/config.h"
#include "config/server_store.h"

#include <QDir>
#include <QProcessEnvironment>

#include <stdexcept>

namespace config {

SettingsModel::SettingsModel()
{
    // Queued connections and QSignalSpy carry the key by this name.
    qRegisterMetaType<config::Key>("config::Key");
}

SettingsModel& model()
{
    static SettingsModel instance;
    return instance;
}

void store_setting(Key key, const QString& value)
{
    const SettingRow& row = setting_row(key);
    // A server key saved alone could make the user's file the server's place with the rest of the
    // server missing.
    if (row.scope != Scope::Preference)
        throw std::invalid_argument(QStringLiteral("%1 is no preference of its own").arg(row.name).toStdString());
    const QString path = user_deployment_file(QProcessEnvironment::systemEnvironment());
    const Origin origin{Origin::File, QDir::toNativeSeparators(path)};
    // What the next start reads back: one trimmed line.
    if (value != value.trimmed() || value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
        throw std::invalid_argument(
            QStringLiteral("%1 takes one line without spaces around it").arg(row.name).toStdString());
    if (const QString problem = setting_problem(key, value, origin); !problem.isEmpty())
        throw std::invalid_argument(problem.toStdString());
    write_user_settings(path, {{QLatin1String(row.name), value}}, "# Vexmora VPN deployment settings\n");
    log_line(QStringLiteral("[Config] ✅ %1=%2 saved in %3").arg(QLatin1String(row.name), value, origin.name));
    use_setting(key, value);
}

}  // namespace config
