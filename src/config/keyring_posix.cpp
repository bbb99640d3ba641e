// The Secret Service through QtKeychain.
#include "config/keyring.h"

#include <QEventLoop>
#include <QTimer>
#include <qt5keychain/keychain.h>

namespace keyring {
namespace {

// Runs `job` until it finishes or the time is up. A job left running deletes itself when it ends;
// nothing of it is looked at any more once the wait is over.
bool run(QKeychain::Job* job, QString* error, QString* text = nullptr)
{
    job->setAutoDelete(true);
    job->setKey(QLatin1String(KEY));
    QEventLoop loop;
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
        finished = true;
        if (done->error() != QKeychain::NoError)
            *error = done->errorString();
        else if (text)
            *text = static_cast<QKeychain::ReadPasswordJob*>(done)->textData();
        loop.quit();
    });
    QTimer::singleShot(TIMEOUT_MS, &loop, &QEventLoop::quit);
    job->start();
    if (!finished)
        loop.exec();
    if (!finished)
        *error = QStringLiteral("the keyring did not answer within %1 s").arg(TIMEOUT_MS / 1000);
    return finished && error->isEmpty();
}

}  // namespace

bool store_password(const QString& password, QString* error)
{
    error->clear();
    auto* job = new QKeychain::WritePasswordJob(QLatin1String(SERVICE));
    // Never QtKeychain's own plaintext file: without a keyring the caller says so and decides.
    job->setInsecureFallback(false);
    job->setTextData(password);
    return run(job, error);
}

std::optional<QString> read_password(QString* error)
{
    error->clear();
    auto* job = new QKeychain::ReadPasswordJob(QLatin1String(SERVICE));
    job->setInsecureFallback(false);
    QString password;
    if (!run(job, error, &password))
        return std::nullopt;
    if (password.isEmpty()) {
        *error = QStringLiteral("the keyring holds no password");
        return std::nullopt;
    }
    return password;
}

}  // namespace keyring
