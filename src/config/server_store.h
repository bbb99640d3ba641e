#pragma once

#include "config/server.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// The server the user sets up in the window: kept in the user's deployment file, its password in
// the desktop's keyring when there is one.
namespace config {

// `text` (a deployment file's bytes) with each key of `values` set to its value, or its lines
// removed (nullopt). A key's first line is replaced in place, later ones dropped, missing ones
// appended; every other line stays as it was, byte for byte. Throws std::invalid_argument, writing
// nothing, when a value holds a line break or NUL: a value is never escaped into the file.
using KeyValues = std::vector<std::pair<QString, std::optional<QString>>>;
QByteArray updated_deployment_text(const QByteArray& text, const KeyValues& values);

// Sets `values` in the user's deployment file at `path` as updated_deployment_text does, making the
// file (0600, starting with `heading`) and its folder (0700) when missing. Throws std::runtime_error
// when it cannot be written.
void write_user_settings(const QString& path, const KeyValues& values, const QByteArray& heading);

// Writes host, port, method, the plugin with its options and the name into `path` (folder 0700,
// file 0600), and either `password_store=keyring` (the keyring has just taken the password) or the
// password itself (exactly, see password_as_written); the settings of this run follow
// (model().server_changed()). Throws std::invalid_argument, changing nothing, for a server
// server_problem refuses, and std::runtime_error when the file cannot be written. ServerSave
// (server_save.h) puts the password in the keyring first.
void store_server_file(const Server& server, const QString& path, bool password_in_keyring);

// Checked before the keyring takes the password, so that a server that cannot be saved changes
// nothing: throws std::invalid_argument for a server server_problem refuses, std::runtime_error
// when the user's settings file cannot be read (a save would lose its other lines; an absent file
// is fine).
void require_savable(const Server& server, const QString& path);

}  // namespace config
