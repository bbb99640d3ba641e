#pragma once

#include "config/server.h"
#include "config/setting_table.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// The named values every other part of the program reads, and the per-user application directory.
namespace config {

inline constexpr char APP_NAME[] = "Vexmora VPN";
inline constexpr char APP_VERSION[] = "1.0.0";
inline constexpr int WINDOW_WIDTH = 400;
inline constexpr int WINDOW_HEIGHT = 600;
// Asked through the tunnel after a connect and every 60 s, to prove that traffic passes.
inline constexpr char DEFAULT_CHECK_URL[] = "http://connectivitycheck.gstatic.com/generate_204";

// The environment variables that carry the deployment settings. No child program inherits them.
inline constexpr char HOST_VARIABLE[] = "VEXMORA_VPN_HOST";
inline constexpr char PASSWORD_VARIABLE[] = "VEXMORA_VPN_PASSWORD";

// The tunnel program's configuration in the application directory; it holds the password.
inline constexpr char TUNNEL_CONFIG_FILE_NAME[] = "ss-config.json";

// The line of a deployment file that says the desktop's keyring holds the password.
inline constexpr char PASSWORD_STORE_KEY[] = "password_store";
inline constexpr char PASSWORD_IN_KEYRING[] = "keyring";

// A failure that ends start-up before any window: reported on standard error, exit status 1.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// No deployment settings anywhere: on a usable display the window asks for them instead.
class NoDeploymentError : public StartupError {
public:
    using StartupError::StartupError;
};

// The user's own settings file is why start-up stops: it cannot be read, or a value in it is
// unusable. On a usable display the user may move it aside and set the server up anew.
class UserFileError : public StartupError {
public:
    UserFileError(const QString& message, const QString& path) : StartupError(message.toStdString()), path_(path) {}
    const QString& path() const { return path_; }

private:
    QString path_;
};

// Where the server came from. The environment and the machine-wide file are the administrator's.
enum class ServerSource { None, Environment, UserFile, MachineFile };

// The server's address and password, supplied per deployment; nothing is built in. Port and cipher
// have defaults. The check address is optional: unset means the default, empty turns the traffic
// check off. `password_in_keyring`: the file says the desktop's keyring holds the password.
// check_url and bypass_local: as a file gives them (nullopt: no file does, or the environment decides).
struct Deployment {
    QString host;
    QString password;
    std::optional<QString> check_url;
    int port = DEFAULT_VPN_PORT;
    QString method = QLatin1String(DEFAULT_VPN_METHOD);
    bool password_in_keyring = false;
    ServerSource source = ServerSource::None;
    std::optional<QString> bypass_local;  // as written: "true" or "false"
    QString plugin;                       // a SIP003 plugin's program name; empty: none
    QString plugin_opts;
    QString name;  // what the user calls the server; empty: no name
};

// Where the deployment settings are looked for, in order (after the environment).
QStringList deployment_files(const QProcessEnvironment& env);
// The user's own deployment file, which the set-up form writes; empty when there is no place for it.
QString user_deployment_file(const QProcessEnvironment& env);

// The server from VEXMORA_VPN_HOST / VEXMORA_VPN_PASSWORD, else whole from the first deployment.conf
// that names it; the preferences key by key (see FoundSettings). Throws StartupError naming every
// place looked in (NoDeploymentError when none names a server); the message never contains the
// password.
Deployment load_deployment(const QProcessEnvironment& env, const QStringList& files);

// A deployment variable's value exactly as the process received it (the environment holds bytes,
// which QProcessEnvironment decodes leniently), or nullopt when it is not set.
using RawVariable = std::optional<QByteArray>;
RawVariable raw_variable(const char* name);

// Refuses, as load_deployment does, a deployment variable whose bytes are not UTF-8 text: the same
// rule as for the same bytes in a settings file.
void require_text_variables(const RawVariable& host, const RawVariable& password, const QStringList& files);

// The traffic check's address: VEXMORA_VPN_CHECK_URL when set (even empty), else the deployment's
// check_url, else DEFAULT_CHECK_URL. Empty when the check is off. Throws StartupError when it is
// not an http:// address with a host.
QString check_url(const QProcessEnvironment& env, const Deployment& deployment);

// Whether the desktop's proxy exceptions gain the local network while connected, so that a printer,
// the router or an intranet site is reached directly: VEXMORA_VPN_BYPASS_LOCAL when set, else the
// deployment's bypass_local, else true. Throws StartupError for anything but "true" or "false".
bool bypass_local(const QProcessEnvironment& env, const Deployment& deployment);

// True for a dotted-quad IPv4 address such as 192.0.2.1 (no leading zeros, no other notations).
bool is_dotted_ipv4(const QString& text);

// Creates <home>/.vexmora-vpn, or .vexmora-vpn in the working directory when that fails, writing
// the log lines as it goes (or into `held_lines`). Either place is used only as this user's own
// private directory (see prepare_private_directory). Returns the directory in use; throws
// StartupError when neither works.
QString prepare_app_dir(const QString& home, QStringList* held_lines = nullptr);

// The application directory of this run, prepared on first use, before the settings are read (the
// one-instance lock lies there). Its log lines come when the settings are read, or before the
// StartupError it throws when no directory can be used.
QString app_directory();

// The user's home directory as the platform reports it; throws StartupError when there is none.
QString home_directory();

struct Settings {
    QString APP_DIR;
    QString CONFIG_FILE;
    QString VPN_HOST;
    int VPN_PORT = DEFAULT_VPN_PORT;
    QString VPN_METHOD;
    QString VPN_PASSWORD;
    QString VPN_PLUGIN;  // empty: no plugin
    QString VPN_PLUGIN_OPTS;
    QString VPN_NAME;          // what the user calls the server (a link's #name); empty: none
    QString CHECK_URL;         // empty: no traffic check
    bool BYPASS_LOCAL = true;  // the local network stays out of the tunnel
    bool CONNECT_AT_START = false;
    // The ports on 127.0.0.1: ss-local's SOCKS5 listener, and the HTTP proxy front for programs
    // that do not speak SOCKS5. Their one home: every part reads them here.
    quint16 LOCAL_PORT = 1080;
    quint16 HTTP_FRONT_PORT = 1081;
    ServerSource server_source = ServerSource::None;
    bool password_in_keyring = false;  // the password is to be read from (or was read from) the keyring

    // A server and its password are known: the tunnel can be built.
    bool server_ready() const { return !VPN_HOST.isEmpty() && !VPN_PASSWORD.isEmpty(); }
    Server server() const
    {
        return Server{VPN_HOST, VPN_PORT, VPN_METHOD, VPN_PASSWORD, VPN_PLUGIN, VPN_PLUGIN_OPTS, VPN_NAME};
    }
    // Set by an administrator: the environment or the machine-wide file, which the form leaves alone.
    bool server_managed() const
    {
        return server_source == ServerSource::Environment || server_source == ServerSource::MachineFile;
    }
};

// Initialises the settings (deployment settings, then the application directory with its two log
// lines). `may_set_up`: with no deployment settings at all the run goes on without a server (the
// window asks for one) instead of stopping. Throws StartupError if start-up cannot go on. Called
// once, before anything reads the settings; without it the first read initialises them so.
void initialise_settings(bool may_set_up);

// The settings of this run (initialised on first use with may_set_up false). SettingsModel
// (settings_model.h) announces each change.
const Settings& settings();

// The server the user has just saved, or the password read from the keyring: later reads of the
// settings (the next ss-config.json) carry it.
void use_server(const Server& server, ServerSource source, bool password_in_keyring);
void use_password(const QString& password);
// A preference just saved in the user's file: later reads carry it, unless its environment variable
// decides (as at the next start).
void use_setting(Key key, const QString& text);

}  // namespace config
