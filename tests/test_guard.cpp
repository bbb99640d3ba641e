// The guard against sudden death, seen from outside: the real program started offscreen in the
// test's own home, its guard found by the PID the log gives. What the guard inherits and where it
// runs, that it holds its lock from the moment the program goes on until its repair is done, what
// a lock it cannot have or cannot have in time comes to, that a clean end and a later launch leave
// it nothing to do, that its loss is told once, that a restart waits for a guard still at its
// repair, and that run by hand it repairs nothing. Its repair after a kill is tested with real
// clicks on a connected program (tests/e2e/sudden_death.sh), and a restart at once after a kill in
// tests/e2e/sudden_death_restart.sh.
#include "guard/death_guard.h"
#include "test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const QRegularExpression GUARD_STARTED("^\\[DEBUG\\] Guard against sudden death started \\(PID ([0-9]+)\\)$");
// What only a guard that found its program dead writes.
const QRegularExpression GUARD_REPAIR("ended without cleaning up");
const QRegularExpression NOTHING_TO_REPAIR("^\\[DEBUG\\] Vexmora VPN \\(PID [0-9]+\\) ended without cleaning up; it "
                                           "left no proxy setting to put back$");
const QRegularExpression LATE_WORD("^\\[DEBUG\\] The guard against sudden death \\(PID [0-9]+\\) holds its lock now$");
const QRegularExpression GUARD_LOST("^\\[WARNING\\] The guard against sudden death \\(PID [0-9]+\\) has ended: "
                                    "should the program be killed now, its proxy setting is put back only at its "
                                    "next start$");
const QString WAITING_LINE = "[DEBUG] Waiting for the guard of the last run to finish its repair...";
const QString GAVE_UP_LINE =
    QStringLiteral("[WARNING] The guard of the last run has not finished within %1 s; going on")
        .arg(DeathGuard::PREVIOUS_GUARD_WAIT_MS / 1000);
// A start is two process starts now (the program's and its guard's), each slow under the sanitizers
// on a busy machine.
constexpr int START_WAIT_MS = 30000;
const QRegularExpression RECOVERY_WARNING("^\\[WARNING\\] The last run ended with the system proxy still pointing at "
                                          "127\\.0\\.0\\.1:1080; put back the proxy setting from before it$");
const QStringList SWITCHED_ON{"'manual'", "'127.0.0.1'", "1080"};
const QStringList SWITCHED_OFF{"'none'", "''", "0"};

QString app_dir()
{
    return QDir::home().filePath(".vexmora-vpn");
}

QString lock_path()
{
    return app_dir() + "/guard.lock";
}

// The warning of a guard without its lock, for the program with PID `program`.
QRegularExpression no_lock_warning(qint64 program)
{
    return QRegularExpression(QStringLiteral("^\\[WARNING\\] The guard of Vexmora VPN \\(PID %1\\) cannot lock %2; a "
                                             "restart may repair beside it$")
                                  .arg(program)
                                  .arg(QRegularExpression::escape(lock_path())));
}

QString read_text(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The program run offscreen, its standard output and error in files as a terminal's would be: the
// guard writes there too, also after the program has ended.
class Program {
public:
    explicit Program(const QString& name)
        : out_path_(QDir::home().filePath(name + ".out")), err_path_(QDir::home().filePath(name + ".err"))
    {
        process_.setStandardOutputFile(out_path_);
        process_.setStandardErrorFile(err_path_);
        process_.start(qEnvironmentVariable("VEXMORA_BINARY"), QStringList());
        process_.waitForStarted(WAIT_MS);
    }
    ~Program()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(WAIT_MS);
        }
    }

    const QString& out_path() const { return out_path_; }
    const QString& err_path() const { return err_path_; }
    qint64 pid() const { return process_.processId(); }
    QStringList lines() const { return read_text(out_path_).split('\n'); }

    // The first line that matches `pattern`, once there; empty when none comes within `wait_ms`.
    QString wait_for_line(const QRegularExpression& pattern, int wait_ms = START_WAIT_MS) const
    {
        QDeadlineTimer deadline(wait_ms);
        do {
            for (const QString& line : lines())
                if (pattern.match(line).hasMatch())
                    return line;
            QThread::msleep(20);
        } while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning);
        return QString();
    }

    qint64 guard_pid() const { return GUARD_STARTED.match(wait_for_line(GUARD_STARTED)).captured(1).toLongLong(); }

    // Sends `signal_number` and waits for the end; the exit status, or -1 when it did not end on its own.
    int end(int signal_number)
    {
        // A signal before the handlers are in place ends the program the default way: wait for them.
        if (wait_for_line(QRegularExpression(QStringLiteral("^\\[DEBUG\\] Signal handlers registered"))).isEmpty())
            return -1;
        ::kill(static_cast<pid_t>(pid()), signal_number);
        if (!process_.waitForFinished(WAIT_MS))
            return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    QProcess& process() { return process_; }

private:
    QString out_path_;
    QString err_path_;
    QProcess process_;
};

// Where each open descriptor of `pid` leads, by number.
QMap<int, QString> descriptors(qint64 pid)
{
    QMap<int, QString> open;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& entry : fds.entryList(QDir::Files | QDir::System)) {
        char target[4096];
        const ssize_t size = ::readlink(QFile::encodeName(fds.filePath(entry)).constData(), target, sizeof target);
        open[entry.toInt()] = QFile::decodeName(QByteArray(target, static_cast<int>(qMax<ssize_t>(size, 0))));
    }
    return open;
}

// The session a process runs in (the sixth field of /proc/PID/stat).
qint64 session_of(qint64 pid)
{
    const QString stat = read_text(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(3).toLongLong();
}

// The lock a running guard holds on guard.lock, taken here: a guard of a killed run still at its repair.
class HeldGuardLock {
public:
    HeldGuardLock()
    {
        QDir().mkpath(app_dir());
        fd_ = ::open(QFile::encodeName(lock_path()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    ~HeldGuardLock() { release(); }
    bool lock() const { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Whether guard.lock could be had now; it is let go of at once.
bool guard_lock_free()
{
    return HeldGuardLock().lock();
}

// A process that gets no CPU time while this lives, as on a busy machine.
class Frozen {
public:
    explicit Frozen(qint64 pid) : pid_(static_cast<pid_t>(pid)) { ::kill(pid_, SIGSTOP); }
    ~Frozen() { thaw(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    void thaw()
    {
        if (pid_ > 0)
            ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

private:
    pid_t pid_;
};

}  // namespace

class TestGuard : public QObject {
    Q_OBJECT

private slots:
    void init();
    void the_guard_keeps_only_its_pipe_and_output();
    void the_lock_is_the_guards_from_the_start_to_its_repair();
    void a_lock_file_that_cannot_be_used_data();
    void a_lock_file_that_cannot_be_used();
    void a_guard_kept_from_its_lock_is_reported_not_lost();
    void a_clean_end_leaves_the_guard_nothing_to_do_data();
    void a_clean_end_leaves_the_guard_nothing_to_do();
    void a_later_launch_starts_no_guard();
    void a_guard_that_dies_is_told_once();
    void a_restart_waits_for_the_guard_at_its_repair();
    void run_by_hand_it_repairs_nothing_data();
    void run_by_hand_it_repairs_nothing();
};

void TestGuard::init()
{
    gsettings({"reset-recursively", "org.gnome.system.proxy"});
    QFile::remove(app_dir() + "/system-proxy.marker");
    // What a failed test may have put in the lock's place. A lock file itself stays: a guard of an
    // earlier test may still hold it.
    const QFileInfo lock(lock_path());
    if (lock.isSymLink())
        QFile::remove(lock_path());
    else if (lock.isDir())
        QDir().rmdir(lock_path());
}

void TestGuard::the_guard_keeps_only_its_pipe_and_output()
{
    const QByteArray password = qgetenv("VEXMORA_VPN_PASSWORD");
    QVERIFY(password.size() > 8);
    Program program("program");
    const qint64 guard = program.guard_pid();
    QVERIFY2(guard > 0, qPrintable(read_text(program.out_path())));
    // Its own session: a hang-up of the terminal or a kill of the program's process group passes it by.
    QCOMPARE(session_of(guard), guard);
    QVERIFY(session_of(program.pid()) != guard);
    // Standard input from nowhere, the program's output and error, its socket, and the lock it held
    // before the program went on. Never the instance lock or the single-instance socket.
    QCOMPARE(descriptors(guard).size(), 5);
    const QMap<int, QString> open = descriptors(guard);
    QCOMPARE(open.value(0), QString("/dev/null"));
    QCOMPARE(open.value(1), QFileInfo(program.out_path()).canonicalFilePath());
    QCOMPARE(open.value(2), QFileInfo(program.err_path()).canonicalFilePath());
    QVERIFY2(open.value(3).startsWith("socket:"), qPrintable(open.value(3)));
    QCOMPARE(open.value(4), QFileInfo(app_dir() + "/guard.lock").canonicalFilePath());
    QFile environment(QStringLiteral("/proc/%1/environ").arg(guard));
    QVERIFY(environment.open(QIODevice::ReadOnly));
    QVERIFY(!environment.readAll().contains(password));
    QCOMPARE(program.end(SIGTERM), 0);
}

void TestGuard::the_lock_is_the_guards_from_the_start_to_its_repair()
{
    Program program("program");
    const qint64 guard = program.guard_pid();
    QVERIFY(guard > 0);
    // The program has gone on: a copy started now would wait for this guard.
    QVERIFY(!guard_lock_free());
    // The lock is the guard's own, not the program's: it outlives the program until the repair is done.
    Frozen busy(guard);
    program.process().kill();
    QVERIFY(program.process().waitForFinished(START_WAIT_MS));
    QVERIFY(!guard_lock_free());
    busy.thaw();
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(guard), START_WAIT_MS);
    QVERIFY(guard_lock_free());
    QCOMPARE(program.lines().filter(NOTHING_TO_REPAIR).size(), 1);
}

void TestGuard::a_lock_file_that_cannot_be_used_data()
{
    QTest::addColumn<QString>("link_target");  // empty: a folder takes the file's place
    QTest::newRow("a folder in its place") << QString();
    QTest::newRow("a link in its place") << QDir::home().filePath("elsewhere.lock");
}

void TestGuard::a_lock_file_that_cannot_be_used()
{
    QFETCH(QString, link_target);
    // The file goes only once no guard of an earlier test holds it.
    QTRY_VERIFY_WITH_TIMEOUT(guard_lock_free(), START_WAIT_MS);
    QVERIFY(QFile::remove(lock_path()));
    QVERIFY(link_target.isEmpty() ? QDir().mkdir(lock_path()) : QFile::link(link_target, lock_path()));
    Program program("program");
    const qint64 guard = program.guard_pid();
    QVERIFY(guard > 0);
    // The guard says so itself and gives its word all the same: the program did not wait out the
    // bound and say it again.
    QCOMPARE(program.lines().filter(no_lock_warning(program.pid())).size(), 1);
    QVERIFY(!QFile::exists(link_target));
    // Without the lock it still guards.
    program.process().kill();
    QVERIFY(program.process().waitForFinished(START_WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(guard), START_WAIT_MS);
    QCOMPARE(program.lines().filter(NOTHING_TO_REPAIR).size(), 1);
}

void TestGuard::a_guard_kept_from_its_lock_is_reported_not_lost()
{
    // A guard of the last run that never lets go: the program gives up on it, then on its own
    // guard's word, which waits behind it.
    HeldGuardLock earlier;
    QVERIFY(earlier.lock());
    Program program("program");
    const QRegularExpression no_lock = no_lock_warning(program.pid());
    const int both_waits_ms = DeathGuard::PREVIOUS_GUARD_WAIT_MS + DeathGuard::GUARD_LOCK_WAIT_MS;
    QVERIFY2(!program.wait_for_line(no_lock, both_waits_ms + START_WAIT_MS).isEmpty(),
             qPrintable(read_text(program.out_path())));
    const QStringList lines = program.lines();
    QVERIFY(lines.indexOf(GAVE_UP_LINE) >= 0);
    QVERIFY(lines.indexOf(GAVE_UP_LINE) < lines.indexOf(GUARD_STARTED));
    QVERIFY(lines.indexOf(GUARD_STARTED) < lines.indexOf(no_lock));
    const qint64 guard = program.guard_pid();

    // Once the earlier guard is gone this one holds the lock, and its late word is no sign of its end.
    earlier.release();
    QVERIFY(!program.wait_for_line(LATE_WORD).isEmpty());
    QVERIFY(!guard_lock_free());
    QCOMPARE(program.end(SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(guard), START_WAIT_MS);
    QVERIFY(program.lines().filter(GUARD_LOST).isEmpty());
    QVERIFY(program.lines().filter(GUARD_REPAIR).isEmpty());
    QCOMPARE(program.lines().filter(no_lock).size(), 1);
}

void TestGuard::a_clean_end_leaves_the_guard_nothing_to_do_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP (the terminal closed)") << int(SIGHUP);
}

void TestGuard::a_clean_end_leaves_the_guard_nothing_to_do()
{
    QFETCH(int, signal_number);
    Program program("program");
    const qint64 guard = program.guard_pid();
    QVERIFY(guard > 0);
    QVERIFY(program.wait_for_line(QRegularExpression("^\\[DEBUG\\] VPN will disconnect gracefully")).size() > 0);
    QCOMPARE(program.end(signal_number), 0);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(guard), WAIT_MS);
    QVERIFY2(program.lines().filter(GUARD_REPAIR).isEmpty(), qPrintable(read_text(program.out_path())));
    QVERIFY(program.lines().contains(QString("[DEBUG] Received signal %1, cleaning up...").arg(signal_number)));
}

void TestGuard::a_later_launch_starts_no_guard()
{
    Program first("first");
    const qint64 guard = first.guard_pid();
    QVERIFY(guard > 0);
    QVERIFY(first.wait_for_line(QRegularExpression("^\\[DEBUG\\] VPN will disconnect gracefully")).size() > 0);
    Program later("later");
    QVERIFY(later.process().waitForFinished(WAIT_MS));
    QCOMPARE(later.process().exitCode(), 0);
    QCOMPARE(later.lines().filter(QRegularExpression("^\\[(DEBUG|WARNING|ERROR)\\]")),
             QStringList{"[DEBUG] Vexmora VPN is already running: its window was brought forward"});
    QVERIFY(!process_gone(guard));
    QCOMPARE(first.end(SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(guard), WAIT_MS);
    QVERIFY(first.lines().filter(GUARD_REPAIR).isEmpty());
    QVERIFY(later.lines().filter(GUARD_REPAIR).isEmpty());
}

void TestGuard::a_guard_that_dies_is_told_once()
{
    Program program("program");
    const qint64 guard = program.guard_pid();
    QVERIFY(guard > 0);
    ::kill(static_cast<pid_t>(guard), SIGKILL);
    QVERIFY(!program.wait_for_line(GUARD_LOST).isEmpty());
    // The program goes on without it, and ends as always.
    QCOMPARE(program.end(SIGTERM), 0);
    const QStringList lines = program.lines();
    QCOMPARE(lines.filter(GUARD_LOST).size(), 1);
    QVERIFY(lines.indexOf(GUARD_LOST) < lines.indexOf("[DEBUG] Received signal 15, cleaning up..."));
    QVERIFY(process_gone(guard));
}

void TestGuard::a_restart_waits_for_the_guard_at_its_repair()
{
    // A killed run left the proxy switched on, and its guard has not finished yet.
    QProcess holder;
    QVERIFY(start_tunnel_holder(holder).contains("TUNNEL_UP"));
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(port_free(1080), WAIT_MS);
    QCOMPARE(proxy_keys(), SWITCHED_ON);
    HeldGuardLock old_guard;
    QVERIFY(old_guard.lock());

    Program restarted("restarted");
    QCOMPARE(restarted.wait_for_line(QRegularExpression("^\\[DEBUG\\] Waiting for the guard")), WAITING_LINE);
    // While the old guard holds its lock the new program leaves the proxy and the marker alone.
    QCOMPARE(proxy_keys(), SWITCHED_ON);
    QVERIFY(QFile::exists(app_dir() + "/system-proxy.marker"));
    QVERIFY(restarted.lines().filter(RECOVERY_WARNING).isEmpty());

    old_guard.release();
    const qint64 guard = restarted.guard_pid();
    QVERIFY(guard > 0);
    QCOMPARE(proxy_keys(), SWITCHED_OFF);
    const QStringList lines = restarted.lines();
    QVERIFY(lines.indexOf(WAITING_LINE) < lines.indexOf(RECOVERY_WARNING));
    QVERIFY(lines.indexOf(RECOVERY_WARNING) < lines.indexOf(GUARD_STARTED));
    QCOMPARE(restarted.end(SIGTERM), 0);
}

void TestGuard::run_by_hand_it_repairs_nothing_data()
{
    QTest::addColumn<QStringList>("arguments");  // after the internal mode's option
    QTest::addColumn<int>("status");
    const QString marker = app_dir() + "/system-proxy.marker";
    QTest::newRow("nothing more") << QStringList{} << 2;
    QTest::newRow("a port that is no number") << QStringList{"1", "socks", marker} << 2;
    QTest::newRow("a marker path that is relative") << QStringList{"1", "1080", "system-proxy.marker"} << 2;
    // Everything it needs but the program's socket: nobody is there to guard.
    QTest::newRow("not started by the program") << QStringList{"1", "1080", marker} << 0;
}

void TestGuard::run_by_hand_it_repairs_nothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    const QByteArray marker = "host=127.0.0.1\nmode=manual\nport=1080\n";
    QVERIFY(write_file(app_dir() + "/system-proxy.marker", marker));
    QProcess guard;
    guard.start(qEnvironmentVariable("VEXMORA_BINARY"), QStringList{"--death-guard"} + arguments);
    QVERIFY(guard.waitForFinished(WAIT_MS));
    QCOMPARE(guard.exitCode(), status);
    QVERIFY(guard.readAllStandardOutput().isEmpty());
    const QString error = QString::fromUtf8(guard.readAllStandardError());
    QCOMPARE(error.count('\n'), 1);
    QVERIFY2(error.contains("--death-guard"), qPrintable(error));
    QFile left(app_dir() + "/system-proxy.marker");
    QVERIFY(left.open(QIODevice::ReadOnly));
    QCOMPARE(left.readAll(), marker);
}

QTEST_GUILESS_MAIN(TestGuard)
#include "test_guard.moc"
