// The guard against sudden death, seen from outside: the real program started offscreen in the
// test's own home, its guard found by the PID the log gives. What the guard inherits and where it
// runs, that a clean end and a later launch leave it nothing to do, that its loss is told once, that
// a restart waits for a guard still at its repair, and that run by hand it repairs nothing. Its
// repair after a kill is tested with real clicks on a connected program (tests/e2e/sudden_death.sh).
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
const QRegularExpression GUARD_LOST("^\\[WARNING\\] The guard against sudden death \\(PID [0-9]+\\) has ended: "
                                    "should the program be killed now, its proxy setting is put back only at its "
                                    "next start$");
const QString WAITING_LINE = "[DEBUG] Waiting for the guard of the last run to finish its repair...";
const QRegularExpression RECOVERY_WARNING("^\\[WARNING\\] The last run ended with the system proxy still pointing at "
                                          "127\\.0\\.0\\.1:1080; put back the proxy setting from before it$");
const QStringList SWITCHED_ON{"'manual'", "'127.0.0.1'", "1080"};
const QStringList SWITCHED_OFF{"'none'", "''", "0"};

QString app_dir()
{
    return QDir::home().filePath(".vexmora-vpn");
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
        process_.waitForStarted();
    }
    ~Program()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    const QString& out_path() const { return out_path_; }
    const QString& err_path() const { return err_path_; }
    qint64 pid() const { return process_.processId(); }
    QStringList lines() const { return read_text(out_path_).split('\n'); }

    // The first line that matches `pattern`, once there; empty when none comes within 15 s.
    QString wait_for_line(const QRegularExpression& pattern) const
    {
        QDeadlineTimer deadline(15000);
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
        if (!process_.waitForFinished(15000))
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
        fd_ = ::open(QFile::encodeName(app_dir() + "/guard.lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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

}  // namespace

class TestGuard : public QObject {
    Q_OBJECT

private slots:
    void init();
    void the_guard_keeps_only_its_pipe_and_output();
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
    // Standard input from nowhere, the program's output and error, its socket; then the lock it takes
    // itself. Never the instance lock or the single-instance socket.
    QTRY_COMPARE(descriptors(guard).size(), 5);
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
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(guard), 5000);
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
    QVERIFY(later.process().waitForFinished(20000));
    QCOMPARE(later.process().exitCode(), 0);
    QCOMPARE(later.lines().filter(QRegularExpression("^\\[(DEBUG|WARNING|ERROR)\\]")),
             QStringList{"[DEBUG] Vexmora VPN is already running: its window was brought forward"});
    QVERIFY(!process_gone(guard));
    QCOMPARE(first.end(SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(guard), 5000);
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
    QVERIFY(holder.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(port_free(1080), 5000);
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
    QVERIFY(guard.waitForFinished(15000));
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
