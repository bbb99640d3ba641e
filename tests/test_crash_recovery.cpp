// A run killed while connected leaves the desktop's proxy pointing at a dead port; the next start
// switches it off again, but only while it still holds exactly what that run set.
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QRegularExpression>
#include <QtTest>

#include <csignal>

using namespace testsupport;

namespace {

const QStringList SWITCHED_ON{"'manual'", "'127.0.0.1'", "1080"};
const QStringList SWITCHED_OFF{"'none'", "''", "0"};
const QRegularExpression RECOVERY_WARNING(
    "^\\[WARNING\\] The last run ended with the system proxy still pointing at 127\\.0\\.0\\.1:1080; switched it off$");

// Connects in a separate program and kills it with SIGKILL, leaving the proxy switched on.
void connect_and_get_killed()
{
    QProcess holder;
    const QString report = start_tunnel_holder(holder);
    QVERIFY2(report.contains("TUNNEL_UP"), qPrintable(report));
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(port_free(1080), 5000);
}

QString marker_path()
{
    return QDir::home().filePath(".vexmora-vpn/system-proxy.marker");
}

}  // namespace

class TestCrashRecovery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void next_start_switches_a_stale_proxy_off();
    void the_program_recovers_before_its_window_appears();
    void a_setting_the_user_changed_is_left_alone();
    void no_marker_means_the_users_own_proxy_is_untouched();
    void a_clean_disconnect_leaves_no_marker();

private:
    std::unique_ptr<TunnelServer> server;
};

void TestCrashRecovery::initTestCase()
{
    QVERIFY2(qEnvironmentVariable("GSETTINGS_BACKEND") == "keyfile", "refusing to run outside the isolated store");
    server = std::make_unique<TunnelServer>();
    const QString error = server->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestCrashRecovery::init()
{
    gsettings({"reset-recursively", "org.gnome.system.proxy"});
    QFile::remove(marker_path());
}

void TestCrashRecovery::next_start_switches_a_stale_proxy_off()
{
    connect_and_get_killed();
    QCOMPARE(proxy_keys(), SWITCHED_ON);
    QVERIFY(QFile::exists(marker_path()));

    StdoutCapture log;
    VPNManager next_start;
    QCOMPARE(log.lines().filter(RECOVERY_WARNING).size(), 1);
    QCOMPARE(proxy_keys(), SWITCHED_OFF);
    QVERIFY(!QFile::exists(marker_path()));
}

void TestCrashRecovery::the_program_recovers_before_its_window_appears()
{
    connect_and_get_killed();
    QProcess program;
    program.start(qEnvironmentVariable("VEXMORA_BINARY"), QStringList());
    QVERIFY(program.waitForStarted());
    const QString out = read_output_until(program, "Signal handlers registered");
    QVERIFY2(out.contains("Signal handlers registered"), qPrintable(out));
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished());
    QCOMPARE(program.exitCode(), 0);
    const QStringList lines = out.split('\n');
    const int warning = lines.indexOf(RECOVERY_WARNING);
    QVERIFY2(warning >= 0, qPrintable(out));
    QVERIFY(warning < lines.indexOf(QRegularExpression("^\\[DEBUG\\] Loaded embedded icon.*")));
    QCOMPARE(proxy_keys(), SWITCHED_OFF);
}

void TestCrashRecovery::a_setting_the_user_changed_is_left_alone()
{
    connect_and_get_killed();
    gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});

    StdoutCapture log;
    VPNManager next_start;
    QVERIFY(log.lines().filter(RECOVERY_WARNING).isEmpty());
    QCOMPARE(proxy_keys(), (QStringList{"'auto'", "'127.0.0.1'", "1080"}));
    QVERIFY(!QFile::exists(marker_path()));
}

void TestCrashRecovery::no_marker_means_the_users_own_proxy_is_untouched()
{
    for (const auto& [schema, key, value] : {std::tuple{"org.gnome.system.proxy", "mode", "manual"},
                                             std::tuple{"org.gnome.system.proxy.socks", "host", "127.0.0.1"},
                                             std::tuple{"org.gnome.system.proxy.socks", "port", "1080"}})
        gsettings({"set", schema, key, value});
    StdoutCapture log;
    VPNManager start;
    QVERIFY(log.text().isEmpty());
    QCOMPARE(proxy_keys(), SWITCHED_ON);
}

void TestCrashRecovery::a_clean_disconnect_leaves_no_marker()
{
    VPNManager manager;
    QVERIFY(manager.connect());
    QFile marker(marker_path());
    QVERIFY(marker.open(QIODevice::ReadOnly));
    QCOMPARE(marker.readAll(), QByteArray("host=127.0.0.1\nmode=manual\nport=1080\n"));
    QCOMPARE(marker.permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    QVERIFY(manager.disconnect());
    QVERIFY(!QFile::exists(marker_path()));
}

QTEST_GUILESS_MAIN(TestCrashRecovery)
#include "test_crash_recovery.moc"
