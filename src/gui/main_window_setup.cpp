// The window's server set-up: the form in place of the usual content, and a saved server put to use.
#include "gui/main_window.h"

#include "base/log.h"
#include "config/config.h"
#include "config/server_save.h"
#include "gui/server_form.h"
#include "gui/tray.h"
#include "vpn_manager/connection_keeper.h"

#include <QDir>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <utility>

namespace {

// Plain text on the window's background: not to be taken for the connect button.
const char SERVER_BUTTON_STYLE[] = "QPushButton { background: transparent; color: #9ca3af; border: none; "
                                   "font-size: 12px; text-decoration: underline; }"
                                   "QPushButton:hover { color: #d1d5db; }";

// Takes the path from the same expression that save_server hands to ServerSave, so the note names
// the very file a save is given.
QString password_in_file_note()
{
    return QStringLiteral("No keyring took the password: it is kept in %1, readable by you alone.")
        .arg(QDir::toNativeSeparators(config::user_deployment_file(QProcessEnvironment::systemEnvironment())));
}

}  // namespace

QPushButton* MainWindow::make_server_button()
{
    auto* button = new QPushButton(QStringLiteral("Server..."));
    button->setObjectName(QStringLiteral("server_btn"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QLatin1String(SERVER_BUTTON_STYLE));
    // Opened from here the form can be left with Cancel, whatever the settings hold; open_link
    // allows that only when a server is ready.
    connect(button, &QPushButton::clicked, this, [this] { open_server_form(true); });
    return button;
}

QWidget* MainWindow::make_form_page()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(30, 30, 30, 30);
    auto* title = new QLabel(QLatin1String(config::APP_NAME));
    title->setObjectName(QStringLiteral("form_title_label"));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("color: #667eea; font-weight: bold;"));
    title->setFont(QFont(QStringLiteral("Arial"), 24, QFont::Bold));
    layout->addWidget(title);
    // Created without a parent: the layout hands it to the page, which then owns and deletes it.
    form = new ServerForm;
    layout->addWidget(form);
    layout->addWidget(make_keyring_wait());
    layout->addStretch();
    // Save, Return and Replace in the form all arrive through this one signal, so save_server
    // doesn't know which of them was used.
    connect(form, &ServerForm::save_requested, this, &MainWindow::save_server);
    connect(form, &ServerForm::cancelled, this, &MainWindow::close_server_form);
    return page;
}

QWidget* MainWindow::make_keyring_wait()
{
    keyring_wait = new QWidget;
    keyring_wait->setObjectName(QStringLiteral("keyring_wait"));
    auto* row = new QHBoxLayout(keyring_wait);
    row->setContentsMargins(0, 0, 0, 0);
    auto* text = new QLabel(QStringLiteral("Waiting for the desktop's keyring to take the password. If it asks "
                                           "for its own password, type that there."));
    text->setObjectName(QStringLiteral("keyring_wait_label"));
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: #f59e0b; font-size: 11px;"));
    row->addWidget(text, 1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("keyring_cancel_btn"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        // The button outlives each save, and `saving` is null between them. The row isn't put away
        // here: that happens in server_saved, once the save reports that it has finished.
        if (saving)
            saving->cancel();
    });
    row->addWidget(cancel);
    keyring_wait->hide();
    return keyring_wait;
}

void MainWindow::show_keyring_wait(bool shown)
{
    // The waiting row is a sibling of the form on the page, not its child, so its Cancel still
    // works while the whole form is off.
    form->setEnabled(!shown);
    keyring_wait->setVisible(shown);
}

void MainWindow::show_server()
{
    // An empty host is what counts as no server here, while the form and the tray go by
    // server_ready().
    const config::Settings& settings = config::settings();
    server_label->setText(settings.VPN_HOST.isEmpty() ? QStringLiteral("Server: not set up")
                                                      : QStringLiteral("Server: Finland (%1)").arg(settings.VPN_HOST));
}

void MainWindow::open_server_form(bool cancellable, const QString& note)
{
    // The form that is being saved stays as it is.
    if (saving) {
        bring_forward();
        return;
    }
    const config::Settings& settings = config::settings();
    QString shown_note = note;
    // A note from the caller wins. Without one, the reminder about the password file appears only
    // if the server comes from the user's own file, is ready for use and has its password outside
    // the keyring.
    if (shown_note.isEmpty() && settings.server_source == config::ServerSource::UserFile &&
        !settings.password_in_keyring && settings.server_ready())
        shown_note = password_in_file_note();
    // The form's page is picked by its index, so this depends on the order in which pages join the
    // stack; close_server_form goes back by widget instead.
    pages->setCurrentIndex(1);
    // Released again in close_server_form, which both Cancel and a successful save go through. A
    // new way out of the form has to release it too.
    keeper->hold_while_setting_up(true);
    // Until a server is set up, the tray's Connect and terminal settings wait for it.
    tray->set_server_ready(settings.server_ready());
    form->open(settings, cancellable, shown_note);
}

void MainWindow::open_link(const QString& link)
{
    if (saving) {
        log_line(LogLevel::Debug,
                 QStringLiteral("An ss:// link was opened during a save: the form shows it afterwards"));
        // One link is kept, the latest: if two are opened during the same save, the second
        // replaces the first.
        link_after_save = link;
        bring_forward();
        return;
    }
    // The form has to be opened first: that gives it the saved server, by which offer_link chooses
    // between filling the fields and comparing. Cancel is offered only if there is a ready server
    // to go back to.
    open_server_form(config::settings().server_ready());
    // For a server set by the administrator this returns the form's standing message, so the link
    // is logged as refused.
    const QString problem = form->offer_link(link, keeper->offers_disconnect());
    if (problem.isEmpty())
        log_line(LogLevel::Debug, QStringLiteral("An ss:// link was opened: the set-up form shows it"));
    else
        log_line(LogLevel::Warning, QStringLiteral("An ss:// link was opened and refused: ") + problem);
    bring_forward();
}

void MainWindow::close_server_form()
{
    pages->setCurrentWidget(content);
    keeper->hold_while_setting_up(false);
}

void MainWindow::save_server(const config::Server& server)
{
    if (saving)
        return;  // the form is off until the save ends
    saving =
        new config::ServerSave(server, config::user_deployment_file(QProcessEnvironment::systemEnvironment()), this);
    // Connected, and the waiting row shown, before begin(): a save that finished inside begin()
    // would otherwise go unheard, or leave the form switched off after its end.
    connect(saving, &config::ServerSave::finished, this, [this, save = saving.data()] { server_saved(*save); });
    show_keyring_wait(true);
    saving->begin();
}

void MainWindow::server_saved(const config::ServerSave& save)
{
    // Cleared first, since open_link below would otherwise take the save as still running and put
    // the link aside again.
    saving = nullptr;
    show_keyring_wait(false);
    const config::StoreOutcome& outcome = save.outcome();
    // Whatever the reason, the form stays open with the values as typed, ready for another try.
    // Only a real failure goes to the log; other unsaved outcomes are just shown.
    if (outcome.status != config::StoreOutcome::Status::Saved) {
        if (outcome.status == config::StoreOutcome::Status::Failed)
            log_line(LogLevel::Error, QStringLiteral("Server not saved: ") + outcome.error);
        form->show_message(QStringLiteral("Not saved: ") + outcome.error, true);
    } else {
        notice_label->setText(outcome.password_in_keyring ? QString() : password_in_file_note());
        notice_label->setVisible(!outcome.password_in_keyring);
        show_server();
        // The hold on the keeper is released here, before it is told to apply the new server.
        close_server_form();
        tray->set_server_ready(true);
        keeper->apply_saved_server();
    }
    // Reached after a failed save as well as a good one. The exchange empties the member before
    // open_link runs, so the same link isn't offered twice.
    if (!link_after_save.isEmpty())
        open_link(std::exchange(link_after_save, QString()));
}
