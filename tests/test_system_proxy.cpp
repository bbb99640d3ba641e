// The GNOME proxy switch against the real gsettings and schemas, in the test's own settings store
// (dconf under a temporary XDG_CONFIG_HOME on a session bus of its own, set up for every test by
// tests/support/isolated-run), and read the way programs read it: through GLib's own GNOME proxy
// resolver.
#include "proxy_readers.h"
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;

namespace {

using Keys = QList<QStringList>;  // {schema, key, value}

// The password of the company-proxy row below. It is unlike anything else the tests write, so a
// plain search of the marker and of the captured log is enough to tell whether it leaked.
const char USER_PROXY_PASSWORD[] = "Secret-of-the-user-42";
// QStringList::indexOf() accepts a line only if the whole of it matches the expression, so the
// trailing ".+" is needed here. filter() and QString::contains() would settle for a part.
const QRegularExpression PROXY_ERROR("^\\[ERROR\\] Linux proxy error: .+");
const QRegularExpression NOT_SWITCHED_ON("^\\[WARNING\\] System proxy not switched on.*");
const QRegularExpression NOT_SWITCHED_OFF("^\\[WARNING\\] System proxy not switched off.*");

// One gsettings run per entry, in list order. Each entry must hold three strings, as the indexing
// has no check of its own.
void set_keys(const Keys& keys)
{
    for (const QStringList& key : keys)
        gsettings({"set", key[0], key[1], key[2]});
}

// The whole GNOME proxy set-up but the user's proxy credentials, which no output may show.
QString listing()
{
    QStringList lines = gsettings({"list-recursively", "org.gnome.system.proxy"}).split('\n');
    // The leading space ties the match to the start of a key name: "authentication-user" and
    // "authentication-password" go, while "use-authentication" stays in the listing. Two equal
    // listings therefore say nothing about the credentials themselves.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString& line) { return line.contains(" authentication-"); }),
                lines.end());
    return lines.join('\n');
}

// The record of the user's settings. The tests expect it to exist for as long as a switch-on has
// not been fully undone, and to be gone after a clean switch-off or a rolled-back switch-on.
QString marker_path()
{
    return QDir::home().filePath(".vexmora-vpn/system-proxy.marker");
}

// A marker that is missing or cannot be opened reads as empty.
QByteArray marker_bytes()
{
    QFile marker(marker_path());
    return marker.open(QIODevice::ReadOnly) ? marker.readAll() : QByteArray();
}

// A fake gsettings that fails every run whose arguments begin with `arguments`.
class FailingGsettings {
public:
    // `arguments` is matched as a prefix, so "set org.gnome.system.proxy mode" fails the writes of
    // the mode but not "set org.gnome.system.proxy.socks port". The failures last as long as the
    // object lives, which is why the tests give it a block of its own around the one call that is
    // meant to fail.
    explicit FailingGsettings(const QString& arguments) : path_(fake_bin("gsettings-fails-on"))
    {
        qputenv("VEXMORA_FAKE_GSETTINGS_FAIL", arguments.toUtf8());
    }
    // The variable is unset first and path_ destroyed after it, since members are destroyed after
    // the destructor's body.
    ~FailingGsettings() { qunsetenv("VEXMORA_FAKE_GSETTINGS_FAIL"); }

private:
    PathOverride path_;
};

}  // namespace

// QtTest calls the private slots: initTestCase() once, then init() and cleanup() around every test
// and every row of its data. A slot ending in _data supplies the rows of the test it is named
// after. The tests share one tunnel server and one settings store, so each has to begin from the
// state that init() restores.
class TestSystemProxy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    // A test that stops at a failed check can leave its marker behind, and the next manager would
    // find a record of settings that init() has since reset. With no marker there the call just
    // returns false.
    void cleanup() { QFile::remove(marker_path()); }

    void the_users_set_up_is_routed_and_restored_data();
    void the_users_set_up_is_routed_and_restored();
    void a_setting_changed_while_connected_stays();
    void switch_off_without_a_switch_of_ours_changes_nothing();
    void a_mode_write_that_does_not_land_fails_the_switch_off();
    void a_full_store_fails_the_switch_on();
    void a_full_store_fails_the_switch_off_until_it_has_room();
    void a_failed_switch_on_step_is_rolled_back_data();
    void a_failed_switch_on_step_is_rolled_back();
    void a_failed_switch_off_keeps_the_record_and_retries_data();
    void a_failed_switch_off_keeps_the_record_and_retries();
    void missing_gsettings_leaves_the_tunnel_up();
    void planted_gsettings_in_the_working_directory_never_runs();

private:
    // Started once in initTestCase() and kept until the test object goes, so that every connect()
    // has a server to reach.
    std::unique_ptr<TunnelServer> server;
};

void TestSystemProxy::initTestCase()
{
    // This must come before anything writes a setting, because init() resets the whole proxy
    // set-up. A failed check here makes QtTest skip all the tests, so init() never gets to run on
    // a real user's settings.
    const QString outside = isolated_store_problem();
    QVERIFY2(outside.isEmpty(), qPrintable("refusing to run outside the isolated settings store: " + outside));
    QVERIFY2(QFile::exists("/usr/bin/gsettings") && QFile::exists("/usr/bin/dconf"),
             "gsettings or dconf is missing (scripts/install-deps installs them)");
    server = std::make_unique<TunnelServer>();
    // The helpers report problems as text, and an empty string means success.
    const QString error = server->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestSystemProxy::init()
{
    // Each child schema gets a reset of its own next to the parent's. All keys then follow their
    // defaults instead of holding stored copies of them, which the dconf dumps would show.
    gsettings({"reset-recursively", "org.gnome.system.proxy"});
    gsettings({"reset-recursively", "org.gnome.system.proxy.http"});
    gsettings({"reset-recursively", "org.gnome.system.proxy.https"});
    gsettings({"reset-recursively", "org.gnome.system.proxy.ftp"});
    gsettings({"reset-recursively", "org.gnome.system.proxy.socks"});
    // proxy_keys() gives the mode, the SOCKS host and the SOCKS port as gsettings prints them,
    // strings in quotes. Checking them here makes a leftover of an earlier test fail at the start,
    // not halfway through.
    QCOMPARE(proxy_keys(), (QStringList{"'none'", "''", "0"}));
}

void TestSystemProxy::the_users_set_up_is_routed_and_restored_data()
{
    QTest::addColumn<Keys>("users");
    QTest::addColumn<QByteArray>("locale");  // the session's LC_ALL
    QTest::newRow("no proxy, every key at its default") << Keys{} << QByteArray("C.UTF-8");
    // The values in force are those of the row above, but here the mode is stored. Restoring must
    // write 'none' back in this row and reset the key in the other.
    QTest::newRow("the default mode set by the user")
        << Keys{{"org.gnome.system.proxy", "mode", "none"}} << QByteArray("C.UTF-8");
    QTest::newRow("company HTTP proxy with a password")
        << Keys{{"org.gnome.system.proxy", "mode", "manual"},
                {"org.gnome.system.proxy.http", "host", "proxy.corp.example"},
                {"org.gnome.system.proxy.http", "port", "3128"},
                {"org.gnome.system.proxy.http", "use-authentication", "true"},
                {"org.gnome.system.proxy.http", "authentication-user", "alice"},
                {"org.gnome.system.proxy.http", "authentication-password", USER_PROXY_PASSWORD},
                {"org.gnome.system.proxy.https", "host", "proxy.corp.example"},
                {"org.gnome.system.proxy.https", "port", "3129"},
                {"org.gnome.system.proxy.ftp", "host", "ftp-proxy.corp.example"},
                {"org.gnome.system.proxy.ftp", "port", "2121"}}
        << QByteArray("C.UTF-8");
    QTest::newRow("automatic with a PAC address")
        << Keys{{"org.gnome.system.proxy", "mode", "auto"},
                {"org.gnome.system.proxy", "autoconfig-url", "http://wpad.corp.example/proxy.pac"}}
        << QByteArray("C.UTF-8");
    QTest::newRow("a SOCKS proxy of their own, off for now")
        << Keys{{"org.gnome.system.proxy", "mode", "none"},
                {"org.gnome.system.proxy.socks", "host", "socks.example.org"},
                {"org.gnome.system.proxy.socks", "port", "1081"}}
        << QByteArray("C.UTF-8");
    // Both kinds of quote are in the value, and gsettings prints strings quoted, so the name
    // survives only if quoting is undone and redone correctly between reading and restoring.
    QTest::newRow("a host name that is not a plain word")
        << Keys{{"org.gnome.system.proxy", "mode", "manual"},
                {"org.gnome.system.proxy.http", "host", "it's \"odd\" host"},
                {"org.gnome.system.proxy.http", "port", "8080"}}
        << QByteArray("C.UTF-8");
    // The session's locale decides how programs encode the text they print. These names must come
    // back unchanged even when connect() and disconnect() run under the C locale.
    QTest::newRow("a host name beyond ASCII, in a session of the C locale")
        << Keys{{"org.gnome.system.proxy", "mode", "manual"},
                {"org.gnome.system.proxy.http", "host", "прокси.пример.рф"},
                {"org.gnome.system.proxy.https", "host", "proxy.bücher.example"}}
        << QByteArray("C");
}

void TestSystemProxy::the_users_set_up_is_routed_and_restored()
{
    QFETCH(Keys, users);
    QFETCH(QByteArray, locale);
    // Written before LC_ALL changes, so the row's locale bears on the manager alone and not on the
    // preparation.
    set_keys(users);
    const QString before = listing();
    // The listing shows the values in force, the dump only what is stored. A mode left at its
    // default and one set to 'none' list alike but dump differently, so both are compared.
    const QString dump_before = dconf_dump();

    qputenv("LC_ALL", locale);
    StdoutCapture log;
    VPNManager manager;
    QVERIFY(manager.connect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::None);
    // Every request but the local network's goes through the tunnel, whatever proxy of their own the
    // user had: the web through the HTTP front, the rest as SOCKS5.
    for (const QString url : {"http://example.org/", "https://example.org/"})
        QCOMPARE(gnome_resolved_proxy(url), QString("http://127.0.0.1:1081"));
    QCOMPARE(gnome_resolved_proxy("ftp://example.org/"), QString("socks5://127.0.0.1:1080"));
    QCOMPARE(gnome_resolved_proxy("http://192.168.1.10/"), QString("direct://"));
    // Looked at while connected, because the marker is removed by the switch-off.
    QVERIFY(!marker_bytes().contains(USER_PROXY_PASSWORD));

    QVERIFY(manager.disconnect());
    // Back to UTF-8 before the second listing, so that names beyond ASCII are not printed
    // differently only because of the locale.
    qputenv("LC_ALL", "C.UTF-8");
    QCOMPARE(listing(), before);
    // What the user had set, and only that: a key at its default still follows the default.
    QCOMPARE(dconf_dump(), dump_before);
    QVERIFY(!QFile::exists(marker_path()));
    QVERIFY(!log.text().contains(USER_PROXY_PASSWORD));
    QVERIFY(log.lines().contains("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
}

void TestSystemProxy::a_setting_changed_while_connected_stays()
{
    set_keys({{"org.gnome.system.proxy.http", "host", "proxy.corp.example"}});
    VPNManager manager;
    QVERIFY(manager.connect());
    // By now the switch-on has set the mode to 'manual' and emptied the HTTP host. Both keys get a
    // third value, neither ours nor the one recorded, and the switch-off must leave them alone.
    gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});
    gsettings({"set", "org.gnome.system.proxy.http", "host", "other.corp.example"});

    StdoutCapture log;
    QVERIFY(manager.disconnect());
    QCOMPARE(gsettings({"get", "org.gnome.system.proxy", "mode"}), QString("'auto'"));
    QCOMPARE(gsettings({"get", "org.gnome.system.proxy.http", "host"}), QString("'other.corp.example'"));
    // What still held our values is put back.
    QCOMPARE(proxy_keys().mid(1), (QStringList{"''", "0"}));
    // The mode was at its default before connecting, hence "expected 'none'". The difference is
    // only a warning: the switch-off still counts as done and the marker goes.
    QVERIFY2(log.lines().contains("[WARNING] Proxy mode is 'auto', expected 'none'"), qPrintable(log.text()));
    QVERIFY(!QFile::exists(marker_path()));
}

void TestSystemProxy::switch_off_without_a_switch_of_ours_changes_nothing()
{
    // These are exactly the values a switch-on would write, but no marker exists. Ownership is
    // decided by the record and not by what the keys hold.
    set_keys({{"org.gnome.system.proxy", "mode", "manual"},
              {"org.gnome.system.proxy.socks", "host", "127.0.0.1"},
              {"org.gnome.system.proxy.socks", "port", "1080"}});
    VPNManager manager;
    StdoutCapture log;
    QVERIFY(manager.disconnect());
    // The whole log is compared, so any extra error, warning or restore message fails the test.
    QCOMPARE(log.lines(), (QStringList{"[DEBUG] Disconnecting...", "[DEBUG] System proxy disabled",
                                       "[DEBUG] Disconnected successfully"}));
    QCOMPARE(proxy_keys(), (QStringList{"'manual'", "'127.0.0.1'", "1080"}));
}

void TestSystemProxy::a_mode_write_that_does_not_land_fails_the_switch_off()
{
    // With 'auto' recorded, the switch-off has to run "set org.gnome.system.proxy mode auto", the
    // one command that the script below swallows.
    set_keys({{"org.gnome.system.proxy", "mode", "auto"}});
    VPNManager manager;
    QVERIFY(manager.connect());
    // Something answers the write of the user's mode with success and changes nothing.
    QTemporaryDir bin;
    // Every other command goes on to the real program by its absolute path. A bare name would find
    // this script again through PATH.
    QVERIFY(write_file(bin.filePath("gsettings"), "#!/bin/sh\n[ \"$1 $2 $3 $4\" = \"set org.gnome.system.proxy "
                                                  "mode auto\" ] && exit 0\nexec /usr/bin/gsettings \"$@\"\n"));
    QVERIFY(QFile::setPermissions(bin.filePath("gsettings"), QFile::ReadOwner | QFile::ExeOwner));
    // Put in place only after connect(), so that the switch-on is done by the real program.
    PathOverride path(bin.path());
    StdoutCapture log;
    // disconnect() reports on the tunnel, so it returns true. The proxy left behind is reported
    // apart, through proxy_trouble().
    QVERIFY(manager.disconnect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::StillSet);
    QVERIFY(QFile::exists(marker_path()));
    const QStringList lines = log.lines();
    const int error = lines.indexOf(PROXY_ERROR);
    // indexOf() gives -1 when no line matches, and the test on `error` stops the indexing in that
    // case. The message shows that the key was read back: it still holds 'manual' despite the exit
    // status of 0.
    QVERIFY2(error > 0 && lines[error].contains("org.gnome.system.proxy mode was not saved (it holds 'manual', not "
                                                "'auto')"),
             qPrintable(log.text()));
    QVERIFY2(lines[error + 1].contains(NOT_SWITCHED_OFF), qPrintable(log.text()));
    QVERIFY(!lines.contains("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
}

// dconf takes a write that it cannot save, and gsettings ends with status 0 all the same.
void TestSystemProxy::a_full_store_fails_the_switch_on()
{
    set_keys({{"org.gnome.system.proxy.http", "host", "proxy.corp.example"}});
    const QString before = listing();
    FullSettingsStore store;
    QString error = store.mount();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Filled before connect(), so that already the first write of the switch-on cannot be saved.
    error = store.fill();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    VPNManager manager;
    StdoutCapture log;
    QVERIFY(manager.connect());
    QVERIFY(manager.is_connected());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::NotSwitchedOn);
    QCOMPARE(listing(), before);
    QVERIFY(!QFile::exists(marker_path()));
    const QStringList lines = log.lines();
    const int failure = lines.indexOf(PROXY_ERROR);
    QVERIFY2(failure > 0 && lines[failure].contains("org.gnome.system.proxy ignore-hosts was not saved"),
             qPrintable(log.text()));
    QVERIFY2(lines[failure + 1].contains(NOT_SWITCHED_ON), qPrintable(log.text()));
    QVERIFY(!lines.contains("[DEBUG] Linux proxy enabled successfully"));
    // The failed switch-on left nothing to undo, so disconnecting clears the trouble even though
    // the store is still full.
    QVERIFY(manager.disconnect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::None);
}

void TestSystemProxy::a_full_store_fails_the_switch_off_until_it_has_room()
{
    set_keys({{"org.gnome.system.proxy.http", "host", "proxy.corp.example"}});
    const QString before = listing();
    FullSettingsStore store;
    QString error = store.mount();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    VPNManager manager;
    QVERIFY(manager.connect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::None);
    // Filled only after the switch-on has been saved, so that the way back is the part that fails.
    error = store.fill();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    StdoutCapture log;
    QVERIFY(manager.disconnect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::StillSet);
    // The tunnel is down, but the desktop still points at it. needs_teardown() stays true so that
    // another disconnect() is known to be due.
    QVERIFY(manager.needs_teardown());
    QVERIFY(QFile::exists(marker_path()));
    QCOMPARE(proxy_keys(), (QStringList{"'manual'", "'127.0.0.1'", "1080"}));
    QVERIFY2(!log.lines().filter(NOT_SWITCHED_OFF).isEmpty(), qPrintable(log.text()));
    QVERIFY(!log.lines().contains("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));

    // The user's own HTTP proxy, emptied by the switch-on, is still in the record: nothing is lost.
    store.free_room();
    QVERIFY(manager.disconnect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::None);
    QCOMPARE(listing(), before);
    QVERIFY(!QFile::exists(marker_path()));
}

void TestSystemProxy::a_failed_switch_on_step_is_rolled_back_data()
{
    QTest::addColumn<QString>("failing");
    // With the prior state unread there is nothing to record, so no key may be changed at all.
    QTest::newRow("reading the prior state") << "list-recursively";
    QTest::newRow("the mode") << "set org.gnome.system.proxy mode";
    // Mode and host are already written when this fails, and the rollback has to restore both
    // while the fake is still in place.
    QTest::newRow("the SOCKS port, after mode and host") << "set org.gnome.system.proxy.socks port";
    // The latest failure in the sequence, and so the one with the most to undo. The space after
    // "http" in the prefix keeps the https host out of it.
    QTest::newRow("the user's HTTP proxy, last") << "set org.gnome.system.proxy.http host";
}

void TestSystemProxy::a_failed_switch_on_step_is_rolled_back()
{
    QFETCH(QString, failing);
    set_keys(
        {{"org.gnome.system.proxy", "mode", "auto"}, {"org.gnome.system.proxy.http", "host", "proxy.corp.example"}});
    const QString before = listing();

    VPNManager manager;
    StdoutCapture log;
    {
        // The fake covers connect() alone. The rollback has to happen inside that call, since the
        // settings are compared before any disconnect().
        FailingGsettings fake(failing);
        QVERIFY(manager.connect());
    }
    // The tunnel stays up for programs pointed at it; the desktop is as the user had it.
    QVERIFY(manager.is_connected());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::NotSwitchedOn);
    QCOMPARE(listing(), before);
    QVERIFY(!QFile::exists(marker_path()));
    const QStringList lines = log.lines();
    const int error = lines.indexOf(PROXY_ERROR);
    QVERIFY2(error > 0, qPrintable(log.text()));
    // The reason that gsettings itself gave must reach the log, and not just the fact that it
    // failed.
    QVERIFY2(lines[error].contains("(gsettings: this key is locked down)"), qPrintable(lines[error]));
    QVERIFY2(lines[error + 1].contains(NOT_SWITCHED_ON), qPrintable(log.text()));
    QVERIFY(!lines.contains("[DEBUG] Linux proxy enabled successfully"));

    // A later disconnect() has no record to work from and must not touch the restored settings
    // again.
    QVERIFY(manager.disconnect());
    QCOMPARE(listing(), before);
}

void TestSystemProxy::a_failed_switch_off_keeps_the_record_and_retries_data()
{
    QTest::addColumn<Keys>("users");
    QTest::addColumn<QString>("failing");
    // A key the user had stored is restored with "set", one at its default with "reset". The
    // failing prefix of each row has to name the command that its settings lead to, or nothing
    // would fail.
    QTest::newRow("the user's own mode, set again")
        << Keys{{"org.gnome.system.proxy", "mode", "auto"},
                {"org.gnome.system.proxy.http", "host", "proxy.corp.example"}}
        << "set org.gnome.system.proxy mode";
    QTest::newRow("a mode at its default, reset")
        << Keys{{"org.gnome.system.proxy.http", "host", "proxy.corp.example"}} << "reset org.gnome.system.proxy mode";
    QTest::newRow("the SOCKS port, never skipped")
        << Keys{{"org.gnome.system.proxy.http", "host", "proxy.corp.example"}}
        << "reset org.gnome.system.proxy.socks port";
}

void TestSystemProxy::a_failed_switch_off_keeps_the_record_and_retries()
{
    QFETCH(Keys, users);
    QFETCH(QString, failing);
    set_keys(users);
    const QString before = listing();
    const QString dump_before = dconf_dump();
    VPNManager manager;
    QVERIFY(manager.connect());

    StdoutCapture log;
    {
        FailingGsettings fake(failing);
        QVERIFY(manager.disconnect());
    }
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::StillSet);
    // No process is left, so what still calls for a teardown is the proxy alone.
    QVERIFY(!manager.holds_process());
    QVERIFY(manager.needs_teardown());
    QVERIFY(QFile::exists(marker_path()));
    const QStringList lines = log.lines();
    const int error = lines.indexOf(PROXY_ERROR);
    QVERIFY2(error > 0 && lines[error + 1].contains(NOT_SWITCHED_OFF), qPrintable(log.text()));

    // The next road out tries again, and succeeds once the store lets it.
    QVERIFY(manager.disconnect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::None);
    QVERIFY(!manager.needs_teardown());
    QCOMPARE(listing(), before);
    QCOMPARE(dconf_dump(), dump_before);
    QVERIFY(!QFile::exists(marker_path()));
}

void TestSystemProxy::missing_gsettings_leaves_the_tunnel_up()
{
    QTemporaryDir bin;
    // ss-local is looked up while PATH is still whole. The link then makes it the only program in
    // the directory that replaces PATH, so the tunnel can start but gsettings cannot be found.
    QVERIFY(QFile::link(QStandardPaths::findExecutable("ss-local"), bin.filePath("ss-local")));
    PathOverride path(bin.path(), PathOverride::Replace);
    VPNManager manager;
    StdoutCapture log;
    QVERIFY(manager.connect());
    QVERIFY(manager.is_connected());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::NotSwitchedOn);
    QVERIFY(manager.disconnect());
    const QStringList lines = log.lines();
    const QStringList errors = lines.filter(PROXY_ERROR);
    // The capture spans connect() and disconnect(), so the one error belongs to the switch-on, and
    // the switch-off must add none.
    QCOMPARE(errors.size(), 1);
    QVERIFY(lines[lines.indexOf(errors[0]) + 1].contains(NOT_SWITCHED_ON));
    QCOMPARE(proxy_keys(), (QStringList{"'none'", "''", "0"}));  // never touched
}

void TestSystemProxy::planted_gsettings_in_the_working_directory_never_runs()
{
    // The only gsettings to be found is one planted in the working directory, reachable through an
    // empty and a relative PATH entry; the real ss-local is in an absolute one.
    QTemporaryDir bin;
    QVERIFY(QFile::link(QStandardPaths::findExecutable("ss-local"), bin.filePath("ss-local")));
    QTemporaryDir cwd;
    const QByteArray planted = "#!/bin/sh\ntouch \"$HOME/planted-gsettings-ran\"\n";
    // One copy for each way in: the empty PATH entry stands for the working directory itself, the
    // relative entry "bin" for the directory below it.
    for (const QString& path : {cwd.filePath("gsettings"), cwd.filePath("bin/gsettings")})
        QVERIFY(write_file(path, planted) && QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner));
    // The working directory belongs to the whole process, so it is saved here and put back for the
    // tests that follow.
    const QString saved_dir = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    // "bin::" followed by the absolute path splits into three entries: "bin", an empty one and the
    // directory with ss-local.
    PathOverride path("bin::" + bin.path(), PathOverride::Replace);

    VPNManager manager;
    StdoutCapture log;
    // The result is kept and checked later, because a failing QVERIFY returns at once and would
    // leave the process in the temporary directory.
    const bool connected = manager.connect();
    manager.disconnect();
    QDir::setCurrent(saved_dir);
    QVERIFY(connected);
    // filter() accepts a match in part of a line, so "not found" may be followed by more text.
    QVERIFY2(!log.lines().filter(QRegularExpression("^\\[ERROR\\] Linux proxy error: .*not found")).isEmpty(),
             qPrintable(log.text()));
    QVERIFY(!QFile::exists(QDir::home().filePath("planted-gsettings-ran")));
    QCOMPARE(proxy_keys(), (QStringList{"'none'", "''", "0"}));  // never touched
}

// Supplies main() with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestSystemProxy)
#include "test_system_proxy.moc"
