#include "config/config.h"
#include "config/config_platform.h"

#include "base/log.h"
#include "base/private_directory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>
#include <QUrl>

#include <memory>
#include <utility>

namespace config {
namespace {

constexpr char APP_DIR_NAME[] = ".vexmora-vpn";
constexpr char CONFIG_FILE_NAME[] = "config.json";
constexpr char CHECK_URL_VARIABLE[] = "VEXMORA_VPN_CHECK_URL";
constexpr char PORT_KEY[] = "port";
constexpr char METHOD_KEY[] = "method";
constexpr char BYPASS_LOCAL_VARIABLE[] = "VEXMORA_VPN_BYPASS_LOCAL";
constexpr char PLUGIN_KEY[] = "plugin";
constexpr char PLUGIN_OPTS_KEY[] = "plugin_opts";

QString places_looked_in(const QStringList& files)
{
    return QStringLiteral("Looked in: the environment (%1, %2), %3")
        .arg(QLatin1String(HOST_VARIABLE), QLatin1String(PASSWORD_VARIABLE),
             QDir::toNativeSeparators(files.join(QStringLiteral(", "))));
}

[[noreturn]] void fail_deployment(const QString& reason, const QStringList& files)
{
    throw StartupError(QStringLiteral("Vexmora VPN: no usable deployment settings: %1. %2")
                           .arg(reason, places_looked_in(files))
                           .toStdString());
}

// Decodes strictly: a file that is not UTF-8 text is not a settings file.
bool decode_text(const QByteArray& bytes, QString* text)
{
    if (bytes.contains('\0'))
        return false;
    QTextCodec::ConverterState state;
    *text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

Deployment parse_deployment_file(const QString& path, const QProcessEnvironment& env, const QStringList& files)
{
    QByteArray bytes;
    QString error;
    if (!read_deployment_file(path, env, &bytes, &error))
        fail_deployment(error, files);
    QString text;
    if (!decode_text(bytes, &text))
        fail_deployment(QStringLiteral("%1 is not UTF-8 text").arg(QDir::toNativeSeparators(path)), files);

    Deployment deployment;
    for (const QString& raw_line : text.split(QLatin1Char('\n'))) {
        const QString line = raw_line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const int equals = line.indexOf(QLatin1Char('='));
        const QString key = line.left(equals).trimmed();
        const QString value = equals < 0 ? QString() : line.mid(equals + 1).trimmed();
        if (key == QLatin1String("host"))
            deployment.host = value;
        else if (key == QLatin1String("password"))
            deployment.password = value;
        else if (key == QLatin1String("check_url"))
            deployment.check_url = value;
        else if (key == QLatin1String(PORT_KEY))
            deployment.port = parse_port(value);
        else if (key == QLatin1String(METHOD_KEY))
            deployment.method = value;
        else if (key == QLatin1String(PLUGIN_KEY))
            deployment.plugin = value;
        else if (key == QLatin1String(PLUGIN_OPTS_KEY))
            deployment.plugin_opts = value;
        else if (key == QLatin1String(PASSWORD_STORE_KEY))
            deployment.password_in_keyring = value == QLatin1String(PASSWORD_IN_KEYRING);
        else if (key == QLatin1String("bypass_local"))
            deployment.bypass_local = value;
    }
    return deployment;
}

void validate(const Deployment& deployment, const QString& source, const QStringList& files)
{
    if (deployment.host.isEmpty())
        fail_deployment(QStringLiteral("no host in %1").arg(source), files);
    if (!is_server_host(deployment.host))
        fail_deployment(QStringLiteral("the host in %1 is not an IPv4 or IPv6 address or a host name").arg(source),
                        files);
    if (deployment.port == 0)
        fail_deployment(QStringLiteral("the port in %1 is not a number from 1 to 65535").arg(source), files);
    if (!tunnel_ciphers().contains(deployment.method))
        fail_deployment(QStringLiteral("the method in %1 is not one of %2")
                            .arg(source, tunnel_ciphers().join(QStringLiteral(", "))),
                        files);
    if (!deployment.plugin.isEmpty() && !tunnel_has_plugins())
        fail_deployment(
            QStringLiteral("%1 names the plugin \"%2\", but %3").arg(source, deployment.plugin, no_plugins_reason()),
            files);
    // A password in the file keeps working whatever else the file says.
    if (deployment.password.isEmpty() && !deployment.password_in_keyring)
        fail_deployment(QStringLiteral("no password in %1").arg(source), files);
}

ServerSource file_source(const QString& path, const QProcessEnvironment& env)
{
    return path == user_deployment_file(env) ? ServerSource::UserFile : ServerSource::MachineFile;
}

}  // namespace

bool read_regular_file(const QString& path, QByteArray* bytes, QString* error)
{
    QFile file(path);
    const QString shown = QDir::toNativeSeparators(path);
    error->clear();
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
    if (env.contains(QLatin1String(HOST_VARIABLE)) || env.contains(QLatin1String(PASSWORD_VARIABLE))) {
        Deployment deployment;
        deployment.host = env.value(QLatin1String(HOST_VARIABLE));
        deployment.password = env.value(QLatin1String(PASSWORD_VARIABLE));
        deployment.source = ServerSource::Environment;
        validate(deployment, QStringLiteral("the environment"), files);
        return deployment;
    }
    for (const QString& path : files) {
        if (!QFileInfo::exists(path))
            continue;
        Deployment deployment = parse_deployment_file(path, env, files);
        deployment.source = file_source(path, env);
        validate(deployment, QDir::toNativeSeparators(path), files);
        return deployment;
    }
    throw NoDeploymentError(QStringLiteral("Vexmora VPN: no usable deployment settings: none of these places holds "
                                           "them. %1")
                                .arg(places_looked_in(files))
                                .toStdString());
}

void require_text_variables(const RawVariable& host, const RawVariable& password, const QStringList& files)
{
    QString unused;
    if (host && !decode_text(*host, &unused))
        fail_deployment(QStringLiteral("%1 is not UTF-8 text").arg(QLatin1String(HOST_VARIABLE)), files);
    if (password && !decode_text(*password, &unused))
        fail_deployment(QStringLiteral("%1 is not UTF-8 text").arg(QLatin1String(PASSWORD_VARIABLE)), files);
}

QString check_url(const QProcessEnvironment& env, const Deployment& deployment)
{
    QString text = QLatin1String(DEFAULT_CHECK_URL);
    QString source = QStringLiteral("the default");
    if (env.contains(QLatin1String(CHECK_URL_VARIABLE))) {
        text = env.value(QLatin1String(CHECK_URL_VARIABLE)).trimmed();
        source = QLatin1String(CHECK_URL_VARIABLE);
    } else if (deployment.check_url) {
        text = *deployment.check_url;
        source = QStringLiteral("check_url");
    }
    if (text.isEmpty())
        return text;
    // Plain HTTP only: the check sends its request itself, through the tunnel, without TLS.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty() || !url.userInfo().isEmpty())
        throw StartupError(QStringLiteral("Vexmora VPN: the traffic check address %1 (from %2) is not an http:// "
                                          "address with a host; leave it empty to turn the check off")
                               .arg(url.isValid() ? url.toDisplayString(QUrl::RemoveUserInfo) : text, source)
                               .toStdString());
    return text;
}

bool bypass_local(const QProcessEnvironment& env, const Deployment& deployment)
{
    const bool from_environment = env.contains(QLatin1String(BYPASS_LOCAL_VARIABLE));
    if (!from_environment && !deployment.bypass_local)
        return true;
    const QString text =
        from_environment ? env.value(QLatin1String(BYPASS_LOCAL_VARIABLE)).trimmed() : *deployment.bypass_local;
    if (text == QLatin1String("true") || text == QLatin1String("false"))
        return text == QLatin1String("true");
    const QString source = from_environment ? QLatin1String(BYPASS_LOCAL_VARIABLE) : QStringLiteral("the file");
    throw StartupError(QStringLiteral("Vexmora VPN: bypass_local (from %1) is \"%2\"; it takes true or false")
                           .arg(source, text)
                           .toStdString());
}

QString prepare_app_dir(const QString& home)
{
    QString primary = QDir(home).filePath(QLatin1String(APP_DIR_NAME));
    QString error;
    if (prepare_private_directory(primary, &error)) {
        log_line(QStringLiteral("[Config] ✅ Application directory initialized: ") + QDir::toNativeSeparators(primary));
        log_line(QStringLiteral("[Config] ✅ Config file path: ") +
                 QDir::toNativeSeparators(QDir(primary).filePath(QLatin1String(CONFIG_FILE_NAME))));
        return primary;
    }
    log_line(QStringLiteral("[Config] ❌ CRITICAL: Failed to create application directory: ") + error);
    log_line(QStringLiteral("[Config] ❌ Path attempted: ") + QDir::toNativeSeparators(primary));

    QString fallback = QLatin1String(APP_DIR_NAME);
    if (!prepare_private_directory(fallback, &error))
        throw StartupError(QStringLiteral("Vexmora VPN: cannot use the fallback application directory %1 "
                                          "in %2: %3")
                               .arg(fallback, QDir::toNativeSeparators(QDir::currentPath()), error)
                               .toStdString());
    log_line(QStringLiteral("[Config] ⚠️  Using fallback directory: ") + QDir::toNativeSeparators(fallback));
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

std::unique_ptr<Settings>& instance()
{
    static std::unique_ptr<Settings> settings;
    return settings;
}

void take_server(Settings& target, const Server& server)
{
    target.VPN_HOST = server.host;
    target.VPN_PORT = server.port;
    target.VPN_METHOD = server.method;
    target.VPN_PASSWORD = server.password;
    target.VPN_PLUGIN = server.plugin;
    target.VPN_PLUGIN_OPTS = server.plugin_opts;
}

Settings load_settings(bool may_set_up)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QStringList files = deployment_files(env);
    const RawVariable host = raw_variable(HOST_VARIABLE);
    const RawVariable password = raw_variable(PASSWORD_VARIABLE);
    require_text_variables(host, password, files);
    // Decoded as the UTF-8 they were just checked to be, whatever the locale says.
    if (host)
        env.insert(QLatin1String(HOST_VARIABLE), QString::fromUtf8(*host));
    if (password)
        env.insert(QLatin1String(PASSWORD_VARIABLE), QString::fromUtf8(*password));
    Deployment deployment;
    try {
        deployment = load_deployment(env, files);
    } catch (const NoDeploymentError&) {
        if (!may_set_up)
            throw;
        log_line(QStringLiteral("[Config] ⚠️  No deployment settings yet: the window asks for the server"));
    }
    QString checked_url = check_url(env, deployment);
    const bool local_bypassed = bypass_local(env, deployment);
    const QString app_dir = prepare_app_dir(home_directory());
    Settings loaded;
    loaded.APP_DIR = app_dir;
    loaded.CONFIG_FILE = QDir(app_dir).filePath(QLatin1String(CONFIG_FILE_NAME));
    take_server(loaded, Server{deployment.host, deployment.port, deployment.method, deployment.password,
                               deployment.plugin, deployment.plugin_opts});
    loaded.CHECK_URL = std::move(checked_url);
    loaded.BYPASS_LOCAL = local_bypassed;
    loaded.server_source = deployment.source;
    loaded.password_in_keyring = deployment.password_in_keyring && deployment.password.isEmpty();
    return loaded;
}

}  // namespace

void initialise_settings(bool may_set_up)
{
    if (!instance())
        instance() = std::make_unique<Settings>(load_settings(may_set_up));
}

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
}

void use_password(const QString& password)
{
    initialise_settings(false);
    instance()->VPN_PASSWORD = password;
}

}  // namespace config
