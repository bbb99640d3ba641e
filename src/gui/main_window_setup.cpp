// The window's server set-up: the form in place of the usual content, and a saved server put to use.
#include "gui/main_window.h"

#include "base/log.h"
#include "config/config.h"
#include "config/server_store.h"
#include "gui/server_form.h"
#include "gui/tray.h"
#include "vpn_manager/connection_keeper.h"

#include <QDir>
#include <QFont>
#include <QLabel>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <exception>

namespace {

// Plain text on the window's background: not to be taken for the connect button.
const char SERVER_BUTTON_STYLE[] = "QPushButton { background: transparent; color: #9ca3af; border: none; "
                                   "font-size: 12px; text-decoration: underline; }"
                                   "QPushButton:hover { color: #d1d5db; }";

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
    form = new ServerForm;
    layout->addWidget(form);
    layout->addStretch();
    connect(form, &ServerForm::save_requested, this, &MainWindow::save_server);
    connect(form, &ServerForm::cancelled, this, &MainWindow::close_server_form);
    return page;
}

void MainWindow::show_server()
{
    const config::Settings& settings = config::settings();
    server_label->setText(settings.VPN_HOST.isEmpty() ? QStringLiteral("Server: not set up")
                                                      : QStringLiteral("Server: Finland (%1)").arg(settings.VPN_HOST));
}

void MainWindow::open_server_form(bool cancellable, const QString& note)
{
    const config::Settings& settings = config::settings();
    QString shown_note = note;
    if (shown_note.isEmpty() && settings.server_source == config::ServerSource::UserFile &&
        !settings.password_in_keyring && settings.server_ready())
        shown_note = password_in_file_note();
    pages->setCurrentIndex(1);
    keeper->hold_while_setting_up(true);
    // Until a server is set up, the tray's Connect and terminal settings wait for it.
    tray->set_server_ready(settings.server_ready());
    form->open(settings, cancellable, shown_note);
}

void MainWindow::open_link(const QString& link)
{
    open_server_form(config::settings().server_ready());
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
    config::StoreOutcome outcome;
    try {
        outcome = config::store_server(server, config::user_deployment_file(QProcessEnvironment::systemEnvironment()));
    } catch (const std::exception& failure) {
        const QString description = QString::fromUtf8(failure.what());
        log_line(LogLevel::Error, QStringLiteral("Server not saved: ") + description);
        form->show_message(QStringLiteral("Not saved: ") + description, true);
        return;
    }
    notice_label->setText(outcome.password_in_keyring ? QString() : password_in_file_note());
    notice_label->setVisible(!outcome.password_in_keyring);
    show_server();
    close_server_form();
    tray->set_server_ready(true);
    keeper->apply_saved_server();
}
