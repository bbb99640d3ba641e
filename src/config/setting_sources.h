#pragma once

#include "config/config.h"
#include "config/setting_table.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

// Where each setting comes from: the environment, the user's file, the machine-wide file or the
// default, key by key, except that the server's keys come together from one place.
namespace config {

struct Found {
    QString text;
    Origin origin;
};

// Decodes strictly: bytes that are not UTF-8 text are no settings.
bool decode_utf8(const QByteArray& bytes, QString* text);

// Throws StartupError: "no usable deployment settings" for `reason`, naming every place looked in;
// a UserFileError when `user_file_at_fault` (the user's own file) is why.
[[noreturn]] void fail_deployment(const QString& reason, const QStringList& files,
                                  const QString& user_file_at_fault = QString());

// A preference from its variable in `env`, else the text found for it in the files, else its default.
Found preference_found(Key key, const QProcessEnvironment& env, const std::optional<QString>& in_files);

class FoundSettings {
public:
    // Reads the environment and the existing `files` (the user's first). The server comes whole from
    // the first of them that names it; each preference from the first that holds it. A file that
    // cannot be read stops start-up while the server is still sought in it (throws StartupError, a
    // UserFileError for the user's own file);
    // one read for preferences alone is passed over, as it was never read before.
    static FoundSettings read(const QProcessEnvironment& env, const QStringList& files);

    ServerSource server_source() const { return server_source_; }
    // Every key has a value: a server key from the server's place (its default when that place
    // leaves it out), a fixed one its default.
    const Found& operator[](Key key) const { return found_.at(key); }

    // Throws StartupError (NoDeploymentError when there is no server at all, UserFileError when the
    // server's place is the user's own file) naming every place.
    void check_server() const;
    [[noreturn]] void fail_without_server() const;
    // Throws StartupError with the first preference's problem (UserFileError when the user's own
    // file gives it).
    void check_preferences() const;

    void apply(Settings& settings) const;
    // The preferences taken from `file` (its path as given to read), as "key=value".
    QStringList preferences_from(const QString& file) const;

private:
    std::map<Key, Found> found_;
    ServerSource server_source_ = ServerSource::None;
    QStringList files_;
    QString user_file_;
};

}  // namespace config
