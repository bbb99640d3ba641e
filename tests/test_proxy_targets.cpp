// Where the switch-on points the programs that follow the desktop's proxy setting: the web to the
// HTTP front, the rest to SOCKS5, and the local network past the tunnel. Read the way those programs
// read it, through GLib's own GNOME resolver and KDE's kreadconfig5, in the test's own settings store
// (tests/support/isolated-run); put back exactly, by the switch-off and by the repair of a killed run.
#include "proxy_readers.h"
#include "test_support.h"
#include "vpn_manager/proxy/proxy_switch.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;

namespace {

using Resolutions = QList<QPair<QString, QString>>;  // {URL, the proxy GLib gives}

// Switches the desktop's proxy setting on and off through ProxySwitch and asks the desktop's own
// readers what a program would get. A test sets up what a user might already have, records it,
// switches on and compares the proxies and exception lists; it then switches off, or repairs, and
// expects the recorded state again. The marker file in app_dir links switching on with putting
// back, also for a second ProxySwitch after the first is gone. init and cleanup return the store,
// the marker and the desktop variable to a known state, since the tests share them.
const QString FRONT = "http://127.0.0.1:1081";
const QString SOCKS = "socks5://127.0.0.1:1080";
const QString DIRECT = "direct://";
// GNOME's default already covers localhost and the loopback ranges, so these are only the entries
// that follow it. GNOME's list names hosts under .local with a star, KDE's list below without one.
const QString LOCAL_AFTER_GNOME_DEFAULT = "'10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', '169.254.0.0/16', "
                                          "'fc00::/7', 'fe80::/10', '*.local'";
const QString LOCAL_FOR_KDE =
    "localhost,127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,fc00::/7,fe80::/10,.local";

QString kioslaverc()
{
    return QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath("kioslaverc");
}

QString gnome_listing()
{
    return gsettings({"list-recursively", "org.gnome.system.proxy"});
}

// reset-recursively removes the stored values, so the keys follow their defaults again. The web
// and SOCKS keys live in child schemas, which are named one by one.
void reset_gnome()
{
    for (const QString schema :
         {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
          "org.gnome.system.proxy.ftp", "org.gnome.system.proxy.socks"})
        gsettings({"reset-recursively", schema});
}

}  // namespace

class TestProxyTargets : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void gnome_programs_follow_the_switch_data();
    void gnome_programs_follow_the_switch();
    void a_killed_run_leaves_nothing_of_ours_on_gnome();
    void kde_programs_follow_the_switch_data();
    void kde_programs_follow_the_switch();

private:
    QTemporaryDir app_dir;
    QString marker_path() const { return app_dir.filePath("system-proxy.marker"); }
};

void TestProxyTargets::initTestCase()
{
    // The tests rewrite the desktop's proxy settings, so they must not run on a real user's store.
    // A failure in initTestCase keeps the test functions from running.
    const QString outside = isolated_store_problem();
    QVERIFY2(outside.isEmpty(), qPrintable("refusing to run outside the isolated settings store: " + outside));
    QVERIFY2(QFile::exists("/usr/bin/kreadconfig5") && QFile::exists("/usr/bin/python3"),
             "kreadconfig5 or python3 is missing (scripts/install-deps test installs them)");
    QVERIFY(app_dir.isValid());
}

void TestProxyTargets::init()
{
    reset_gnome();
    QFile::remove(kioslaverc());
}

void TestProxyTargets::cleanup()
{
    // Only the KDE test sets this variable; left in place it would still name KDE for whatever
    // test runs next.
    qunsetenv("XDG_CURRENT_DESKTOP");
    QFile::remove(marker_path());
}

void TestProxyTargets::gnome_programs_follow_the_switch_data()
{
    QTest::addColumn<bool>("front");
    QTest::addColumn<bool>("bypass_local");
    QTest::addColumn<QString>("users_exceptions");  // empty: GNOME's default
    QTest::addColumn<QString>("exceptions_on");     // ignore-hosts while switched on
    QTest::addColumn<Resolutions>("resolutions");

    const QString gnome_default = "['localhost', '127.0.0.0/8', '::1']";
    QTest::newRow("front listening, GNOME's default exceptions")
        << true << true << QString() << "['localhost', '127.0.0.0/8', '::1', " + LOCAL_AFTER_GNOME_DEFAULT + "]"
        << Resolutions{{"http://example.org/", FRONT},     {"https://example.org/", FRONT},
                       {"ftp://example.org/", SOCKS},      {"http://192.168.1.10/", DIRECT},
                       {"https://10.20.30.40/", DIRECT},   {"http://172.31.255.1/", DIRECT},
                       {"http://172.32.0.1/", FRONT},      {"http://169.254.7.7/", DIRECT},
                       {"http://printer.local/", DIRECT},  {"http://[fd12:3456::1]/", DIRECT},
                       {"http://[fe80::1]:8080/", DIRECT}, {"http://[2001:db8::1]/", FRONT}};
    QTest::newRow("the user's own exceptions stay first, none twice")
        << true << true << "['intranet.corp.example', '192.168.0.0/16', 'LOCALHOST']"
        << "['intranet.corp.example', '192.168.0.0/16', 'LOCALHOST', '127.0.0.0/8', '::1', '10.0.0.0/8', "
           "'172.16.0.0/12', '169.254.0.0/16', 'fc00::/7', 'fe80::/10', '*.local']"
        << Resolutions{{"http://intranet.corp.example/", DIRECT},
                       {"http://192.168.1.10/", DIRECT},
                       {"https://example.org/", FRONT}};
    QTest::newRow("no front: SOCKS alone, as before it")
        << false << true << QString() << "['localhost', '127.0.0.0/8', '::1', " + LOCAL_AFTER_GNOME_DEFAULT + "]"
        << Resolutions{
               {"http://example.org/", SOCKS}, {"https://example.org/", SOCKS}, {"http://192.168.1.10/", DIRECT}};
    // Nothing is added to the exceptions, so even addresses of the local network get a proxy: the
    // web the front, FTP the SOCKS one.
    QTest::newRow("bypass_local = false: everything through the tunnel")
        << true << false << QString() << gnome_default
        << Resolutions{{"http://192.168.1.10/", FRONT}, {"http://printer.local/", FRONT}, {"ftp://10.0.0.1/", SOCKS}};
}

void TestProxyTargets::gnome_programs_follow_the_switch()
{
    QFETCH(bool, front);
    QFETCH(bool, bypass_local);
    QFETCH(QString, users_exceptions);
    QFETCH(QString, exceptions_on);
    QFETCH(Resolutions, resolutions);
    // A company proxy with credentials, which must not reach the front.
    gsettings({"set", "org.gnome.system.proxy.http", "host", "proxy.corp.example"});
    gsettings({"set", "org.gnome.system.proxy.http", "use-authentication", "true"});
    gsettings({"set", "org.gnome.system.proxy.http", "authentication-user", "alice"});
    if (!users_exceptions.isEmpty())
        gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", users_exceptions});
    // The listing shows the values in force, the dump the keys that are stored. A key written back
    // with its default value would look right in the listing, and only the dump would tell it from
    // an unset one.
    const QString before = gnome_listing();
    const QString dump_before = dconf_dump();

    ProxySwitch proxy(marker_path(), 1080, bypass_local);
    proxy.set(true, front);
    QCOMPARE(proxy.trouble(), ProxySwitch::Trouble::None);
    QCOMPARE(gsettings({"get", "org.gnome.system.proxy", "ignore-hosts"}), exceptions_on);
    for (const auto& [url, expected] : resolutions)
        QVERIFY2(gnome_resolved_proxy(url) == expected,
                 qPrintable(url + " gives " + gnome_resolved_proxy(url) + ", not " + expected));
    // While the front is in use, authentication is off. Without a front this key is left as the
    // user had it, so the value stays true.
    QCOMPARE(gsettings({"get", "org.gnome.system.proxy.http", "use-authentication"}),
             QString(front ? "false" : "true"));

    proxy.set(false, front);
    QCOMPARE(proxy.trouble(), ProxySwitch::Trouble::None);
    QCOMPARE(gnome_listing(), before);
    QCOMPARE(dconf_dump(), dump_before);  // a key at its default follows the default again
    QVERIFY(!QFile::exists(marker_path()));
}

// The marker holds the exceptions and the web proxy keys as well: the repair at the next start puts
// back the user's exact set-up, an unset key unset.
void TestProxyTargets::a_killed_run_leaves_nothing_of_ours_on_gnome()
{
    gsettings({"set", "org.gnome.system.proxy", "mode", "manual"});
    gsettings({"set", "org.gnome.system.proxy.https", "host", "proxy.corp.example"});
    gsettings({"set", "org.gnome.system.proxy.https", "port", "3129"});
    const QString before = gnome_listing();
    const QString dump_before = dconf_dump();
    {
        ProxySwitch killed(marker_path(), 1080);
        killed.set(true, true);
        QCOMPARE(gnome_resolved_proxy("https://example.org/"), FRONT);
    }  // no switch-off: the run was killed
    // Shows that destroying the object put nothing back, so the repair below has something to do.
    QVERIFY(dconf_dump() != dump_before);
    QFile marker(marker_path());
    QVERIFY(marker.open(QIODevice::ReadOnly));
    const QByteArray recorded = marker.readAll();
    // A prior line holds what was there before and an ours line what the switch wrote; for the
    // https port that is 3129 and 1081. ignore-hosts was unset and is marked default, which keeps
    // it apart from a key set to the same value.
    for (const char* line : {"prior\torg.gnome.system.proxy ignore-hosts\tdefault\t\t['localhost', '127.0.0.0/8', "
                             "'::1']\n",
                             "prior\torg.gnome.system.proxy.https port\tset\t\t3129\n",
                             "ours\torg.gnome.system.proxy.https port\tset\t\t1081\n",
                             "ours\torg.gnome.system.proxy.http host\tset\t\t'127.0.0.1'\n"})
        QVERIFY2(recorded.contains(line), recorded.constData());

    // A new object knows nothing of the first one; the marker at the same path is what connects
    // them.
    ProxySwitch next_start(marker_path(), 1080);
    next_start.repair_at_start();
    QCOMPARE(next_start.trouble(), ProxySwitch::Trouble::None);
    QCOMPARE(gnome_listing(), before);
    QCOMPARE(dconf_dump(), dump_before);
    QCOMPARE(gnome_resolved_proxy("https://example.org/"), QString("http://proxy.corp.example:3129"));
}

void TestProxyTargets::kde_programs_follow_the_switch_data()
{
    QTest::addColumn<bool>("front");
    QTest::addColumn<bool>("bypass_local");
    QTest::addColumn<QByteArray>("users");  // kioslaverc
    QTest::addColumn<QString>("http_on");
    QTest::addColumn<QString>("exceptions_on");

    const QString front = "http://127.0.0.1 1081";
    QTest::newRow("no kioslaverc") << true << true << QByteArray() << front << LOCAL_FOR_KDE;
    QTest::newRow("the user's own exceptions stay first, none twice")
        << true << true
        << QByteArray("[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n"
                      "NoProxyFor=.corp.example, 10.0.0.0/8\n")
        << front
        << ".corp.example, 10.0.0.0/8,localhost,127.0.0.0/8,::1,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,"
           "fc00::/7,fe80::/10,.local";
    // An empty list gets the same entries as a missing one, without a stray comma at the start.
    QTest::newRow("an empty list of exceptions")
        << true << true << QByteArray("[Proxy Settings]\nNoProxyFor=\n") << front << LOCAL_FOR_KDE;
    // The user's own https proxy is taken away while the switch is on, as otherwise web traffic
    // would go to it and not to the tunnel.
    QTest::newRow("no front: no web proxy at all")
        << false << true << QByteArray("[Proxy Settings]\nhttpsProxy=http://proxy.corp.example 3129\n") << QString()
        << LOCAL_FOR_KDE;
    QTest::newRow("bypass_local = false") << true << false << QByteArray("[Proxy Settings]\nNoProxyFor=.corp.example\n")
                                          << front << QString(".corp.example");
}

void TestProxyTargets::kde_programs_follow_the_switch()
{
    QFETCH(bool, front);
    QFETCH(bool, bypass_local);
    QFETCH(QByteArray, users);
    QFETCH(QString, http_on);
    QFETCH(QString, exceptions_on);
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    if (!users.isEmpty())
        QVERIFY(write_file(kioslaverc(), users));
    const QStringList keys{"httpProxy", "httpsProxy", "socksProxy", "NoProxyFor", "ProxyType"};
    QStringList before;
    for (const QString& key : keys)
        before << kde_key(key);

    ProxySwitch proxy(marker_path(), 1080, bypass_local);
    proxy.set(true, front);
    QCOMPARE(proxy.trouble(), ProxySwitch::Trouble::None);
    QCOMPARE(kde_key("httpProxy"), http_on);
    QCOMPARE(kde_key("httpsProxy"), http_on);
    QCOMPARE(kde_key("socksProxy"), QString("socks://127.0.0.1 1080"));
    QCOMPARE(kde_key("NoProxyFor"), exceptions_on);

    proxy.set(false, front);
    QCOMPARE(proxy.trouble(), ProxySwitch::Trouble::None);
    QStringList after;
    for (const QString& key : keys)
        after << kde_key(key);
    QCOMPARE(after, before);  // an absent key absent again
}

QTEST_GUILESS_MAIN(TestProxyTargets)
#include "test_proxy_targets.moc"
