#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

// A guard against sudden death. SIGKILL, the kernel's OOM killer, abort(), a crash or a Qt fatal
// error end the program without any of its handlers, and the desktop would keep pointing at the dead
// tunnel until the next start. The guard is this program itself, started again in an internal mode
// (MODE_OPTION), in a session of its own and with nothing of the program's but a pipe and the
// standard output and error. It waits on that pipe, blocked: it costs no CPU time. When the program
// ends without having said that it cleaned up (stand_down), the guard runs the repair a start runs,
// from the marker, writes its log lines where the program's went, and ends; after a clean end it
// ends at once.
//
// A guard never fights a program: each guard holds the lock on guard.lock in the application
// directory for its whole life, and a starting program waits for that lock (await_previous) before it
// repairs or switches anything. A guard still repairing when the program is started again is thus
// done before the new program looks at the marker, which stays the one record of what is switched.
// The guard takes that lock itself (a lock of the program's would die with the program on Windows)
// and then gives the program its word; start() returns only then, so a program never switches
// anything while its guard could still be waiting for the lock behind the guard of an earlier run.
class DeathGuard : public QObject {
    Q_OBJECT

public:
    static constexpr char MODE_OPTION[] = "--death-guard";
    // How long a starting program waits for the guard of an earlier run to finish its repair.
    static constexpr int PREVIOUS_GUARD_WAIT_MS = 30000;
    // How long start() waits for the guard's word: its start on a busy machine, and its wait for an
    // earlier guard that await_previous gave up on. Past it the program goes on, and says so.
    static constexpr int GUARD_LOCK_WAIT_MS = 20000;
    enum class LockState { Taken, Busy, Unusable };

    // The guard's side: `argv` as the program received it, MODE_OPTION first. Returns the exit status.
    static int run(int argc, char* argv[]);

    // The program's side, before its repair at start: waits until no guard of an earlier run holds
    // the lock in `app_dir` (at most PREVIOUS_GUARD_WAIT_MS).
    static void await_previous(const QString& app_dir);

    explicit DeathGuard(QObject* parent = nullptr);
    // Without stand_down() first, the guard takes this for the program's death.
    ~DeathGuard() override;
    DeathGuard(const DeathGuard&) = delete;
    DeathGuard& operator=(const DeathGuard&) = delete;

    // Starts the guard of this process and waits until it holds the lock (at most
    // GUARD_LOCK_WAIT_MS): `program` is this program's file; `marker_path` and `socks_port` are what
    // the repair needs. Logs how it went; false when no guard runs.
    bool start(const QString& program, const QString& marker_path, int socks_port);
    // The program has cleaned up and ends now: the guard ends without doing anything. Only
    // async-signal-safe calls, so that it also serves on the ways out that skip the event loop.
    void stand_down();
    qint64 pid() const;

private:
    struct Native;  // the platform's handles of the guard and of our end of its pipe
    std::unique_ptr<Native> native_;

    // What became of the wait for the guard's word.
    enum class Word { Given, NotYet, GuardEnded };

    // After the guard's process is made: waits for its word, logs the start and watches the guard.
    bool settle(const QString& marker_path);
    // The guard ended before the program: one warning, and the program goes on without it.
    void report_lost();
    // The word came after start() had given up on it: the guard holds the lock from now on.
    void report_late_word();

    static QString lock_path(const QString& app_dir);
    // The warning of a guard without the lock, from either side: `program_pid` is the guarded program's.
    static void report_no_lock(const QString& program_pid, const QString& lock);

    // In the platform's source (death_guard_posix.cpp, death_guard_windows.cpp).
    // The program's side: waits up to `wait_ms` for the guard's word.
    Word await_word(int wait_ms);
    // Watches the guard from the event loop: its end (report_lost), a late word (report_late_word).
    void watch_guard();
    // Stops watching the guard that ended, and reaps it.
    void forget_lost_guard();
    // The guard's side. Its arguments after MODE_OPTION, decoded as the system encodes a command line.
    static QStringList guard_arguments(int argc, char* argv[]);
    // True when the program that started this guard passed it its handles (`handles`: what the
    // platform passed beyond the common arguments); otherwise says so on standard error.
    static bool has_program(const QStringList& handles);
    // The guard's word to the program: it holds the lock, or has said why it cannot.
    static void give_word(const QStringList& handles);
    // Waits for the program's end. True when it said it had cleaned up.
    static bool wait_for_program(const QStringList& handles);
    // Sets the guard process up to outlive a terminal and a log reader that go away.
    static void detach_from_terminal();
    // Takes the lock on `path`, waiting for it up to `wait_ms` (-1: as long as it takes); false when
    // it could not be had. `keep`: held until the process ends; otherwise released at once.
    static LockState take_lock(const QString& path, int wait_ms, bool keep);
};
