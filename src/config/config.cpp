/*
 * Turns the environment and the deployment files into the one Settings object of the process, and
 * changes it while the program runs. load_settings reads the sources through FoundSettings, checks
 * them, takes the application directory and fills the object. The settings and the directory are
 * each kept in a function-local static once they have been obtained successfully. The use_
 * functions write to the settings first and signal through model() afterwards, so that a listener
 * reads the new values.
 */
#include "config/config.h"
#include "config/config_platform.h"
#include "config/setting_sources.h"
#include "config/settings_model.h"

#include "base/log.h"
#include "base/private_directory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <memory>
#include <optional>
#include <utility>

namespace config {
namespace {

constexpr char APP_DIR_NAME[] = ".vexmora-vpn";
constexpr char CONFIG_FILE_NAME[] = "config.json";

// A preference as a file gives it: nullopt when none does, or the environment decides.
std::optional<QString> from_files(const Found& found)
{
    return found.origin.kind == Origin::File ? std::optional<QString>(found.text) : std::nullopt;
}

// The value in use of a preference: the environment's, else `in_files`, else the default.
QString preference_in_use(Key key, const QProcessEnvironment& env, const std::optional<QString>& in_files)
{
    const Found found = preference_found(key, env, in_files);
    // load_deployment calls check_server() but not check_preferences(), so a preference taken from
    // a Deployment is checked here, when it is asked for.
    if (const QString problem = setting_problem(key, found.text, found.origin); !problem.isEmpty())
        throw StartupError(problem.toStdString());
    return found.text;
}

}  // namespace

bool read_regular_file(const QString& path, QByteArray* bytes, QString* error)
{
    QFile file(path);
    const QString shown = QDir::toNativeSeparators(path);
    // An empty error is what marks success below, so text left from an earlier call has to go
    // first.
    error->clear();
    // The order matters: a directory or device is turned down before it is opened, and an
    // oversized file before its bytes are loaded. On failure *bytes is left as it was.
    if (!QFileInfo(path).isFile())
        *error = QStringLiteral("%1 is not a regular file").arg(shown);
    else if (file.size() > MAX_DEPLOYMENT_FILE_SIZE)
        *error = QStringLiteral("%1 is too large to be a settings file").arg(shown);
    else if (!file.open(QIODevice::ReadOnly))
        *error = QStringLiteral("cannot read %1 (%2)").arg(shown, file.errorString());
    else
        *bytes = file.readAll();
    return error->isEmpty();
}

bool is_dotted_ipv4(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(\A(?:(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\.){3}(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\z)"));
    return pattern.match(text).hasMatch();
}

Deployment load_deployment(const QProcessEnvironment& env, const QStringList& files)
{
    const FoundSettings found = FoundSettings::read(env, files);
    found.check_server();
    Deployment deployment;
    deployment.host = found[Key::Host].text;
    deployment.password = found[Key::Password].text;
    deployment.port = parse_port(found[Key::Port].text);
    deployment.method = found[Key::Method].text;
    deployment.plugin = found[Key::Plugin].text;
    deployment.plugin_opts = found[Key::PluginOpts].text;
    deployment.name = found[Key::Name].text;
    deployment.password_in_keyring = found[Key::PasswordStore].text == QLatin1String(PASSWORD_IN_KEYRING);
    deployment.source = found.server_source();
    // Only what the files say is stored for the two preferences; check_url() and bypass_local()
    // are given the environment again and weigh it there.
    deployment.check_url = from_files(found[Key::CheckUrl]);
    deployment.bypass_local = from_files(found[Key::BypassLocal]);
    return deployment;
}

void require_text_variables(const RawVariable& host, const RawVariable& password, const QStringList& files)
{
    // Only whether the decoding succeeds counts. The messages name the variable and not its value,
    // so a password does not end up in them. An unset variable passes.
    QString unused;
    if (host && !decode_utf8(*host, &unused))
        fail_deployment(QStringLiteral("%1 is not UTF-8 text").arg(QLatin1String(HOST_VARIABLE)), files);
    if (password && !decode_utf8(*password, &unused))
        fail_deployment(QStringLiteral("%1 is not UTF-8 text").arg(QLatin1String(PASSWORD_VARIABLE)), files);
}

QString check_url(const QProcessEnvironment& env, const Deployment& deployment)
{
    return preference_in_use(Key::CheckUrl, env, deployment.check_url);
}

bool bypass_local(const QProcessEnvironment& env, const Deployment& deployment)
{
    return preference_in_use(Key::BypassLocal, env, deployment.bypass_local) == QLatin1String("true");
}

QString prepare_app_dir(const QString& home, QStringList* held_lines)
{
    // With held_lines the caller chooses when the lines are printed; with null they go to the log
    // at once.
    const auto say = [held_lines](const QString& line) {
        if (held_lines)
            held_lines->append(line);
        else
            log_line(line);
    };
    QString primary = QDir(home).filePath(QLatin1String(APP_DIR_NAME));
    QString error;
    if (prepare_private_directory(primary, &error)) {
        say(QStringLiteral("[Config] ✅ Application directory initialized: ") + QDir::toNativeSeparators(primary));
        say(QStringLiteral("[Config] ✅ Config file path: ") +
            QDir::toNativeSeparators(QDir(primary).filePath(QLatin1String(CONFIG_FILE_NAME))));
        return primary;
    }
    // Reported before the second attempt, which reuses the same error string.
    say(QStringLiteral("[Config] ❌ CRITICAL: Failed to create application directory: ") + error);
    say(QStringLiteral("[Config] ❌ Path attempted: ") + QDir::toNativeSeparators(primary));

    // A relative path, returned as it is: it names the folder in the current working directory,
    // and would name another one if that directory changed.
    QString fallback = QLatin1String(APP_DIR_NAME);
    if (!prepare_private_directory(fallback, &error))
        throw StartupError(QStringLiteral("Vexmora VPN: cannot use the fallback application directory %1 "
                                          "in %2: %3")
                               .arg(fallback, QDir::toNativeSeparators(QDir::currentPath()), error)
                               .toStdString());
    say(QStringLiteral("[Config] ⚠️  Using fallback directory: ") + QDir::toNativeSeparators(fallback));
    return fallback;
}

QString home_directory()
{
    QString home = reported_home_directory();
    if (home.isEmpty())
        throw StartupError("Vexmora VPN: cannot determine the home directory");
    return home;
}

namespace {

// The application directory of this run, and the lines that say how it was found, held until the
// settings are read (they follow the settings' own lines) or start-up fails.
struct AppDirectory {
    QString path;
    QStringList held_lines;
};

// Empty until app_directory() succeeds. A failed attempt leaves it empty, so the next call tries
// again.
std::optional<AppDirectory>& app_directory_instance()
{
    static std::optional<AppDirectory> directory;
    return directory;
}

void log_app_directory_lines()
{
    // The exchange empties the list, so a second call prints nothing. app_directory() must have
    // succeeded before, as the optional is dereferenced without a check.
    for (const QString& line : std::exchange(app_directory_instance()->held_lines, QStringList()))
        log_line(line);
}

// Null until a load succeeds: when load_settings throws, nothing is stored and the next call reads
// everything again.
std::unique_ptr<Settings>& instance()
{
    static std::unique_ptr<Settings> settings;
    return settings;
}

// Copies the server's own fields only. Its source and the keyring flag are left to the caller, and
// the preferences and paths stay as they are.
void take_server(Settings& target, const Server& server)
{
    target.VPN_HOST = server.host;
    target.VPN_PORT = server.port;
    target.VPN_METHOD = server.method;
    target.VPN_PASSWORD = server.password;
    target.VPN_PLUGIN = server.plugin;
    target.VPN_PLUGIN_OPTS = server.plugin_opts;
    target.VPN_NAME = server.name;
}

// The user's own preferences apply also under a server from elsewhere (or none yet), where the
// user's file used to be passed over or refused: said once, so that nobody wonders where they come
// from.
void log_own_preferences(const FoundSettings& found, const QProcessEnvironment& env)
{
    if (found.server_source() == ServerSource::UserFile)
        return;
    const QString file = user_deployment_file(env);
    const QStringList taken = found.preferences_from(file);
    if (!taken.isEmpty())
        log_line(QStringLiteral("[Config] ✅ Your own settings from %1: %2")
                     .arg(QDir::toNativeSeparators(file), taken.join(QStringLiteral(", "))));
}

Settings load_settings(bool may_set_up)
{
    // A copy: the decoded values inserted below reach FoundSettings but do not alter the
    // environment of the process.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QStringList files = deployment_files(env);
    const RawVariable host = raw_variable(HOST_VARIABLE);
    const RawVariable password = raw_variable(PASSWORD_VARIABLE);
    // Has to come before the decoding below, because QString::fromUtf8 does not fail on invalid
    // bytes but puts replacement characters in their place.
    require_text_variables(host, password, files);
    // Decoded as the UTF-8 they were just checked to be, whatever the locale says.
    if (host)
        env.insert(QLatin1String(HOST_VARIABLE), QString::fromUtf8(*host));
    if (password)
        env.insert(QLatin1String(PASSWORD_VARIABLE), QString::fromUtf8(*password));
    const FoundSettings found = FoundSettings::read(env, files);
    // Without a server, may_set_up decides: true goes on with a warning and leaves the server to
    // be supplied through use_server(), false ends in fail_without_server(). The preferences are
    // checked even when no server was found.
    if (found.server_source() != ServerSource::None)
        found.check_server();
    else if (!may_set_up)
        found.fail_without_server();
    else
        log_line(QStringLiteral("[Config] ⚠️  No deployment settings yet: the window asks for the server"));
    found.check_preferences();
    // The directory may have been prepared by an earlier call. Its held lines are still waiting
    // then, and come out here after the settings' own.
    const QString app_dir = app_directory();
    log_app_directory_lines();
    Settings loaded;
    loaded.APP_DIR = app_dir;
    loaded.CONFIG_FILE = QDir(app_dir).filePath(QLatin1String(CONFIG_FILE_NAME));
    found.apply(loaded);
    loaded.server_source = found.server_source();
    log_own_preferences(found, env);
    return loaded;
}

}  // namespace

QString app_directory()
{
    std::optional<AppDirectory>& directory = app_directory_instance();
    if (!directory) {
        AppDirectory prepared;
        try {
            prepared.path = prepare_app_dir(home_directory(), &prepared.held_lines);
        } catch (const StartupError&) {
            // The lines are in a local that is lost with the exception, so they are printed now or
            // not at all.
            for (const QString& line : prepared.held_lines)
                log_line(line);
            throw;
        }
        directory = prepared;
    }
    return directory->path;
}

// Only the first successful call counts, as later ones ignore may_set_up. A program that can start
// without a server must therefore call this with true before anything calls settings(), which
// passes false.
void initialise_settings(bool may_set_up)
{
    if (!instance())
        instance() = std::make_unique<Settings>(load_settings(may_set_up));
}

// The reference is to the live object: it stays valid when the use_ functions run, but the values
// behind it change.
const Settings& settings()
{
    initialise_settings(false);
    return *instance();
}

void use_server(const Server& server, ServerSource source, bool password_in_keyring)
{
    initialise_settings(false);
    Settings& current = *instance();
    take_server(current, server);
    current.server_source = source;
    current.password_in_keyring = password_in_keyring;
    // Sent last, when the server, its source and the keyring flag already agree with each other.
    emit model().server_changed();
}

// Replaces the password alone; server_source and password_in_keyring keep their values.
void use_password(const QString& password)
{
    initialise_settings(false);
    instance()->VPN_PASSWORD = password;
    emit model().server_changed();
}

void use_setting(Key key, const QString& text)
{
    const SettingRow& row = setting_row(key);
    // A variable set to an empty text still counts as set. A row without a variable can never be
    // decided by the environment.
    const bool environment_decides = row.variable && qEnvironmentVariableIsSet(row.variable);
    // Not yet read: the first read finds it in the file.
    if (instance() && !environment_decides)
        row.apply(*instance(), text);
    // Sent in every case, even when the environment keeps its value in use or the settings have
    // not been loaded yet.
    emit model().changed(key);
}

}  // namespace config
