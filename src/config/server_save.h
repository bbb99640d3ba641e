#pragma once

#include "config/keyring.h"
#include "config/server.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace config {

// How a save ended.
struct StoreOutcome {
    enum class Status { Saved, Failed, Cancelled };
    Status status = Status::Failed;
    bool password_in_keyring = false;
    QString keyring_problem;  // why the keyring did not take the password (the file holds it then)
    QString error;            // Failed: why nothing was saved
};

// Saves the server from the set-up form: the password into the desktop's keyring when it takes it
// (else into the user's file, readable by the user alone), then the file (store_server_file). No
// wait runs inside it: each step goes on from the event loop, so that nothing else (a second save,
// a link from a later launch) runs in the middle of one. The keyring may first ask the user for its
// own password: its part waits up to the given time, after which, as after a refusal, the file
// holds the password.
//
// The keyring's entry is read before it is written, so that a file that then cannot be written
// undoes the keyring's write: the entry is put back as it was, or removed when there was none. A
// write that answers only after cancel() or after the wait is undone the same way. The save
// deletes itself once it has finished and no keyring call of it is still out.
class ServerSave : public QObject {
    Q_OBJECT

public:
    ServerSave(const Server& server, const QString& path, QObject* parent,
               int keyring_wait_ms = keyring::UNLOCK_WAIT_MS);

    // Starts the save; finished may come at once (a file that cannot be read).
    void begin();
    // The user stops waiting for the keyring: nothing is saved, and finished comes at once.
    void cancel();
    bool has_finished() const { return finished_; }
    const StoreOutcome& outcome() const { return outcome_; }

signals:
    void finished();

private:
    Server server_;
    QString path_;
    int keyring_wait_ms_;
    QTimer wait_;
    StoreOutcome outcome_;
    bool finished_ = false;
    int calls_out_ = 0;
    // What the keyring held before the write: a password, or nothing (nullopt).
    std::optional<QString> previous_;

    // Counts `started` as out until it has answered and `on_answer` has taken the answer.
    void call(keyring::Call* started, const std::function<void(keyring::Call*)>& on_answer);
    void previous_read(keyring::Call* read);
    void written(keyring::Call* write);
    void wait_over();
    // The keyring has the password (`in_keyring`), or the file takes it.
    void save_file(bool in_keyring);
    void undo_keyring_write();
    void finish(StoreOutcome::Status status, const QString& error = QString());
    void delete_when_settled();
};

}  // namespace config
