#include "gui/server_form.h"

#include "config/ss_link.h"
#include "gui/server_share.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

const char FIELD_STYLE[] = "QLineEdit, QComboBox { background: #1f2937; color: #e5e7eb; border: 1px solid #374151; "
                           "border-radius: 4px; padding: 4px; }";
const char LABEL_STYLE[] = "color: #d1d5db;";
const char MESSAGE_STYLE[] = "color: #9ca3af;";
const char PROBLEM_STYLE[] = "color: #ef4444;";
const char SAVE_STYLE[] =
    "QPushButton { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #667eea, stop:1 #764ba2); "
    "color: white; border: none; border-radius: 6px; padding: 8px; font-weight: bold; }"
    "QPushButton:disabled { background: #374151; color: #9ca3af; }";
const char CANCEL_STYLE[] = "QPushButton { background: transparent; color: #9ca3af; border: 1px solid #4b5563; "
                            "border-radius: 6px; padding: 8px; }";

QLineEdit* make_field(const QString& object_name, const QString& placeholder)
{
    auto* field = new QLineEdit;
    field->setObjectName(object_name);
    field->setPlaceholderText(placeholder);
    return field;
}

}  // namespace

ServerForm::ServerForm(QWidget* parent) : QWidget(parent)
{
    setStyleSheet(QLatin1String(FIELD_STYLE));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* heading = new QLabel(QStringLiteral("Paste the ss:// link from your provider, or fill in the server:"));
    heading->setWordWrap(true);
    heading->setStyleSheet(QLatin1String(LABEL_STYLE));
    layout->addWidget(heading);

    link_field = make_field(QStringLiteral("link_field"), QStringLiteral("ss://..."));
    connect(link_field, &QLineEdit::textEdited, this, &ServerForm::link_edited);
    layout->addWidget(link_field);

    auto* fields = new QFormLayout;
    host_field = make_field(QStringLiteral("host_field"), QStringLiteral("vpn.example.org"));
    port_field = make_field(QStringLiteral("port_field"), QString::number(config::DEFAULT_VPN_PORT));
    password_field = make_field(QStringLiteral("password_field"), QString());
    password_field->setEchoMode(QLineEdit::Password);
    method_field = new QComboBox;
    method_field->setObjectName(QStringLiteral("method_field"));
    method_field->addItems(config::tunnel_ciphers());
    plugin_field = make_field(QStringLiteral("plugin_field"), QStringLiteral("none"));
    plugin_opts_field = make_field(QStringLiteral("plugin_opts_field"), QString());
    const std::pair<const char*, QWidget*> rows[] = {
        {"Server address", host_field}, {"Port", port_field},     {"Password", password_field},
        {"Cipher", method_field},       {"Plugin", plugin_field}, {"Plugin options", plugin_opts_field}};
    for (const auto& [label_text, field] : rows) {
        auto* label = new QLabel(QLatin1String(label_text));
        label->setStyleSheet(QLatin1String(LABEL_STYLE));
        fields->addRow(label, field);
    }
    layout->addLayout(fields);

    message = new QLabel;
    message->setObjectName(QStringLiteral("form_message"));
    message->setWordWrap(true);
    layout->addWidget(message);
    share = new ServerShare;
    layout->addWidget(share);

    auto* buttons = new QHBoxLayout;
    cancel_button = new QPushButton(QStringLiteral("Cancel"));
    cancel_button->setObjectName(QStringLiteral("cancel_button"));
    cancel_button->setStyleSheet(QLatin1String(CANCEL_STYLE));
    connect(cancel_button, &QPushButton::clicked, this, &ServerForm::cancelled);
    save_button = new QPushButton(QStringLiteral("Save"));
    save_button->setObjectName(QStringLiteral("save_button"));
    save_button->setStyleSheet(QLatin1String(SAVE_STYLE));
    connect(save_button, &QPushButton::clicked, this, &ServerForm::save);
    buttons->addWidget(cancel_button);
    buttons->addWidget(save_button);
    layout->addLayout(buttons);

    // Return in any field saves, the cipher's list included (a line edit passes Return on).
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, &ServerForm::save);
    }
}

void ServerForm::open(const config::Settings& settings, bool cancellable, const QString& note)
{
    managed = settings.server_managed();
    link_field->clear();
    host_field->setText(settings.VPN_HOST);
    port_field->setText(QString::number(settings.VPN_PORT));
    password_field->setText(settings.VPN_PASSWORD);
    method_field->setCurrentIndex(std::max(0, method_field->findText(settings.VPN_METHOD)));
    plugin_field->setText(settings.VPN_PLUGIN);
    plugin_opts_field->setText(settings.VPN_PLUGIN_OPTS);
    share->set_server(managed ? config::Server{}
                              : config::Server{settings.VPN_HOST, settings.VPN_PORT, settings.VPN_METHOD,
                                               settings.VPN_PASSWORD, settings.VPN_PLUGIN, settings.VPN_PLUGIN_OPTS});
    cancel_button->setVisible(cancellable);
    set_editable(!managed);
    if (managed)
        show_message(QStringLiteral("The server is set by the administrator (%1); it cannot be changed here.")
                         .arg(settings.server_source == config::ServerSource::Environment
                                  ? QStringLiteral("in the environment")
                                  : QStringLiteral("in the machine-wide settings file")),
                     false);
    else
        show_message(note, false);
    link_field->setFocus();
}

QString ServerForm::fill_from_link(const QString& link)
{
    if (managed)
        return message->text();
    link_field->setText(link);
    link_edited(link);
    link_field->setFocus();
    return config::read_ss_link(link).problem;
}

void ServerForm::set_editable(bool editable)
{
    for (QWidget* field : std::initializer_list<QWidget*>{link_field, host_field, port_field, password_field,
                                                          method_field, plugin_field, plugin_opts_field, save_button})
        field->setEnabled(editable);
}

void ServerForm::show_message(const QString& text, bool problem)
{
    message->setText(text);
    message->setStyleSheet(QLatin1String(problem ? PROBLEM_STYLE : MESSAGE_STYLE));
    message->setVisible(!text.isEmpty());
}

void ServerForm::link_edited(const QString& text)
{
    if (text.trimmed().isEmpty()) {
        show_message(QString(), false);
        return;
    }
    const config::LinkReading reading = config::read_ss_link(text);
    if (!reading.server) {
        show_message(reading.problem, true);
        return;
    }
    host_field->setText(reading.server->host);
    port_field->setText(QString::number(reading.server->port));
    password_field->setText(reading.server->password);
    method_field->setCurrentIndex(method_field->findText(reading.server->method));
    plugin_field->setText(reading.server->plugin);
    plugin_opts_field->setText(reading.server->plugin_opts);
    show_message(reading.name.isEmpty() ? QStringLiteral("Link read: press Return or Save.")
                                        : QStringLiteral("Link \"%1\" read: press Return or Save.").arg(reading.name),
                 false);
}

void ServerForm::save()
{
    if (managed)
        return;
    // A refused link saves nothing, even if the fields hold a server from before.
    if (!link_field->text().trimmed().isEmpty()) {
        const config::LinkReading reading = config::read_ss_link(link_field->text());
        if (!reading.server) {
            show_message(reading.problem, true);
            return;
        }
    }
    config::Server server;
    server.host = host_field->text().trimmed();
    server.port = port_field->text().trimmed().isEmpty() ? config::DEFAULT_VPN_PORT
                                                         : config::parse_port(port_field->text().trimmed());
    server.method = method_field->currentText();
    server.password = password_field->text();
    server.plugin = plugin_field->text().trimmed();
    server.plugin_opts = plugin_opts_field->text().trimmed();
    const QString problem = config::server_problem(server);
    if (!problem.isEmpty()) {
        QString sentence = problem;
        sentence[0] = sentence[0].toUpper();
        show_message(sentence + QLatin1Char('.'), true);
        return;
    }
    emit save_requested(server);
}
