/*
 * Takes a server from a pasted link, from fields filled in by hand or from a link opened
 * elsewhere, and asks the owner to save it through save_requested; it stores nothing itself. It
 * works in two modes. While editing, a valid link is copied into the fields and the fields are
 * what gets saved. While comparing, the fields are hidden and the link itself is what gets saved.
 * open() has to come before offer_link(), because it records the saved server and whether the
 * administrator manages it, and both decide what happens to the link.
 */
#include "gui/server_form.h"

#include "gui/link_comparison.h"
#include "gui/server_fields.h"
#include "gui/server_share.h"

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
// A link's name in a sentence: long enough to tell links apart.
constexpr int SHOWN_NAME_CHARACTERS = 40;

QString endpoint_text(const config::Server& server)
{
    // A colon in the host means an IPv6 address, which needs brackets to keep its own colons apart
    // from the port's: "::1" with port 443 becomes "[::1]:443".
    const QString host =
        server.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + server.host + QLatin1Char(']') : server.host;
    return host + QLatin1Char(':') + QString::number(server.port);
}

// Where a link leads, said before it is saved: its server and its plugin, which its name may hide.
QString link_read_message(const config::Server& server)
{
    const QString read = server.name.isEmpty()
                             ? QStringLiteral("Link read")
                             : QStringLiteral("Link \"%1\" read").arg(shortened(server.name, SHOWN_NAME_CHARACTERS));
    // The plugin is given in full while the name is shortened, since the plugin is part of what
    // the user is asked to judge here.
    const QString plugin =
        server.plugin.isEmpty() ? QStringLiteral("no plugin") : QStringLiteral("plugin \"%1\"").arg(server.plugin);
    return QStringLiteral("%1: server %2, %3. Press Return or Save.").arg(read, endpoint_text(server), plugin);
}

}  // namespace

ServerForm::ServerForm(QWidget* parent) : QWidget(parent)
{
    setStyleSheet(QLatin1String(FIELD_STYLE));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    heading = new QLabel;
    heading->setObjectName(QStringLiteral("heading_label"));
    heading->setWordWrap(true);
    heading->setStyleSheet(QLatin1String(LABEL_STYLE));
    layout->addWidget(heading);

    link_field = new QLineEdit;
    link_field->setObjectName(QStringLiteral("link_field"));
    link_field->setPlaceholderText(QStringLiteral("ss://..."));
    // A link too long to be one is refused with a sentence, never cut.
    link_field->setMaxLength(ServerFields::MAX_LENGTH);
    // textEdited fires for the user's changes only. With textChanged, the masked text set by
    // show_link_hidden would come back here and be read as a link.
    connect(link_field, &QLineEdit::textEdited, this, &ServerForm::link_edited);
    connect(link_field, &QLineEdit::editingFinished, this, &ServerForm::link_left);
    layout->addWidget(link_field);

    fields = new ServerFields;
    layout->addWidget(fields);
    comparison = new LinkComparison;
    comparison->setObjectName(QStringLiteral("link_comparison"));
    layout->addWidget(comparison);

    message = new QLabel;
    message->setObjectName(QStringLiteral("form_message"));
    message->setTextFormat(Qt::PlainText);  // it may carry a link's name
    message->setWordWrap(true);
    layout->addWidget(message);
    share = new ServerShare;
    layout->addWidget(share);

    auto* buttons = new QHBoxLayout;
    cancel_button = make_button(QStringLiteral("Cancel"), QStringLiteral("cancel_button"), CANCEL_STYLE);
    connect(cancel_button, &QPushButton::clicked, this, &ServerForm::cancelled);
    save_button = make_button(QStringLiteral("Save"), QStringLiteral("save_button"), SAVE_STYLE);
    connect(save_button, &QPushButton::clicked, this, &ServerForm::save);
    replace_button = make_button(QStringLiteral("Replace"), QStringLiteral("replace_button"), SAVE_STYLE);
    connect(replace_button, &QPushButton::clicked, this, &ServerForm::replace);
    for (QPushButton* button : {cancel_button, save_button, replace_button})
        buttons->addWidget(button);
    layout->addLayout(buttons);

    // Return in any field saves, the cipher's list included (a line edit passes Return on).
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        // The shortcut works while the focus is on the form or one of its children, so Return
        // elsewhere in the window doesn't save.
        auto* shortcut = new QShortcut(QKeySequence(key), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, &ServerForm::save);
        return_keys.push_back(shortcut);
    }
    // Comes last because it touches the heading, the fields, the buttons and the shortcuts, all of
    // which must exist by now.
    set_mode(Mode::Editing);
}

QPushButton* ServerForm::make_button(const QString& text, const QString& object_name, const char* style)
{
    auto* button = new QPushButton(text);
    button->setObjectName(object_name);
    button->setStyleSheet(QLatin1String(style));
    // Return never presses a button of the form: in a field it saves, over a comparison nothing.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

void ServerForm::set_mode(Mode mode)
{
    const bool comparing = mode == Mode::Comparing;
    heading->setText(comparing ? QStringLiteral("A link was opened. Its server would replace the saved one:")
                               : QStringLiteral("Paste the ss:// link from your provider, or fill in the server:"));
    link_field->setReadOnly(comparing);
    fields->setVisible(!comparing);
    comparison->setVisible(comparing);
    share->setVisible(!comparing);
    save_button->setVisible(!comparing);
    replace_button->setVisible(comparing);
    // A comparison offers Cancel even if the form was opened without it, as it is the way to turn
    // the link down.
    cancel_button->setVisible(cancellable || comparing);
    // Hiding the Save button wouldn't stop Return, as the shortcuts call save() directly; they
    // have to be switched off as well.
    for (QShortcut* shortcut : return_keys)
        shortcut->setEnabled(!comparing);
}

void ServerForm::open(const config::Settings& settings, bool can_cancel, const QString& note)
{
    managed = settings.server_managed();
    // Set before set_mode, which reads it to decide whether Cancel is visible.
    cancellable = can_cancel;
    saved = settings.server();
    // Dropped together with the field's text, so that a link from an earlier opening can't be
    // taken up again by link().
    hidden.reset();
    link_field->clear();
    set_mode(Mode::Editing);
    fields->show_server(saved);
    // An empty server hides the share button, so a managed server's password isn't offered as a
    // link.
    share->set_server(managed ? config::Server{} : saved);
    fields->set_editable(!managed);
    link_field->setEnabled(!managed);
    save_button->setEnabled(!managed);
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

QString ServerForm::offer_link(const QString& link, bool connected)
{
    // open() has already put the administrator's notice in the message; returning it tells the
    // caller why the link wasn't taken.
    if (managed)
        return message->text();
    const config::LinkReading reading = config::read_ss_link(link);
    // Done before the reading is judged, so that a refused link is masked too. The real text stays
    // in `hidden` for save() and replace().
    show_link_hidden(link, reading);
    if (!reading.server) {
        set_mode(Mode::Editing);
        show_message(reading.problem, true);
        link_field->setFocus();
        return reading.problem;
    }
    // With no saved host there is nothing to replace, so the link goes straight into the fields
    // and Return can save it.
    if (saved.host.isEmpty()) {
        fields->show_server(*reading.server);
        show_message(link_read_message(*reading.server), false);
        link_field->setFocus();
        return QString();
    }
    compare(*reading.server, connected);
    return QString();
}

void ServerForm::compare(const config::Server& link_server, bool connected)
{
    set_mode(Mode::Comparing);
    // Must run before any_change() is asked below, which reports on this comparison.
    comparison->compare(saved, link_server);
    QString text = connected ? QStringLiteral("Replace moves the tunnel to the link's server at once; Cancel keeps the "
                                              "saved server.")
                             : QStringLiteral("Replace saves the link's server in place of the saved one; Cancel "
                                              "keeps it.");
    if (!comparison->any_change())
        text = QStringLiteral("The link names the saved server as it is. ") + text;
    // Set after set_mode and offered as plain guidance, not as a problem: an unchanged server can
    // still be confirmed with Replace.
    show_message(text, false);
    // Away from Replace: a key pressed out of habit keeps the saved server.
    cancel_button->setFocus();
}

void ServerForm::show_message(const QString& text, bool problem)
{
    message->setText(text);
    message->setStyleSheet(QLatin1String(problem ? PROBLEM_STYLE : MESSAGE_STYLE));
    message->setVisible(!text.isEmpty());
}

QString ServerForm::link() const
{
    // The real link stands in only while the field shows exactly the masked text. Changing a
    // single character makes the two differ, and from then on the visible text is taken as the
    // link.
    return hidden && link_field->text() == hidden->shown ? hidden->link : link_field->text();
}

// A link that reads is shown with its password hidden; a refused one is not shown at all, since
// it may hold a password in clear.
void ServerForm::show_link_hidden(const QString& link, const config::LinkReading& reading)
{
    // A refused link gets a fixed text with nothing of the original in it. Because the original is
    // kept beside it, a later save() still reads that link and refuses it again.
    hidden =
        HiddenLink{reading.server ? config::masked_ss_link(*reading.server) : QStringLiteral("ss://••••••••"), link};
    link_field->setText(hidden->shown);
}

void ServerForm::link_edited()
{
    const QString text = link();
    // Emptying the field clears the message but leaves the fields as they are, so a server read
    // from the link can be completed by hand.
    if (text.trimmed().isEmpty()) {
        show_message(QString(), false);
        return;
    }
    const config::LinkReading reading = config::read_ss_link(text);
    // The fields keep their last values while the link is incomplete or wrong; save() therefore
    // checks the link again.
    if (!reading.server) {
        show_message(reading.problem, true);
        return;
    }
    fields->show_server(*reading.server);
    show_message(link_read_message(*reading.server), false);
}

// Typed or pasted, a link shows in clear while it is edited; once the field is left, hidden.
void ServerForm::link_left()
{
    const QString text = link();
    if (text.trimmed().isEmpty())
        return;
    // A link that doesn't read stays in clear so that it can be corrected. One that is already
    // masked comes back from link() in full and is masked the same way, so leaving the field
    // repeatedly changes nothing.
    if (const config::LinkReading reading = config::read_ss_link(text); reading.server)
        show_link_hidden(text, reading);
}

void ServerForm::save()
{
    // Needed although the Save button is off for a managed server: the Return shortcuts remain
    // enabled in that case.
    if (managed)
        return;
    // A refused link saves nothing, even if the fields hold a server from before.
    if (const QString text = link(); !text.trimmed().isEmpty()) {
        // The link is only checked here. What is saved comes from the fields, so changes made by
        // hand after the link filled them are kept.
        const config::LinkReading reading = config::read_ss_link(text);
        if (!reading.server) {
            show_message(reading.problem, true);
            return;
        }
    }
    QString problem;
    const config::Server server = fields->server(&problem);
    if (!problem.isEmpty()) {
        show_message(problem, true);
        return;
    }
    // The form stays open and unchanged; the receiver closes it once the server is stored, or
    // shows why it wasn't.
    emit save_requested(server);
}

void ServerForm::replace()
{
    // Read again from the link and not from the fields, which still hold the saved server during a
    // comparison. The link field is read-only then, so this is the link that was compared.
    const config::LinkReading reading = config::read_ss_link(link());
    if (!reading.server) {
        show_message(reading.problem, true);
        return;
    }
    emit save_requested(*reading.server);
}
