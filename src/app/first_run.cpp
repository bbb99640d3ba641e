#include "app/first_run.h"

#include "base/log.h"
#include "config/config.h"
#include "config/keyring.h"

#include <QApplication>
#include <QMessageBox>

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
    return !env.value(QStringLiteral("DISPLAY")).isEmpty() || !env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
#endif
}

int show_startup_failure(int argc, char* argv[], const QString& message)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QLatin1String(config::APP_NAME));
    QMessageBox box(QMessageBox::Critical, QLatin1String(config::APP_NAME), message, QMessageBox::Close);
    box.setObjectName(QStringLiteral("startup_failure"));
    box.exec();
    return 1;
}

QString read_keyring_password()
{
    const config::Settings& settings = config::settings();
    if (!settings.password_in_keyring || !settings.VPN_PASSWORD.isEmpty())
        return QString();
    QString problem;
    const std::optional<QString> password = keyring::read_password(&problem);
    if (!password) {
        log_line(LogLevel::Warning, QStringLiteral("The password could not be read from the keyring: ") + problem);
        return problem;
    }
    config::use_password(*password);
    log_line(LogLevel::Config, QStringLiteral("✅ Password read from the desktop's keyring"));
    return QString();
}

}  // namespace first_run
