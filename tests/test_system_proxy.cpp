// The GNOME proxy switch against the real gsettings and schemas, in the test's own settings store
// (GSETTINGS_BACKEND=keyfile under a temporary XDG_CONFIG_HOME, set up for every test by ctest).
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;

namespace {

void set_proxy_keys(const QString& mode, const QString& host, const QString& port)
{
    gsettings({"set", "org.gnome.system.proxy", "mode", mode});
    gsettings({"set", "org.gnome.system.proxy.socks", "host", host});
    gsettings({"set", "org.gnome.system.proxy.socks", "port", port});
}

const QStringList SWITCHED_ON{"'manual'", "'127.0.0.1'", "1080"};
const QStringList SWITCHED_OFF{"'none'", "''", "0"};

}  // namespace

class TestSystemProxy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { set_proxy_keys("none", "''", "0"); }
    void connect_points_the_desktop_at_the_tunnel();
    void switch_off_is_verified();
    void mode_held_away_from_none_is_reported();
    void failing_required_step_stops_the_sequence();
    void missing_gsettings_leaves_the_tunnel_up();
    void planted_gsettings_in_the_working_directory_never_runs();
};

void TestSystemProxy::initTestCase()
{
    QVERIFY2(qEnvironmentVariable("GSETTINGS_BACKEND") == "keyfile" &&
                 qEnvironmentVariable("XDG_CONFIG_HOME").startsWith(QDir::tempPath()),
             "refusing to run outside the isolated settings store");
    QVERIFY2(QFile::exists("/usr/bin/gsettings"), "gsettings is missing (scripts/install-deps installs it)");
    QCOMPARE(proxy_keys()[0], QString("'none'"));
}

void TestSystemProxy::connect_points_the_desktop_at_the_tunnel()
{
    TunnelServer server;
    const QString error = server.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    VPNManager manager;
    QVERIFY(manager.connect());
    QCOMPARE(proxy_keys(), SWITCHED_ON);
    QVERIFY(manager.disconnect());
    QCOMPARE(proxy_keys(), SWITCHED_OFF);
}

void TestSystemProxy::switch_off_is_verified()
{
    set_proxy_keys("manual", "127.0.0.1", "1080");
    VPNManager manager;
    StdoutCapture log;
    QVERIFY(manager.disconnect());
    QVERIFY(log.lines().contains("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
    QCOMPARE(proxy_keys(), SWITCHED_OFF);
}

void TestSystemProxy::mode_held_away_from_none_is_reported()
{
    set_proxy_keys("manual", "127.0.0.1", "1080");
    PathOverride path(fake_bin("gsettings-ignores-mode-none"));
    VPNManager manager;
    StdoutCapture log;
    QVERIFY(manager.disconnect());
    QCOMPARE(log.lines().mid(1, 3),
             (QStringList{"[DEBUG] Disabling Linux system proxy...",
                          "[WARNING] Proxy mode is 'manual', expected 'none'", "[DEBUG] System proxy disabled"}));
}

void TestSystemProxy::failing_required_step_stops_the_sequence()
{
    set_proxy_keys("manual", "127.0.0.1", "1080");
    PathOverride path(fake_bin("gsettings-fails-mode"));
    VPNManager manager;
    StdoutCapture log;
    QVERIFY(manager.disconnect());
    const QStringList lines = log.lines();
    const int error = lines.indexOf(QRegularExpression("^\\[ERROR\\] Linux proxy error: .+"));
    QVERIFY2(error > 0, qPrintable(log.text()));
    QCOMPARE(lines[error + 1], QString("[DEBUG] System proxy disabled"));
    // Host and port were never reached.
    QCOMPARE(proxy_keys(), SWITCHED_ON);
}

void TestSystemProxy::missing_gsettings_leaves_the_tunnel_up()
{
    TunnelServer server;
    const QString error = server.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QTemporaryDir bin;
    QVERIFY(QFile::link(QStandardPaths::findExecutable("ss-local"), bin.filePath("ss-local")));
    PathOverride path(bin.path(), PathOverride::Replace);
    VPNManager manager;
    StdoutCapture log;
    QVERIFY(manager.connect());
    QVERIFY(manager.is_connected());
    QVERIFY(manager.disconnect());
    const QStringList lines = log.lines();
    const QStringList errors = lines.filter(QRegularExpression("^\\[ERROR\\] Linux proxy error: .+"));
    QCOMPARE(errors.size(), 2);
    QCOMPARE(lines[lines.indexOf(errors[1]) + 1], QString("[DEBUG] System proxy disabled"));
    QCOMPARE(proxy_keys(), SWITCHED_OFF);  // never touched
}

void TestSystemProxy::planted_gsettings_in_the_working_directory_never_runs()
{
    TunnelServer server;
    const QString error = server.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // The only gsettings to be found is one planted in the working directory, reachable through an
    // empty and a relative PATH entry; the real ss-local is in an absolute one.
    QTemporaryDir bin;
    QVERIFY(QFile::link(QStandardPaths::findExecutable("ss-local"), bin.filePath("ss-local")));
    QTemporaryDir cwd;
    const QByteArray planted = "#!/bin/sh\ntouch \"$HOME/planted-gsettings-ran\"\n";
    for (const QString& path : {cwd.filePath("gsettings"), cwd.filePath("bin/gsettings")})
        QVERIFY(write_file(path, planted) && QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner));
    const QString saved_dir = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    PathOverride path("bin::" + bin.path(), PathOverride::Replace);

    VPNManager manager;
    StdoutCapture log;
    const bool connected = manager.connect();
    manager.disconnect();
    QDir::setCurrent(saved_dir);
    QVERIFY(connected);
    QVERIFY2(!log.lines().filter(QRegularExpression("^\\[ERROR\\] Linux proxy error: .*not found")).isEmpty(),
             qPrintable(log.text()));
    QVERIFY(!QFile::exists(QDir::home().filePath("planted-gsettings-ran")));
    QCOMPARE(proxy_keys(), SWITCHED_OFF);  // never touched
}

QTEST_GUILESS_MAIN(TestSystemProxy)
#include "test_system_proxy.moc"
