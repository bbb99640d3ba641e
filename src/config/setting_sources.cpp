/*
 * Merges the settings of the environment and the deployment files into one found value per key,
 * each with the place it came from. FoundSettings::read turns each place it can read into a Layer,
 * in order of precedence, settles which one gives the server, and lets pick choose for each row of
 * the setting table. check_server and check_preferences then judge the texts and throw on the
 * first problem; apply copies them into Settings without checking, so it belongs after both.
 */
#include "config/setting_sources.h"

#include "config/config_platform.h"

#include <QDir>
#include <QFileInfo>
#include <QTextCodec>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace config {
namespace {

QString places_looked_in(const QStringList& files)
{
    return QStringLiteral("Looked in: the environment (%1, %2), %3")
        .arg(QLatin1String(HOST_VARIABLE), QLatin1String(PASSWORD_VARIABLE),
             QDir::toNativeSeparators(files.join(QStringLiteral(", "))));
}

// One place's settings: the keys it names, as written there.
struct Layer {
    Origin origin;
    ServerSource source = ServerSource::None;
    std::map<Key, QString> values;

    // One server key is enough, even with an empty value: a password variable set alone makes the
    // environment the server's place, and check_server then reports that it has no host.
    bool names_server() const
    {
        return std::any_of(values.begin(), values.end(),
                           [](const auto& value) { return setting_row(value.first).scope == Scope::Server; });
    }
};

// The server's variables are taken as they are; a preference's is read like its line in a file.
std::optional<QString> variable_text(const SettingRow& row, const QProcessEnvironment& env)
{
    if (!row.variable || row.scope == Scope::Fixed || !env.contains(QLatin1String(row.variable)))
        return std::nullopt;
    // A password may begin or end with spaces, so a server variable must not be trimmed.
    const QString text = env.value(QLatin1String(row.variable));
    return row.scope == Scope::Preference ? text.trimmed() : text;
}

Layer environment_layer(const QProcessEnvironment& env)
{
    Layer layer{{Origin::Environment, QString()}, ServerSource::Environment, {}};
    for (const SettingRow& row : setting_table()) {
        if (std::optional<QString> text = variable_text(row, env))
            layer.values[row.key] = std::move(*text);
    }
    return layer;
}

// A later line of the same key wins; lines of keys no file holds are passed over.
std::map<Key, QString> parse_lines(const QString& text)
{
    std::map<Key, QString> values;
    for (const QString& raw_line : text.split(QLatin1Char('\n'))) {
        const QString line = raw_line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The first "=" splits the line, so a value may hold more of them: plugin_opts=a=b gives
        // "a=b".
        const int equals = line.indexOf(QLatin1Char('='));
        // Without "=", equals is -1 and left(-1) is the whole line, so a bare "password" counts as
        // that key with an empty value.
        if (const std::optional<Key> key = key_in_files(line.left(equals).trimmed()))
            values[*key] = equals < 0 ? QString() : value_as_read(*key, line.mid(equals + 1).trimmed());
    }
    return values;
}

std::optional<Layer> file_layer(const QString& path, const QProcessEnvironment& env, QString* error)
{
    QByteArray bytes;
    if (!read_deployment_file(path, env, &bytes, error))
        return std::nullopt;
    QString text;
    if (!decode_utf8(bytes, &text)) {
        *error = QStringLiteral("%1 is not UTF-8 text").arg(QDir::toNativeSeparators(path));
        return std::nullopt;
    }
    const ServerSource source = path == user_deployment_file(env) ? ServerSource::UserFile : ServerSource::MachineFile;
    return Layer{{Origin::File, QDir::toNativeSeparators(path)}, source, parse_lines(text)};
}

Found found_in(const Layer& layer, const SettingRow& row)
{
    const auto value = layer.values.find(row.key);
    Origin origin = layer.origin;
    if (origin.kind == Origin::Environment)
        origin.name = QLatin1String(row.variable);
    // A key the place leaves out keeps that place as its origin even though the text is the
    // default, so the message about a missing host can name where it was expected.
    return {value == layer.values.end() ? row.default_text : value->second, origin};
}

Found pick(const SettingRow& row, const std::vector<Layer>& layers, const Layer* server)
{
    // No falling through to a later layer here: with the host set in the environment, a port in a
    // file is ignored and the default port is used.
    if (row.scope == Scope::Server && server)
        return found_in(*server, row);
    if (row.scope == Scope::Preference) {
        for (const Layer& layer : layers) {
            // Presence decides, not content: an empty check_url in the user's file hides the
            // machine-wide one and turns the check off.
            if (layer.values.count(row.key))
                return found_in(layer, row);
        }
    }
    return {row.default_text, Origin()};
}

}  // namespace

bool decode_utf8(const QByteArray& bytes, QString* text)
{
    // NUL is valid UTF-8, so the decoder would let it through.
    if (bytes.contains('\0'))
        return false;
    QTextCodec::ConverterState state;
    *text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

void fail_deployment(const QString& reason, const QStringList& files, const QString& user_file_at_fault)
{
    const QString message =
        QStringLiteral("Vexmora VPN: no usable deployment settings: %1. %2").arg(reason, places_looked_in(files));
    if (!user_file_at_fault.isEmpty())
        throw UserFileError(message, user_file_at_fault);
    throw StartupError(message.toStdString());
}

// Keeps the order of precedence pick uses, for one key and without touching the files. The text is
// returned unchecked.
Found preference_found(Key key, const QProcessEnvironment& env, const std::optional<QString>& in_files)
{
    const SettingRow& row = setting_row(key);
    if (std::optional<QString> text = variable_text(row, env))
        return {*text, {Origin::Environment, QLatin1String(row.variable)}};
    if (in_files)
        return {*in_files, {Origin::File, QString()}};
    return {row.default_text, Origin()};
}

FoundSettings FoundSettings::read(const QProcessEnvironment& env, const QStringList& files)
{
    FoundSettings result;
    result.files_ = files;
    result.user_file_ = user_deployment_file(env);
    std::vector<Layer> layers{environment_layer(env)};
    // An index, not a pointer: push_back may move the layers while files are still being read.
    std::optional<size_t> server;
    if (layers.front().names_server())
        server = 0;
    for (const QString& path : files) {
        if (!QFileInfo::exists(path))
            continue;
        QString error;
        std::optional<Layer> layer = file_layer(path, env, &error);
        if (!layer) {
            // Before a server is found, this file might be the one that names it, and going on
            // could quietly take the next file's server instead.
            if (!server)
                fail_deployment(error, files, path == result.user_file_ ? path : QString());
            continue;
        }
        layers.push_back(std::move(*layer));
        if (!server && layers.back().names_server())
            server = layers.size() - 1;
    }
    const Layer* server_layer = server ? &layers[*server] : nullptr;
    result.server_source_ = server_layer ? server_layer->source : ServerSource::None;
    for (const SettingRow& row : setting_table())
        result.found_[row.key] = pick(row, layers, server_layer);
    return result;
}

void FoundSettings::check_server() const
{
    // Must come first: without a server the origins are Default ones, with no name for the
    // messages to show.
    if (server_source_ == ServerSource::None)
        fail_without_server();
    const QString at_fault = server_source_ == ServerSource::UserFile ? user_file_ : QString();
    for (const SettingRow& row : setting_table()) {
        if (row.scope != Scope::Server)
            continue;
        const Found& found = (*this)[row.key];
        if (const QString problem = setting_problem(row.key, found.text, found.origin); !problem.isEmpty())
            fail_deployment(problem, files_, at_fault);
    }
    // A password written down keeps working whatever else is said; without one the keyring holds it.
    const Found& password = (*this)[Key::Password];
    // This rule joins two keys, so no single row's check can hold it. Any store text but
    // PASSWORD_IN_KEYRING, the empty default included, means the password had to be written down.
    if (password.text.isEmpty() && (*this)[Key::PasswordStore].text != QLatin1String(PASSWORD_IN_KEYRING))
        fail_deployment(QStringLiteral("no password in %1").arg(server_place(password.origin)), files_, at_fault);
}

void FoundSettings::fail_without_server() const
{
    throw NoDeploymentError(QStringLiteral("Vexmora VPN: no usable deployment settings: none of these places holds "
                                           "them. %1")
                                .arg(places_looked_in(files_))
                                .toStdString());
}

void FoundSettings::check_preferences() const
{
    for (const SettingRow& row : setting_table()) {
        if (row.scope != Scope::Preference)
            continue;
        const Found& found = (*this)[row.key];
        const QString problem = setting_problem(row.key, found.text, found.origin);
        if (problem.isEmpty())
            continue;
        // Origins hold the path with native separators, so the user's path is converted before the
        // two are compared.
        if (found.origin.kind == Origin::File && found.origin.name == QDir::toNativeSeparators(user_file_))
            throw UserFileError(problem, user_file_);
        throw StartupError(problem.toStdString());
    }
}

void FoundSettings::apply(Settings& settings) const
{
    for (const SettingRow& row : setting_table())
        row.apply(settings, (*this)[row.key].text);
    // The keyring is asked only when no password is written down.
    settings.password_in_keyring = settings.password_in_keyring && settings.VPN_PASSWORD.isEmpty();
}

// A preference that the file holds but the environment or an earlier file overrides is left out,
// as its origin is elsewhere.
QStringList FoundSettings::preferences_from(const QString& file) const
{
    QStringList taken;
    for (const SettingRow& row : setting_table()) {
        const Found& found = (*this)[row.key];
        if (row.scope == Scope::Preference && found.origin.kind == Origin::File &&
            found.origin.name == QDir::toNativeSeparators(file))
            taken << QLatin1String(row.name) + QLatin1Char('=') + found.text;
    }
    return taken;
}

}  // namespace config
