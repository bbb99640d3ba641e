// One program per user: the lock, where the local socket lives, the request a later launch sends,
// and lock files left behind by a program that was killed outright or by a power loss.
#include "app/single_instance.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <future>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::read_output_until;
using testsupport::WAIT_MS;
using testsupport::write_file;

namespace {

// How long a later launch waits for the running one to answer.
constexpr int ANSWER_MS = WAIT_MS;
// How long the client of a refused request waits for a reply that must not come: a check that
// nothing comes, so a fixed window. (The running side hangs up on a whole line it refuses, and
// waits on, saying nothing, for the end of one that has none.)
constexpr int NO_REPLY_MS = 10000;

// A later launch's request runs on a thread of its own: the running side answers from this
// thread's event loop, which QTRY_* keeps turning meanwhile.
std::future<bool> ask_in_background(const QString& app_dir)
{
    return std::async(std::launch::async, [app_dir] {
        SingleInstance later(app_dir);
        return later.ask_running_to_show(ANSWER_MS);
    });
}

QString deep_directory(const QTemporaryDir& root)
{
    const QString path = root.filePath(QString(40, 'd') + '/' + QString(40, 'e') + '/' + QString(40, 'f'));
    QDir().mkpath(path);
    return path;
}

// Sets XDG_RUNTIME_DIR (unsets it for an empty value) for as long as it lives.
class RuntimeDir {
public:
    explicit RuntimeDir(const QString& dir)
        : saved_(qgetenv("XDG_RUNTIME_DIR")), was_set_(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
    {
        if (dir.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
    }
    ~RuntimeDir()
    {
        if (was_set_)
            qputenv("XDG_RUNTIME_DIR", saved_);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

private:
    QByteArray saved_;
    bool was_set_;
};

// The kernel lock a running program holds on its lock file, taken here without anything listening.
class HeldFlock {
public:
    explicit HeldFlock(const QString& path)
        : fd_(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
    }
    ~HeldFlock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool lock() const { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

private:
    int fd_;
};

bool set_mode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

}  // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void socket_lives_in_a_private_place_data();
    void socket_lives_in_a_private_place();
    void later_launch_brings_the_running_one_forward_data();
    void later_launch_brings_the_running_one_forward();
    void requests_other_than_show_are_refused_data();
    void requests_other_than_show_are_refused();
    void nobody_listening_is_reported();
    void unusable_directory_is_reported();
    void lock_of_a_killed_program_does_not_block();
    void lock_of_a_running_program_holds();
    void lock_file_left_empty_or_garbled_does_not_block_data();
    void lock_file_left_empty_or_garbled_does_not_block();
    void program_starts_over_an_empty_lock_file();
};

void TestSingleInstance::socket_lives_in_a_private_place_data()
{
    QTest::addColumn<QString>("runtime_dir");  // XDG_RUNTIME_DIR: "private", "shared", "unset", ...
    QTest::addColumn<bool>("deep");            // an application directory too deep for a socket address
    QTest::addColumn<QString>("place");        // "runtime dir", "beside the lock" or "none"
    QTest::newRow("private runtime dir") << "private" << false << "runtime dir";
    QTest::newRow("private runtime dir, deep application directory") << "private" << true << "runtime dir";
    QTest::newRow("no runtime dir") << "unset" << false << "beside the lock";
    QTest::newRow("runtime dir that others may enter") << "open" << false << "beside the lock";
    QTest::newRow("runtime dir shared like /tmp") << "shared" << false << "beside the lock";
    QTest::newRow("relative runtime dir") << "relative" << false << "beside the lock";
    // Never a shared temporary directory: no socket at all.
    QTest::newRow("no runtime dir, deep application directory") << "unset" << true << "none";
}

void TestSingleInstance::socket_lives_in_a_private_place()
{
    QFETCH(QString, runtime_dir);
    QFETCH(bool, deep);
    QFETCH(QString, place);
    QTemporaryDir root;
    const QString app_dir = deep ? deep_directory(root) : root.filePath("app");
    QVERIFY(QDir().mkpath(app_dir));
    QString runtime = root.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    if (runtime_dir == "private")
        QVERIFY(set_mode(runtime, 0700));
    else if (runtime_dir == "open")
        QVERIFY(set_mode(runtime, 0755));
    else if (runtime_dir == "shared")
        QVERIFY(set_mode(runtime, 01777));
    else if (runtime_dir == "relative")
        runtime = "runtime";
    else
        runtime.clear();
    const RuntimeDir environment(runtime);

    const QString name = SingleInstance::socket_name(app_dir);
    if (place == "none") {
        QCOMPARE(name, QString());
        return;
    }
    QVERIFY2(QFile::encodeName(name).size() < 100, qPrintable(name));
    if (place == "beside the lock") {
        QCOMPARE(name, QDir(app_dir).filePath("instance.socket"));
        return;
    }
    QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(runtime) + "/vexmora-vpn-[0-9a-f]{24}$")
                 .match(name)
                 .hasMatch(),
             qPrintable(name));
    // Another directory (another home) gets a name of its own; the same one always the same.
    QVERIFY(SingleInstance::socket_name(root.filePath("other")) != name);
    QCOMPARE(SingleInstance::socket_name(app_dir), name);
}

void TestSingleInstance::later_launch_brings_the_running_one_forward_data()
{
    QTest::addColumn<bool>("deep");
    QTest::newRow("short directory") << false;
    QTest::newRow("deep directory") << true;
}

void TestSingleInstance::later_launch_brings_the_running_one_forward()
{
    QFETCH(bool, deep);
    QTemporaryDir root;
    const QString app_dir = deep ? deep_directory(root) : root.path();
    SingleInstance running(app_dir);
    QCOMPARE(running.claim(), SingleInstance::Claim::Acquired);
    QSignalSpy shown(&running, &SingleInstance::show_requested);
    running.deliver_requests();

    SingleInstance later(app_dir);
    QCOMPARE(later.claim(), SingleInstance::Claim::HeldByAnother);
    std::future<bool> answered = ask_in_background(app_dir);
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, ANSWER_MS);
    QTRY_VERIFY_WITH_TIMEOUT(answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready, WAIT_MS);
    QVERIFY(answered.get());

    // The running program keeps answering: a third launch is served too.
    std::future<bool> again = ask_in_background(app_dir);
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 2, ANSWER_MS);
    QTRY_VERIFY_WITH_TIMEOUT(again.wait_for(std::chrono::seconds(0)) == std::future_status::ready, WAIT_MS);
    QVERIFY(again.get());
}

void TestSingleInstance::requests_other_than_show_are_refused_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("another line") << QByteArray("quit\n");
    QTest::newRow("show with more after it") << QByteArray("show now\n");
    QTest::newRow("a long line without its end") << QByteArray(200, 's');
}

void TestSingleInstance::requests_other_than_show_are_refused()
{
    QFETCH(QByteArray, request);
    QTemporaryDir root;
    SingleInstance running(root.path());
    QCOMPARE(running.claim(), SingleInstance::Claim::Acquired);
    QSignalSpy shown(&running, &SingleInstance::show_requested);
    running.deliver_requests();

    auto reply = std::async(std::launch::async, [&] {
        QLocalSocket client;
        client.connectToServer(SingleInstance::socket_name(root.path()));
        if (!client.waitForConnected(ANSWER_MS))
            return QByteArray("not connected");
        client.write(request);
        client.waitForBytesWritten(ANSWER_MS);
        // The running side hangs up; whatever it sent before that is the reply.
        while (client.state() == QLocalSocket::ConnectedState && client.waitForReadyRead(NO_REPLY_MS)) {
        }
        return client.readAll();
    });
    QTRY_VERIFY_WITH_TIMEOUT(reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready, ANSWER_MS);
    QCOMPARE(reply.get(), QByteArray());
    QCOMPARE(shown.count(), 0);
}

void TestSingleInstance::nobody_listening_is_reported()
{
    // The lock is held, but by something that never listens: the request gives up at its deadline.
    QTemporaryDir root;
    const HeldFlock held(QDir(root.path()).filePath("instance.lock"));
    QVERIFY(held.lock());
    SingleInstance later(root.path());
    QCOMPARE(later.claim(), SingleInstance::Claim::HeldByAnother);
    QVERIFY(!later.ask_running_to_show(300));
}

void TestSingleInstance::unusable_directory_is_reported()
{
    QTemporaryDir root;
    const QString not_a_directory = root.filePath("file");
    QVERIFY(write_file(not_a_directory, QByteArray()));
    SingleInstance instance(not_a_directory);
    QCOMPARE(instance.claim(), SingleInstance::Claim::Unavailable);
}

namespace {

// The real program in a home directory of its own, started and up (its signal handlers in place).
struct RunningProgram {
    QProcess process;
    QString app_dir;

    explicit RunningProgram(const QString& home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(home);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(qEnvironmentVariable("VEXMORA_BINARY"), QStringList());
        app_dir = QDir(home).filePath(".vexmora-vpn");
    }

    ~RunningProgram()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(WAIT_MS);
        }
    }

    bool wait_until_up()
    {
        const QString up = "[DEBUG] VPN will disconnect gracefully even if killed";
        return process.waitForStarted(WAIT_MS) && read_output_until(process, up).contains(up);
    }
};

}  // namespace

void TestSingleInstance::lock_of_a_killed_program_does_not_block()
{
    QTemporaryDir home;
    RunningProgram program(home.path());
    QVERIFY(program.wait_until_up());
    ::kill(static_cast<pid_t>(program.process.processId()), SIGKILL);
    QVERIFY(program.process.waitForFinished(WAIT_MS));
    // A killed program cleans nothing up: its lock file and its socket stay where they were.
    QVERIFY(QFile::exists(QDir(program.app_dir).filePath("instance.lock")));
    QVERIFY(QFile::exists(SingleInstance::socket_name(program.app_dir)));

    SingleInstance next(program.app_dir);
    QCOMPARE(next.claim(), SingleInstance::Claim::Acquired);
    QSignalSpy shown(&next, &SingleInstance::show_requested);
    next.deliver_requests();
    std::future<bool> answered = ask_in_background(program.app_dir);
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, ANSWER_MS);
    QTRY_VERIFY_WITH_TIMEOUT(answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready, WAIT_MS);
    QVERIFY(answered.get());
}

void TestSingleInstance::lock_of_a_running_program_holds()
{
    QTemporaryDir home;
    RunningProgram program(home.path());
    QVERIFY(program.wait_until_up());

    // A program that has run for days holds its lock all the same.
    QFile lock_file(QDir(program.app_dir).filePath("instance.lock"));
    QVERIFY(lock_file.open(QIODevice::ReadWrite));
    QVERIFY(lock_file.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime));
    lock_file.close();

    SingleInstance later(program.app_dir);
    QCOMPARE(later.claim(), SingleInstance::Claim::HeldByAnother);
    QVERIFY(later.ask_running_to_show(ANSWER_MS));
    QCOMPARE(program.process.state(), QProcess::Running);

    program.process.terminate();
    QVERIFY(program.process.waitForFinished(WAIT_MS));
    QCOMPARE(program.process.exitCode(), 0);
    // A program that ended normally leaves no lock behind.
    QVERIFY(!QFile::exists(QDir(program.app_dir).filePath("instance.lock")));
}

void TestSingleInstance::lock_file_left_empty_or_garbled_does_not_block_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("empty (power loss before the write)") << QByteArray();
    QTest::newRow("garbled") << QByteArray("\0\xff\x13 not a pid", 13);
    QTest::newRow("the PID of a live process") << QByteArray::number(qint64(::getppid())) + "\n";
}

void TestSingleInstance::lock_file_left_empty_or_garbled_does_not_block()
{
    QFETCH(QByteArray, contents);
    QTemporaryDir root;
    QVERIFY(write_file(QDir(root.path()).filePath("instance.lock"), contents));
    SingleInstance first(root.path());
    QCOMPARE(first.claim(), SingleInstance::Claim::Acquired);
    // And it is a real lock: a second claim in the same directory is refused while it is held.
    SingleInstance second(root.path());
    QCOMPARE(second.claim(), SingleInstance::Claim::HeldByAnother);
}

void TestSingleInstance::program_starts_over_an_empty_lock_file()
{
    QTemporaryDir home;
    QVERIFY(write_file(home.filePath(".vexmora-vpn/instance.lock"), QByteArray()));
    RunningProgram program(home.path());
    // Up as the one program, not a later launch looking for a running one.
    QVERIFY2(program.wait_until_up(), "the program did not start over an empty lock file");
    QCOMPARE(program.process.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
