// With the password in the keyring (a real GNOME Keyring on the test's own session bus), no file
// holds it at rest: after a connect, a disconnect, SIGTERM and SIGKILL, every file under the test's
// HOME (the program's folder among them), XDG_CONFIG_HOME and XDG_RUNTIME_DIR is searched for its
// bytes. The tunnel is real (ss-local against ss-server on loopback), so a page through it proves
// that ss-local was given the password. ss-config.json exists only while ss-local starts; one that a
// run killed in that moment leaves is removed by its guard, or else by the next start.
#include "config/config.h"
#include "keyring_daemon.h"
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <csignal>

using namespace testsupport;

namespace {

const QRegularExpression GUARD_STARTED("^\\[DEBUG\\] Guard against sudden death started \\(PID ([0-9]+)\\)$");
const QRegularExpression CONNECTED("^\\[DEBUG\\] Connected successfully$");
const QRegularExpression UP("^\\[DEBUG\\] VPN will disconnect gracefully even if killed$");

QByteArray password()
{
    return qgetenv("VEXMORA_VPN_PASSWORD");
}

QString tunnel_config()
{
    return QDir::home().filePath(".vexmora-vpn/ss-config.json");
}

// Every regular file under the test's HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR that holds `secret`.
QStringList files_holding(const QByteArray& secret)
{
    QStringList found;
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
        QDirIterator files(qEnvironmentVariable(variable), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            if (read_all(path).contains(secret))
                found << path;
        }
    }
    return found;
}

// The program run offscreen with the server in the user's file and the password in the keyring;
// its output goes to a file in HOME (searched as well), where the guard writes too.
class Program {
public:
    Program(const QString& name, bool connect_at_start) : out_path_(QDir::home().filePath(name + ".out"))
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("VEXMORA_VPN_HOST");
        env.remove("VEXMORA_VPN_PASSWORD");
        env.insert("VEXMORA_VPN_CONNECT_AT_START", connect_at_start ? "true" : "false");
        process_.setProcessEnvironment(env);
        process_.setStandardOutputFile(out_path_);
        process_.setStandardErrorFile(QDir::home().filePath(name + ".err"));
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
    QString log() const { return QString::fromUtf8(read_all(out_path_)); }
    // The first line that matches, once there; empty when none comes in time or the program ends.
    QString wait_for_line(const QRegularExpression& pattern) const
    {
        const QDeadlineTimer deadline(WAIT_MS);
        do {
            for (const QString& line : log().split('\n'))
                if (pattern.match(line).hasMatch())
                    return line;
            QThread::msleep(20);
        } while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning);
        return QString();
    }
    qint64 guard_pid() const { return GUARD_STARTED.match(wait_for_line(GUARD_STARTED)).captured(1).toLongLong(); }
    // Sends the signal and waits for the end; the exit status, -1 for a death by the signal.
    int end(int signal_number)
    {
        ::kill(static_cast<pid_t>(process_.processId()), signal_number);
        if (!process_.waitForFinished(WAIT_MS))
            return -2;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

private:
    QString out_path_;
    QProcess process_;
};

}  // namespace

class TestPasswordAtRest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void connect_and_disconnect_leave_it_in_no_file();
    void sigterm_and_sigkill_leave_it_in_no_file();
    void a_start_killed_midway_leaves_it_to_the_guard();
    void the_next_start_removes_one_left_behind();

private:
    std::unique_ptr<KeyringDaemon> keyring_daemon;
    std::unique_ptr<TunnelServer> server;
    std::unique_ptr<PageServer> page;
};

void TestPasswordAtRest::initTestCase()
{
    QVERIFY(password().size() >= 16);
    keyring_daemon = std::make_unique<KeyringDaemon>();
    const QString keyring_error = keyring_daemon->start();
    QVERIFY2(keyring_error.isEmpty(), qPrintable(keyring_error));
    QVERIFY(set_keyring_entry(QString::fromUtf8(password())));
    server = std::make_unique<TunnelServer>();
    const QString server_error = server->start();
    QVERIFY2(server_error.isEmpty(), qPrintable(server_error));
    page = std::make_unique<PageServer>();
    const QString page_error = page->start();
    QVERIFY2(page_error.isEmpty(), qPrintable(page_error));
    QVERIFY(write_file(QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath("vexmora-vpn/deployment.conf"),
                       "host=127.0.0.1\nport=17943\nmethod=chacha20-ietf-poly1305\npassword_store=keyring\n"));
    QCOMPARE(files_holding(password()), QStringList());
}

// The manager itself, as the window drives it; a watchdog's rebuild is a disconnect and a connect.
void TestPasswordAtRest::connect_and_disconnect_leave_it_in_no_file()
{
    config::Server kept{"127.0.0.1", 17943, "chacha20-ietf-poly1305", QString::fromUtf8(password()), {}, {}};
    config::use_server(kept, config::ServerSource::UserFile, true);
    VPNManager manager;
    QVERIFY(!QFile::exists(manager.config_file));
    for (int round = 0; round < 2; ++round) {
        QVERIFY(manager.connect());
        QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));
        QCOMPARE(files_holding(password()), QStringList());
        QVERIFY(manager.disconnect());
        QCOMPARE(files_holding(password()), QStringList());
    }
}

void TestPasswordAtRest::sigterm_and_sigkill_leave_it_in_no_file()
{
    {
        Program program("sigterm", true);
        QVERIFY2(!program.wait_for_line(CONNECTED).isEmpty(), qPrintable(program.log()));
        QVERIFY(program.log().contains("Password read from the desktop's keyring"));
        QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));
        QCOMPARE(files_holding(password()), QStringList());
        QCOMPARE(program.end(SIGTERM), 0);
        QCOMPARE(files_holding(password()), QStringList());
    }
    Program program("sigkill", true);
    QVERIFY2(!program.wait_for_line(CONNECTED).isEmpty(), qPrintable(program.log()));
    const qint64 guard = program.guard_pid();
    QVERIFY(guard > 0);
    QCOMPARE(files_holding(password()), QStringList());
    QCOMPARE(program.end(SIGKILL), -1);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(guard), WAIT_MS);
    QVERIFY2(program.log().contains("ended without cleaning up: its guard puts the proxy setting back"),
             qPrintable(program.log()));
    QCOMPARE(files_holding(password()), QStringList());
}

// Killed while ss-local starts, the one moment ss-config.json exists: its guard removes it.
void TestPasswordAtRest::a_start_killed_midway_leaves_it_to_the_guard()
{
    Program program("midway", true);
    const qint64 guard = program.guard_pid();
    QVERIFY(guard > 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(tunnel_config()), WAIT_MS);
    QCOMPARE(program.end(SIGKILL), -1);
    QVERIFY2(!program.log().contains("Connected successfully"), "killed too late: the file was already gone");
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(guard), WAIT_MS);
    QVERIFY(!QFile::exists(tunnel_config()));
    QCOMPARE(files_holding(password()), QStringList());
}

// Killed together with its guard in that moment: the next start removes it before anything else.
void TestPasswordAtRest::the_next_start_removes_one_left_behind()
{
    QVERIFY(write_file(tunnel_config(), "{\n  \"password\": \"" + password() + "\"\n}"));
    Program program("next", false);
    QVERIFY2(!program.wait_for_line(UP).isEmpty(), qPrintable(program.log()));
    QVERIFY(program.log().contains("[DEBUG] Removed the ss-config.json a killed run left behind"));
    QCOMPARE(files_holding(password()), QStringList());
    QCOMPARE(program.end(SIGTERM), 0);
}

QTEST_GUILESS_MAIN(TestPasswordAtRest)
#include "test_password_at_rest.moc"
