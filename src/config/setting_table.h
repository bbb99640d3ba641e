#pragma once

#include <QMetaType>
#include <QString>

#include <optional>
#include <vector>

// Every setting the program reads, declared once: its line in deployment.conf, its environment
// variable, its default, its check, and whether it travels with the server. Adding a setting is one
// row here and one field in Settings.
namespace config {

struct Settings;

enum class Key {
    // The server
    Host,
    Port,
    Method,
    Plugin,
    PluginOpts,
    Name,
    Password,
    PasswordStore,
    // The user's preferences
    CheckUrl,
    BypassLocal,
    ConnectAtStart,
    // Fixed for now
    LocalPort,
    HttpFrontPort,
};

enum class Scope {
    // Comes whole from the first place that names the server, so that a user's preference never
    // mixes with an administrator's server.
    Server,
    // Key by key: the environment, the user's file, the machine-wide file, the default.
    Preference,
    // The default alone: not read from a file or the environment yet.
    Fixed,
};

// Where a value was found, as the messages name it.
struct Origin {
    enum Kind { Default, Environment, File };
    Kind kind = Default;
    QString name;  // the variable, or the file's path as the system writes it
};

struct SettingRow {
    Key key;
    const char* name;      // its line in deployment.conf
    const char* variable;  // nullptr: not read from the environment
    QString default_text;
    Scope scope;
    // What is wrong with `text` in a sentence, or empty when it is usable; nullptr: any text is.
    // A server key's sentence is the reason within "no usable deployment settings: ...", a
    // preference's is the whole message.
    QString (*problem)(const SettingRow& row, const QString& text, const Origin& origin);
    // Puts the checked text into its field of the settings.
    void (*apply)(Settings& settings, const QString& text);
};

// In the order the checks run: the server's first, each as the one before it allows.
const std::vector<SettingRow>& setting_table();
const SettingRow& setting_row(Key key);
// The row of a line in a deployment file; nullopt for a key no file holds.
std::optional<Key> key_in_files(const QString& name);

// A server's place in its messages: "the environment" or the file's path.
QString server_place(const Origin& origin);

// What is wrong with `text` as the value of `key` from `origin`; empty when it is usable.
QString setting_problem(Key key, const QString& text, const Origin& origin);

// A line's value in deployment.conf loses the spaces around it. A password is kept exactly: one that
// begins or ends with a space, or that stands in double quotes itself, is written in double quotes,
// and a password's value in double quotes is read without them.
QString password_as_written(const QString& password);
QString value_as_read(Key key, const QString& trimmed_text);

}  // namespace config

// Signals and test tables carry keys.
Q_DECLARE_METATYPE(config::Key)
