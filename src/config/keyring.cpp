// What every system's keyring does alike: the calls' results and the read at start.
#include "config/keyring.h"

#include <QEventLoop>
#include <QTimer>

#include <memory>

namespace keyring {

Call::Call(Kind kind, const QString& password, QObject* parent) : QObject(parent), kind_(kind), password_(password) {}

Call* Call::read(QObject* parent)
{
    auto* call = new Call(Kind::Read, QString(), parent);
    call->begin();
    return call;
}

Call* Call::write(const QString& password, QObject* parent)
{
    auto* call = new Call(Kind::Write, password, parent);
    call->begin();
    return call;
}

Call* Call::remove(QObject* parent)
{
    auto* call = new Call(Kind::Remove, QString(), parent);
    call->begin();
    return call;
}

void Call::finish(Result result, const QString& error, const QString& password)
{
    // A removal of an entry that is not there has done what it was asked.
    if (kind_ == Kind::Remove && result == Result::NotFound)
        result = Result::Done;
    // An empty entry is no password.
    if (kind_ == Kind::Read && result == Result::Done && password.isEmpty())
        result = Result::NotFound;
    result_ = result;
    error_ = result == Result::NotFound && error.isEmpty() ? QStringLiteral("the keyring holds no password") : error;
    password_ = kind_ == Kind::Read ? password : QString();
    emit answered();
}

// Nothing else of the program runs yet: the window, the hand-off from a later launch and the
// signal handlers come after it.
std::optional<QString> read_password(QString* error)
{
    const std::unique_ptr<Call> call(Call::read(nullptr));
    if (call->result() == Call::Result::Pending) {
        QEventLoop loop;
        QObject::connect(call.get(), &Call::answered, &loop, &QEventLoop::quit);
        QTimer::singleShot(TIMEOUT_MS, &loop, &QEventLoop::quit);
        loop.exec();
    }
    switch (call->result()) {
    case Call::Result::Done: error->clear(); return call->password();
    case Call::Result::Pending:
        *error = QStringLiteral("the keyring did not answer within %1 s").arg(TIMEOUT_MS / 1000);
        return std::nullopt;
    case Call::Result::NotFound:
    case Call::Result::Failed: *error = call->error(); return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace keyring
