/*
 * Turns a config::Server into editable widgets and back. show_server fills the widgets, and
 * server() reads them again, first refusing control characters in the raw text, then trimming,
 * then leaving the final verdict to config::server_problem. Nothing is checked while the user
 * types, so a caller learns of a bad value only by calling server() and looking at `problem`.
 */
#include "gui/server_fields.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <utility>

namespace {

const char LABEL_STYLE[] = "color: #d1d5db;";

QLineEdit* make_field(const QString& object_name, const QString& placeholder)
{
    auto* field = new QLineEdit;
    field->setObjectName(object_name);
    field->setPlaceholderText(placeholder);
    field->setMaxLength(ServerFields::MAX_LENGTH);
    return field;
}

}  // namespace

QString shortened(const QString& text, int characters)
{
    if (text.size() <= characters)
        return text;
    // One character goes to the ellipsis and the tail gets the odd one left over. For 40
    // characters, 39 remain: head 19, tail 20. `characters` has to be at least 1.
    const int head = (characters - 1) / 2;
    return text.left(head) + QStringLiteral("…") + text.right(characters - 1 - head);
}

ServerFields::ServerFields(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QFormLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    name_field = make_field(QStringLiteral("name_field"), QStringLiteral("optional"));
    host_field = make_field(QStringLiteral("host_field"), QStringLiteral("vpn.example.org"));
    port_field = make_field(QStringLiteral("port_field"), QString::number(config::DEFAULT_VPN_PORT));
    password_field = make_field(QStringLiteral("password_field"), QString());
    password_field->setEchoMode(QLineEdit::Password);
    method_field = new QComboBox;
    method_field->setObjectName(QStringLiteral("method_field"));
    method_field->addItems(config::tunnel_ciphers());
    plugin_field = make_field(QStringLiteral("plugin_field"), QStringLiteral("none"));
    plugin_opts_field = make_field(QStringLiteral("plugin_opts_field"), QString());
    // The rows appear in this order. Each field is built without a parent and passes to this
    // widget through addRow.
    const std::pair<const char*, QWidget*> rows[] = {{"Name", name_field},
                                                     {"Server address", host_field},
                                                     {"Port", port_field},
                                                     {"Password", password_field},
                                                     {"Cipher", method_field},
                                                     {"Plugin", plugin_field},
                                                     {"Plugin options", plugin_opts_field}};
    for (const auto& [label_text, field] : rows) {
        auto* label = new QLabel(QLatin1String(label_text));
        label->setStyleSheet(QLatin1String(LABEL_STYLE));
        layout->addRow(label, field);
    }
}

void ServerFields::show_server(const config::Server& server)
{
    name_field->setText(server.name);
    host_field->setText(server.host);
    port_field->setText(QString::number(server.port));
    password_field->setText(server.password);
    // findText gives -1 for a cipher that isn't in the list; the first entry is then selected, so
    // the box is never left blank.
    method_field->setCurrentIndex(std::max(0, method_field->findText(server.method)));
    plugin_field->setText(server.plugin);
    plugin_opts_field->setText(server.plugin_opts);
}

config::Server ServerFields::server(QString* problem) const
{
    // Checked as typed: spaces around a value are dropped below, control characters never are.
    const std::pair<const QLineEdit*, const char*> typed[] = {
        {name_field, "the name"},     {host_field, "the server address"},
        {port_field, "the port"},     {password_field, "the password"},
        {plugin_field, "the plugin"}, {plugin_opts_field, "the plugin options"}};
    // The cipher is left out because it is picked from a fixed list, not typed. The first field
    // with a bad character ends the check, and the caller gets a default server along with the
    // sentence.
    for (const auto& [field, what] : typed) {
        if (const QString found = config::control_character_problem(field->text(), QLatin1String(what));
            !found.isEmpty()) {
            *problem = config::as_sentence(found);
            return config::Server{};
        }
    }
    config::Server server;
    server.name = name_field->text().trimmed();
    server.host = host_field->text().trimmed();
    const QString port = port_field->text().trimmed();
    // An empty port means the default one, the same number that the field shows as its
    // placeholder.
    server.port = port.isEmpty() ? config::DEFAULT_VPN_PORT : config::parse_port(port);
    server.method = method_field->currentText();
    // The password alone isn't trimmed, since spaces at its ends may be part of it.
    server.password = password_field->text();
    server.plugin = plugin_field->text().trimmed();
    server.plugin_opts = plugin_opts_field->text().trimmed();
    // `problem` is written on every path, so it must not be null, and an empty text is the only
    // sign of success: the server is returned even when it was found unusable.
    const QString found = config::server_problem(server);
    *problem = found.isEmpty() ? QString() : config::as_sentence(found);
    return server;
}

void ServerFields::set_editable(bool editable)
{
    // A field added to the form has to be listed here too, or it would stay editable for a server
    // set by the administrator.
    for (QWidget* field : std::initializer_list<QWidget*>{name_field, host_field, port_field, password_field,
                                                          method_field, plugin_field, plugin_opts_field})
        field->setEnabled(editable);
}
