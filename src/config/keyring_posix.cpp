// The Secret Service through QtKeychain, whose jobs answer from the event loop.
#include "config/keyring.h"

#include <qt5keychain/keychain.h>

namespace keyring {

void Call::begin()
{
    QKeychain::Job* job = nullptr;
    switch (kind_) {
    case Kind::Read: job = new QKeychain::ReadPasswordJob(QLatin1String(SERVICE)); break;
    case Kind::Write: {
        auto* writing = new QKeychain::WritePasswordJob(QLatin1String(SERVICE));
        writing->setTextData(password_);
        job = writing;
        break;
    }
    case Kind::Remove: job = new QKeychain::DeletePasswordJob(QLatin1String(SERVICE)); break;
    }
    // A job deletes itself once it ends, also when this call is gone by then.
    job->setAutoDelete(true);
    job->setKey(QLatin1String(KEY));
    // Never QtKeychain's own plaintext file: without a keyring the caller says so and decides.
    job->setInsecureFallback(false);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* done) {
        switch (done->error()) {
        case QKeychain::NoError:
            finish(Result::Done, QString(),
                   kind_ == Kind::Read ? static_cast<QKeychain::ReadPasswordJob*>(done)->textData() : QString());
            break;
        case QKeychain::EntryNotFound: finish(Result::NotFound, QString()); break;
        default: finish(Result::Failed, done->errorString()); break;
        }
    });
    job->start();
}

}  // namespace keyring
