/*
 * Decides whether start-up can go on, and tells the user when it cannot. The settings are tried in
 * a loop: a failure is logged, then shown in a box if there is a display, and a new try follows
 * only when the user's file has been moved aside. The boxes of that stage run under a short-lived
 * application object, because the program's own is built only after the settings are in place. The
 * keyring step comes later, under that lasting object, and changes the loaded settings.
 */
#include "app/first_run.h"

#include "base/log.h"
#include "base/private_file.h"
#include "config/config.h"
#include "config/keyring.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>

#include <exception>
#include <optional>

namespace first_run {

bool display_usable(const QProcessEnvironment& env)
{
#ifdef Q_OS_WIN
    Q_UNUSED(env)
    return true;
#else
    const QString platform = env.value(QStringLiteral("QT_QPA_PLATFORM"));
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return false;
    // An unset variable reads as an empty string, so one that is set but empty counts as no
    // display too.
    return !env.value(QStringLiteral("DISPLAY")).isEmpty() || !env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
#endif
}

namespace {

// A box of its own for each failure: its text is shown as it stands, never as markup.
void show_failure(const QString& message)
{
    QMessageBox box(QMessageBox::Critical, QLatin1String(config::APP_NAME), message, QMessageBox::Close);
    box.setObjectName(QStringLiteral("startup_failure"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// The failure shown on the display, with the offer when the user's own file is why. True when the
// file was moved aside and start-up may go on.
bool show_on_display(int argc, char* argv[], const QString& message, const QString& user_file)
{
    // Lives only for this call: Qt allows one application object at a time, and run_gui builds its
    // own once the settings are initialised.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QLatin1String(config::APP_NAME));
    if (!user_file.isEmpty())
        return offer_new_set_up(message, user_file);
    show_failure(message);
    return false;
}

}  // namespace

int show_startup_failure(int argc, char* argv[], const QString& message)
{
    // With no file to move aside there is no offer and the result is always false, so it is
    // ignored.
    show_on_display(argc, argv, message, QString());
    return 1;
}

std::optional<int> initialise_settings(int argc, char* argv[], bool display)
{
    // Once the user's file is aside it cannot be the reason again: the second try ends the loop.
    for (;;) {
        // Declared inside the loop so that a path from the first try cannot turn a different
        // second failure into an offer.
        QString user_file;
        QString message;
        try {
            config::initialise_settings(display);
            return std::nullopt;
        } catch (const config::UserFileError& failure) {
            message = QString::fromUtf8(failure.what());
            user_file = failure.path();
        } catch (const config::StartupError& failure) {
            message = QString::fromUtf8(failure.what());
        }
        log_detail(message);
        if (!display || !show_on_display(argc, argv, message, user_file))
            return 1;
    }
}

bool offer_new_set_up(const QString& message, const QString& user_file)
{
    const QString file = QDir::toNativeSeparators(user_file);
    QMessageBox box(
        QMessageBox::Critical, QLatin1String(config::APP_NAME),
        QStringLiteral("%1\n\n\"Set up again\" moves %2 aside, keeping it, and starts without it.").arg(message, file),
        QMessageBox::Close);
    box.setObjectName(QStringLiteral("startup_failure"));
    box.setTextFormat(Qt::PlainText);
    QPushButton* again = box.addButton(QStringLiteral("&Set up again"), QMessageBox::AcceptRole);
    again->setObjectName(QStringLiteral("set_up_again"));
    // Enter and Escape both lead to Close, so the file moves only on a deliberate choice.
    box.setDefaultButton(QMessageBox::Close);
    box.setEscapeButton(QMessageBox::Close);
    box.exec();
    if (box.clickedButton() != again)
        return false;
    try {
        const QString aside = set_aside_unreadable(user_file);
        log_line(LogLevel::Warning, QStringLiteral("The settings file %1 was moved aside as %2; starting without it")
                                        .arg(file, QDir::toNativeSeparators(aside)));
        return true;
    } catch (const std::exception& failure) {
        // The move failed: false makes initialise_settings return 1 instead of trying again.
        const QString description = QString::fromUtf8(failure.what());
        log_detail(QStringLiteral("Vexmora VPN: ") + description);
        show_failure(QStringLiteral("Vexmora VPN: ") + description);
        return false;
    }
}

QString read_keyring_password()
{
    const config::Settings& settings = config::settings();
    // A password the settings already hold wins, and the keyring is then not asked.
    if (!settings.password_in_keyring || !settings.VPN_PASSWORD.isEmpty())
        return QString();
    QString problem;
    const std::optional<QString> password = keyring::read_password(&problem);
    if (!password) {
        log_line(LogLevel::Warning, QStringLiteral("The password could not be read from the keyring: ") + problem);
        // run_gui takes a non-empty text as failure: it then opens the server form, or ends
        // without a display.
        return problem;
    }
    config::use_password(*password);
    log_line(LogLevel::Config, QStringLiteral("✅ Password read from the desktop's keyring"));
    return QString();
}

}  // namespace first_run
