/*
 * Runs one save as a chain of callbacks: check the server and file, read the keyring's entry,
 * write the password, then write the file. A failure, a timeout or a cancel cuts the chain short,
 * and each way out goes through finish. Answers that arrive later look at finished_ to see that
 * the save is over, and calls_out_ keeps the object alive until they have come.
 */
#include "config/server_save.h"

#include "base/log.h"
#include "config/server_store.h"

#include <QDir>

#include <exception>

namespace config {

ServerSave::ServerSave(const Server& server, const QString& path, QObject* parent, int keyring_wait_ms)
    : QObject(parent), server_(server), path_(path), keyring_wait_ms_(keyring_wait_ms)
{
    wait_.setSingleShot(true);
    connect(&wait_, &QTimer::timeout, this, &ServerSave::wait_over);
}

void ServerSave::begin()
{
    // Before the keyring is touched: a refused server, or a file that cannot be read and would lose
    // its other lines, changes nothing.
    try {
        require_savable(server_, path_);
    } catch (const std::exception& failure) {
        finish(StoreOutcome::Status::Failed, QString::fromUtf8(failure.what()));
        return;
    }
    // Started once, so the read and the write share this one time limit.
    wait_.start(keyring_wait_ms_);
    call(keyring::Call::read(this), [this](keyring::Call* read) { previous_read(read); });
}

void ServerSave::call(keyring::Call* started, const std::function<void(keyring::Call*)>& on_answer)
{
    // Counted before any answer can come. When a late write is undone the count goes 1, 2, 1, so
    // the object outlives the undo as well.
    ++calls_out_;
    // The answer is taken first: it may start the next call before this one counts as settled.
    connect(started, &keyring::Call::answered, this, [this, started, on_answer] {
        on_answer(started);
        --calls_out_;
        delete_when_settled();
    });
}

void ServerSave::previous_read(keyring::Call* read)
{
    if (finished_)
        return;  // given up on before the keyring answered: nothing was written
    switch (read->result()) {
    case keyring::Call::Result::Done: previous_ = read->password(); break;
    // Nothing to put back: an undo then removes the entry instead of writing one.
    case keyring::Call::Result::NotFound: previous_.reset(); break;
    // With the old entry unknown, a write could not be undone, so the keyring is left alone and
    // the file takes the password.
    default:
        outcome_.keyring_problem = read->error();
        save_file(false);
        return;
    }
    call(keyring::Call::write(server_.password, this), [this](keyring::Call* write) { written(write); });
}

void ServerSave::written(keyring::Call* write)
{
    const bool stored = write->result() == keyring::Call::Result::Done;
    if (finished_) {
        // The file does not point at the keyring: what it held before goes back.
        if (stored)
            undo_keyring_write();
        return;
    }
    if (!stored)
        outcome_.keyring_problem = write->error();
    save_file(stored);
}

void ServerSave::wait_over()
{
    if (finished_)
        return;
    // Whole seconds: a wait of 1500 ms is reported as 1 s.
    outcome_.keyring_problem = QStringLiteral("the keyring did not answer within %1 s").arg(keyring_wait_ms_ / 1000);
    save_file(false);
}

void ServerSave::save_file(bool in_keyring)
{
    outcome_.password_in_keyring = in_keyring;
    if (in_keyring)
        log_line(QStringLiteral("[Config] ✅ The password is kept in the desktop's keyring"));
    else
        log_line(QStringLiteral("[WARNING] No keyring took the password (%1): it is kept in %2, readable by you alone")
                     .arg(outcome_.keyring_problem, QDir::toNativeSeparators(path_)));
    try {
        store_server_file(server_, path_, in_keyring);
    } catch (const std::exception& failure) {
        // Started before finish, so that the call is already counted when finish asks whether the
        // object may go.
        if (in_keyring)
            undo_keyring_write();
        outcome_.password_in_keyring = false;
        finish(StoreOutcome::Status::Failed, QString::fromUtf8(failure.what()));
        return;
    }
    finish(StoreOutcome::Status::Saved);
}

void ServerSave::undo_keyring_write()
{
    log_line(QStringLiteral("[WARNING] The server was not saved: the keyring's entry is put back as it was"));
    // The answer is only logged; the outcome does not change with it.
    call(previous_ ? keyring::Call::write(*previous_, this) : keyring::Call::remove(this), [](keyring::Call* undo) {
        if (undo->result() == keyring::Call::Result::Done)
            log_line(QStringLiteral("[DEBUG] The keyring's entry is back as it was"));
        else
            log_line(QStringLiteral("[WARNING] The keyring's entry could not be put back: ") + undo->error());
    });
}

void ServerSave::cancel()
{
    if (finished_)
        return;
    log_line(QStringLiteral("[DEBUG] The wait for the keyring was cancelled: the server is not saved"));
    finish(StoreOutcome::Status::Cancelled, QStringLiteral("the wait for the keyring was cancelled"));
}

void ServerSave::finish(StoreOutcome::Status status, const QString& error)
{
    // Set before the signal, so a slot that calls cancel() returns at once. A slot must not delete
    // the object outright, since this function still uses it after the signal.
    finished_ = true;
    wait_.stop();
    outcome_.status = status;
    outcome_.error = error;
    emit finished();
    delete_when_settled();
}

void ServerSave::delete_when_settled()
{
    // Reached from finish and after each answer, whichever comes last. deleteLater leaves the
    // callers on the stack a live object.
    if (finished_ && calls_out_ == 0)
        deleteLater();
}

}  // namespace config
