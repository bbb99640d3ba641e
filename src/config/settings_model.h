#pragma once

#include "config/setting_table.h"

#include <QObject>
#include <QString>

// The settings as they change while the program runs: read them with config::settings(), write a
// preference with store_setting, and hear of every change from model().
namespace config {

class SettingsModel : public QObject {
    Q_OBJECT

public:
    SettingsModel();

signals:
    // A preference was saved: settings() holds its value in use (still the environment's when its
    // variable is set). Once per save.
    void changed(config::Key key);
    // The server was saved, or its password read from the keyring: settings() holds it.
    void server_changed();
};

SettingsModel& model();

// Writes `value` as `key`'s one line in the user's deployment.conf, every other line kept byte for
// byte (the file 0600 and its folder 0700 made when missing), puts it to use and announces it.
// Only preferences: the server's keys are saved together (ServerSave). Throws
// std::invalid_argument for a key that is no preference or a value its check refuses, and
// std::runtime_error when the file cannot be written.
void store_setting(Key key, const QString& value);

}  // namespace config
