// A run killed while connected leaves the desktop's proxy pointing at a dead port; the next start
// puts back what the user had, but only in the settings that still hold exactly what that run set.
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QRegularExpression>
#include <QtTest>

#include <csignal>

using namespace testsupport;

namespace {

// The order is the one proxy_keys() answers in: mode, SOCKS host, SOCKS port. The text is as
// gsettings prints it, so strings carry single quotes and numbers do not; leaving the quotes out
// would make a comparison fail on correct settings.
const QStringList SWITCHED_ON{"'manual'", "'127.0.0.1'", "1080"};
// These are also the values of a desktop where nothing was ever set, so a match cannot tell a key
// that was reset from one written with its default value. Tests that care about the difference
// compare dconf_dump() as well.
const QStringList SWITCHED_OFF{"'none'", "''", "0"};
// Anchored at both ends, so a log line counts only if it is this whole sentence. The tests count
// the matching lines: 1 means a repair was made and reported once, 0 that nothing was claimed.
const QRegularExpression RECOVERY_WARNING("^\\[WARNING\\] The last run ended with the system proxy still pointing at "
                                          "127\\.0\\.0\\.1:1080; put back the proxy setting from before it$");

// Connects in a separate program and kills it with SIGKILL, leaving the proxy switched on.
void connect_and_get_killed()
{
    // A failed check in this function returns from it alone, not from the test that called it. The
    // test then goes on with whatever state was reached, so the first failure in the log is the
    // one to read.
    QProcess holder;
    // The report must say TUNNEL_UP before the kill. Killed any earlier, the process might not yet
    // have switched the proxy on or written its marker, and there would be nothing to recover.
    const QString report = start_tunnel_holder(holder);
    QVERIFY2(report.contains("TUNNEL_UP"), qPrintable(report));
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    // SIGKILL cannot be caught, so no destructor or signal handler of the holder gets to tidy up.
    // Waiting here also keeps QProcess from being destroyed while its program runs.
    QVERIFY(holder.waitForFinished(WAIT_MS));
    // The holder's exit does not by itself prove that 1080 is closed, so the port is polled too.
    // The next start is meant to meet a proxy setting that leads nowhere.
    QTRY_VERIFY_WITH_TIMEOUT(port_free(1080), WAIT_MS);
}

QString marker_path()
{
    // Follows the home folder of the environment the tests run in, so init() and the tests look at
    // the same file that a VPNManager in this process and the killed holder use.
    return QDir::home().filePath(".vexmora-vpn/system-proxy.marker");
}

// A start once the trouble has passed puts the proxy back, once, and lets go of the marker.
void expect_the_next_start_to_repair()
{
    // The capture comes before the manager because the repair happens, and is reported, inside the
    // constructor. Locals go in reverse order, so what the manager prints while being destroyed is
    // captured too.
    StdoutCapture log;
    VPNManager next_start;
    // Exactly one line: none would mean an unreported repair or no repair, two that it was done or
    // told twice.
    QCOMPARE(log.lines().filter(RECOVERY_WARNING).size(), 1);
    QCOMPARE(proxy_keys(), SWITCHED_OFF);
    QVERIFY(!QFile::exists(marker_path()));
}

QString listing()
{
    // Prints the values of the schema and its children, so two listings can be compared whole. It
    // does not show whether a value was set or is the default; dconf_dump() is used for that.
    return gsettings({"list-recursively", "org.gnome.system.proxy"});
}

}  // namespace

// Exercises what constructing a VPNManager does to a proxy left behind by an earlier run. The
// tests prepare the desktop settings and the marker, by killing a connected program or by writing
// them directly, then construct a manager and compare settings, marker and log. Qt Test calls
// initTestCase() once and init() before each test and each data row, so a test may rely on default
// settings and no marker at its start. A slot ending in _data supplies the rows for the slot of
// the same name without it.
class TestCrashRecovery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void next_start_switches_a_stale_proxy_off();
    void next_start_puts_back_the_users_own_setting();
    void a_check_that_fails_keeps_the_marker_for_the_next_try();
    void a_repair_the_store_cannot_save_keeps_the_marker();
    void a_marker_that_cannot_be_read_is_kept_aside_data();
    void a_marker_that_cannot_be_read_is_kept_aside();
    void markers_of_every_version_are_read_data();
    void markers_of_every_version_are_read();
    void recovery_comes_before_the_configuration_file();
    void half_written_files_are_cleared_away();
    void the_program_recovers_before_its_window_appears();
    void a_setting_the_user_changed_is_left_alone();
    void no_marker_means_the_users_own_proxy_is_untouched();
    void a_clean_disconnect_leaves_no_marker();

private:
    // Started once and kept until the test object goes, because several tests connect, some from a
    // separate program. Starting it again for each test would only cost time.
    std::unique_ptr<TunnelServer> server;
};

void TestCrashRecovery::initTestCase()
{
    // Must stay the first step. The tests reset and overwrite the desktop's proxy settings and
    // delete files under the home folder; when initTestCase() fails, Qt Test runs none of the test
    // functions, so a developer's own desktop is not touched.
    const QString outside = isolated_store_problem();
    QVERIFY2(outside.isEmpty(), qPrintable("refusing to run outside the isolated store: " + outside));
    server = std::make_unique<TunnelServer>();
    // An empty string means success; anything else is the reason, which is passed on as the
    // failure message. FullSettingsStore below reports in the same way.
    const QString error = server->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestCrashRecovery::init()
{
    // Resetting unsets the keys instead of writing defaults into them, which the exact
    // dconf_dump() comparisons depend on. It also undoes whatever a test that failed halfway left
    // behind.
    gsettings({"reset-recursively", "org.gnome.system.proxy"});
    // The result is ignored on purpose: usually there is no marker, and that is the state wanted.
    QFile::remove(marker_path());
}

void TestCrashRecovery::next_start_switches_a_stale_proxy_off()
{
    connect_and_get_killed();
    // Checks the starting point first. A desktop that was never switched on would also end up
    // equal to SWITCHED_OFF, and the comparison after the start would prove nothing.
    QCOMPARE(proxy_keys(), SWITCHED_ON);
    QVERIFY(QFile::exists(marker_path()));

    StdoutCapture log;
    VPNManager next_start;
    QCOMPARE(log.lines().filter(RECOVERY_WARNING).size(), 1);
    QCOMPARE(proxy_keys(), SWITCHED_OFF);
    QCOMPARE(dconf_dump(), QString());  // every key follows its default again, as before
    QVERIFY(!QFile::exists(marker_path()));
}

void TestCrashRecovery::next_start_puts_back_the_users_own_setting()
{
    gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});
    gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "http://wpad.corp.example/proxy.pac"});
    gsettings({"set", "org.gnome.system.proxy.https", "host", "proxy.corp.example"});
    // Taken before the killed run connects. Comparing the full listing afterwards also catches a
    // key outside the three of proxy_keys(), such as the https host or the list of ignored hosts.
    const QString before = listing();
    connect_and_get_killed();
    QCOMPARE(proxy_keys(), SWITCHED_ON);

    StdoutCapture log;
    VPNManager next_start;
    QCOMPARE(log.lines().filter(RECOVERY_WARNING).size(), 1);
    QVERIFY(log.lines().contains("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
    QCOMPARE(listing(), before);
    // After a complete repair the manager has nothing of its own or of the last run to undo. In
    // the tests where the repair fails, this answers true instead.
    QVERIFY(!next_start.needs_teardown());
}

void TestCrashRecovery::a_check_that_fails_keeps_the_marker_for_the_next_try()
{
    connect_and_get_killed();
    {
        // The settings store fails for the whole of this run, its road out included.
        PathOverride path(fake_bin("gsettings-fails-on"));
        // Makes the call that lists the settings fail. Without it the start cannot compare the
        // present values with the recorded ones, and so cannot know which of them it may put back;
        // it has to leave both settings and marker as they are.
        qputenv("VEXMORA_FAKE_GSETTINGS_FAIL", "list-recursively");
        StdoutCapture log;
        {
            // The inner block destroys the manager while the failure is still on, so its last
            // attempt to switch the proxy off fails as well. The log is declared outside and still
            // holds both messages afterwards.
            VPNManager start;
            QCOMPARE(start.proxy_trouble(), VPNManager::ProxyTrouble::StillSet);
            QVERIFY(start.needs_teardown());  // the road out of this run tries again
        }
        // Cleared before proxy_keys() reads the settings below, since the replaced PATH stays in
        // force until the outer block ends.
        qunsetenv("VEXMORA_FAKE_GSETTINGS_FAIL");
        QVERIFY2(log.lines()
                         .filter(QRegularExpression("^\\[WARNING\\] Cannot check the proxy setting left by the "
                                                    "last run: .*locked down"))
                         .size() == 1,
                 qPrintable(log.text()));
        // This second warning comes from the way out, the one above from the start. Both attempts
        // failed, and neither may have dropped the marker or changed a value.
        QVERIFY(log.lines().filter(QRegularExpression("^\\[WARNING\\] System proxy not switched off")).size() == 1);
        QVERIFY(QFile::exists(marker_path()));
        QCOMPARE(proxy_keys(), SWITCHED_ON);
    }
    // With the real gsettings back on PATH, the same marker leads to a full repair, which shows
    // that the failed run left it intact and not merely present.
    expect_the_next_start_to_repair();
}

void TestCrashRecovery::a_repair_the_store_cannot_save_keeps_the_marker()
{
    connect_and_get_killed();
    {
        // Declared before the log and the manager, and so destroyed after them: the manager's
        // whole life, its destruction included, is spent on a store that cannot save. The proxy
        // was switched on before the store was filled, so the stale values and the marker are
        // already in place.
        FullSettingsStore store;
        QString error = store.mount();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = store.fill();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        StdoutCapture log;
        VPNManager start;
        QCOMPARE(start.proxy_trouble(), VPNManager::ProxyTrouble::StillSet);
        QVERIFY(start.needs_teardown());
        // A value that was not stored has to surface as an error. The recovery sentence must be
        // missing too, for it says that the setting was put back.
        QVERIFY2(log.lines().filter(QRegularExpression("^\\[ERROR\\] Linux proxy error: .* was not saved")).size() == 1,
                 qPrintable(log.text()));
        QVERIFY(log.lines().filter(RECOVERY_WARNING).isEmpty());
        QVERIFY(QFile::exists(marker_path()));
        QCOMPARE(proxy_keys(), SWITCHED_ON);
    }
    expect_the_next_start_to_repair();
}

void TestCrashRecovery::a_marker_that_cannot_be_read_is_kept_aside_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("not a marker") << QByteArray("not a marker\n");
    // A version 2 record has three fields separated by tabs: whose value it is, the key and the
    // value. This line splits into four.
    QTest::newRow("a field too many") << QByteArray("vexmora-vpn system proxy 2\nours\tmode\t'manual'\textra\n");
    // Version 3 is the one written today. A higher number is refused even though its first line
    // looks familiar, because its records may hold fields whose meaning is unknown here, such as
    // the sixth one in this row.
    QTest::newRow("a newer version, after a downgrade")
        << QByteArray("vexmora-vpn system proxy 4\nprior\torg.gnome.system.proxy mode\tset\t\t'auto'\tnew\n");
    // The third field of a version 3 record takes "default" or "set" in the markers of these
    // tests; "pinned" is neither, so the number of fields alone is not enough to accept a record.
    QTest::newRow("an unknown state") << QByteArray(
        "vexmora-vpn system proxy 3\nours\torg.gnome.system.proxy mode\tpinned\t\t'manual'\n");
}

void TestCrashRecovery::a_marker_that_cannot_be_read_is_kept_aside()
{
    QFETCH(QByteArray, contents);
    // No run was killed here, so the proxy is in fact off. The start must still report StillSet,
    // since an unreadable record cannot tell it that nothing is left over.
    QVERIFY(write_file(marker_path(), contents));
    // The one capture group holds the full path of the kept file, which is how the test learns a
    // name that depends on the time of the start.
    const QRegularExpression warning(
        "^\\[WARNING\\] Cannot read the record of the proxy setting left by the last run \\(.+ is not a proxy "
        "record\\); kept it as (.+/system-proxy\\.marker\\.unreadable-\\d{8}-\\d{6}): the system proxy may still point "
        "at 127\\.0\\.0\\.1:1080$");
    // Declared outside the block because the kept file is examined after this manager is gone and
    // another has started.
    QString aside;
    {
        StdoutCapture log;
        VPNManager start;
        const QStringList warnings = log.lines().filter(warning);
        QCOMPARE(warnings.size(), 1);
        aside = warning.match(warnings[0]).captured(1);
        QCOMPARE(start.proxy_trouble(), VPNManager::ProxyTrouble::StillSet);
        QVERIFY(start.needs_teardown());  // the button offers the switch-off
        // The marker is moved, not copied. Were it still in place, each later start would meet it
        // and warn again.
        QVERIFY(!QFile::exists(marker_path()));
        // A switch-off ends the trouble; the file stays for whoever can read it.
        QVERIFY(start.disconnect());
        QCOMPARE(start.proxy_trouble(), VPNManager::ProxyTrouble::None);
        QVERIFY(!start.needs_teardown());
    }
    VPNManager next_start;  // which clears away half-written temporaries
    // The kept name, like the temporaries, is the marker's name with a dot and more text behind
    // it. The clearing at start must therefore go by the form of the ending: ".Zz9Yy8" may go,
    // ".unreadable-" with a date and time may not.
    QFile kept(aside);
    QVERIFY2(kept.open(QIODevice::ReadOnly), qPrintable(aside));
    QCOMPARE(kept.readAll(), contents);
    QVERIFY(!next_start.needs_teardown());
    // init() removes the marker under its usual name only, so this test takes away the file it
    // caused.
    QVERIFY(kept.remove());
}

// The marker as this version writes it, as the version before wrote it and as the first release
// did; with the line ends and blank lines an editor or a copy may leave.
void TestCrashRecovery::markers_of_every_version_are_read_data()
{
    QTest::addColumn<QByteArray>("contents");
    // What dconf should hold after the repair. An empty dump means that the keys are unset and
    // follow their defaults; text means that values were written.
    QTest::addColumn<QString>("dump_after");
    // Five fields: whose value, schema and key, state, an empty field, value. The state decides
    // how a key goes back: mode is recorded as "default" with 'none', so it is reset and leaves no
    // trace in the dump, where "set" would write the value.
    const QByteArray version_3("vexmora-vpn system proxy 3\n"
                               "prior\torg.gnome.system.proxy mode\tdefault\t\t'none'\n"
                               "prior\torg.gnome.system.proxy.socks host\tdefault\t\t''\n"
                               "prior\torg.gnome.system.proxy.socks port\tdefault\t\t0\n"
                               "ours\torg.gnome.system.proxy mode\tset\t\t'manual'\n"
                               "ours\torg.gnome.system.proxy.socks host\tset\t\t'127.0.0.1'\n"
                               "ours\torg.gnome.system.proxy.socks port\tset\t\t1080\n");
    // There is no state field here, so the recorded 'none' can only be written back as a value.
    // The keys read the same as after a version 3 repair, but the dump then shows mode='none'.
    const QByteArray version_2("vexmora-vpn system proxy 2\n"
                               "prior\torg.gnome.system.proxy mode\t'none'\n"
                               "prior\torg.gnome.system.proxy.socks host\t''\n"
                               "prior\torg.gnome.system.proxy.socks port\t0\n"
                               "ours\torg.gnome.system.proxy mode\t'manual'\n"
                               "ours\torg.gnome.system.proxy.socks host\t'127.0.0.1'\n"
                               "ours\torg.gnome.system.proxy.socks port\t1080\n");
    // Versions before this one took every key for one the user had set.
    const QString pinned("[/]\nmode='none'\n\n[socks]\nhost=''\nport=0\n");
    QTest::newRow("this version") << version_3 << QString();
    QTest::newRow("this version, CRLF and blank lines")
        << QByteArray("\r\n" + QByteArray(version_3).replace("\n", "\r\n") + "\r\n\n") << QString();
    QTest::newRow("the version before") << version_2 << pinned;
    QTest::newRow("the version before, CRLF and a trailing blank line")
        << QByteArray(version_2).replace("\n", "\r\n") + "\r\n"
        << pinned;
    // This form holds no earlier values and no header, just what the run had set. The repair can
    // therefore only switch the proxy off, which gives the same dump as version 2.
    QTest::newRow("the first release") << QByteArray("host=127.0.0.1\nmode=manual\nport=1080\n") << pinned;
    QTest::newRow("the first release, a trailing blank line")
        << QByteArray("host=127.0.0.1\r\nmode=manual\r\nport=1080\r\n\r\n") << pinned;
}

void TestCrashRecovery::markers_of_every_version_are_read()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, dump_after);
    // Puts the desktop in the state a killed run would leave, without connecting. The values have
    // to equal the "ours" values in the markers: a key that differs would be taken for the user's
    // own change and left alone.
    for (const auto& [schema, key, value] : {std::tuple{"org.gnome.system.proxy", "mode", "manual"},
                                             std::tuple{"org.gnome.system.proxy.socks", "host", "127.0.0.1"},
                                             std::tuple{"org.gnome.system.proxy.socks", "port", "1080"}})
        gsettings({"set", schema, key, value});
    QVERIFY(write_file(marker_path(), contents));
    StdoutCapture log;
    VPNManager start;
    QCOMPARE(log.lines().filter(RECOVERY_WARNING).size(), 1);
    QCOMPARE(proxy_keys(), SWITCHED_OFF);
    // proxy_keys() gives the same answer for a reset key and for a written default, so this
    // comparison is what separates the version 3 rows from the older ones.
    QCOMPARE(dconf_dump(), dump_after);
    QVERIFY(!QFile::exists(marker_path()));
}

void TestCrashRecovery::recovery_comes_before_the_configuration_file()
{
    connect_and_get_killed();
    // The configuration file cannot be replaced (a full disk would do the same): start-up fails,
    // but only after the desktop is repaired.
    const QString config = QDir::home().filePath(".vexmora-vpn/ss-config.json");
    // Has to succeed: it shows that the killed run did write its configuration at this path, so
    // the obstacle put there next is really in the way.
    QVERIFY(QFile::remove(config));
    // A folder takes the file's name, and the folder inside it keeps it from being empty, so that
    // neither writing to that name nor renaming a file over it can work.
    QVERIFY(QDir().mkpath(config + "/blocked"));
    // A constructor that throws leaves no object, so no destructor of VPNManager runs. The
    // repaired proxy checked next can only be the work of the constructor before it failed.
    QVERIFY_EXCEPTION_THROWN(VPNManager start, std::runtime_error);
    QCOMPARE(proxy_keys(), SWITCHED_OFF);
    // init() does not remove this folder, and while it exists the later tests could not construct
    // a manager.
    QVERIFY(QDir(config).removeRecursively());
}

void TestCrashRecovery::half_written_files_are_cleared_away()
{
    const QString dir = QDir::home().filePath(".vexmora-vpn/");
    // The final name followed by a dot and six letters or digits, the form of temporary name
    // QSaveFile uses; a run killed during a write leaves such files.
    const QStringList litter{"ss-config.json.a1B2c3", "system-proxy.marker.Zz9Yy8"};
    for (const QString& name : litter)
        QVERIFY(write_file(dir + name, "half"));
    // Starts like the temporaries but has a four-letter ending. It guards against clearing by the
    // front part of the name alone, which would delete files the user put there.
    QVERIFY(write_file(dir + "ss-config.json.keep", "not a temporary of ours"));
    VPNManager start;
    for (const QString& name : litter)
        QVERIFY2(!QFile::exists(dir + name), qPrintable(name));
    QVERIFY(QFile::exists(dir + "ss-config.json.keep"));
}

void TestCrashRecovery::the_program_recovers_before_its_window_appears()
{
    connect_and_get_killed();
    QProcess program;
    // Runs the built program itself, because the order of steps in its main function cannot be
    // seen by constructing a VPNManager here.
    program.start(qEnvironmentVariable("VEXMORA_BINARY"), QStringList());
    QVERIFY(program.waitForStarted(WAIT_MS));
    // SIGTERM must not be sent before this line appears. Until a handler is registered the signal
    // simply ends the process, and the check for a normal exit with code 0 could not hold.
    const QString out = read_output_until(program, "Signal handlers registered");
    QVERIFY2(out.contains("Signal handlers registered"), qPrintable(out));
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(WAIT_MS));
    QCOMPARE(program.exitCode(), 0);
    const QStringList lines = out.split('\n');
    // QStringList::indexOf() gives -1 if no line matches, hence the check that follows before the
    // position is used.
    const int warning = lines.indexOf(RECOVERY_WARNING);
    QVERIFY2(warning >= 0, qPrintable(out));
    // The line about the icon is taken as the sign that the graphical part has begun. If it were
    // missing, indexOf() would give -1 and the comparison would fail, so its absence cannot pass
    // unnoticed.
    QVERIFY(warning < lines.indexOf(QRegularExpression("^\\[DEBUG\\] Loaded embedded icon.*")));
    QCOMPARE(proxy_keys(), SWITCHED_OFF);
}

void TestCrashRecovery::a_setting_the_user_changed_is_left_alone()
{
    connect_and_get_killed();
    // Changed after the crash: the marker records 'manual' as the run's value, but the key now
    // holds 'auto'. The key is the user's again, while host and port still match the record and go
    // back to '' and 0.
    gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});
    {
        // Only what still holds our values goes back.
        StdoutCapture log;
        VPNManager next_start;
        QCOMPARE(log.lines().filter(RECOVERY_WARNING).size(), 1);
        QCOMPARE(proxy_keys(), (QStringList{"'auto'", "''", "0"}));
        QVERIFY(!QFile::exists(marker_path()));
    }
    // A second round from a clean start: the first repair has removed its marker, and the block
    // has ended its manager. The user's 'auto' is still set and becomes the earlier value of this
    // run.
    connect_and_get_killed();
    // The SOCKS port 1081 equals what a run sets for the HTTP port. Values are compared key by
    // key, and for the SOCKS port the record says 1080, so this one counts as the user's.
    for (const auto& [schema, key, value] : {std::tuple{"org.gnome.system.proxy", "mode", "auto"},
                                             std::tuple{"org.gnome.system.proxy.socks", "host", "socks.example.org"},
                                             std::tuple{"org.gnome.system.proxy.socks", "port", "1081"}})
        gsettings({"set", schema, key, value});
    StdoutCapture log;
    VPNManager next_start;
    QCOMPARE(proxy_keys(), (QStringList{"'auto'", "'socks.example.org'", "1081"}));
    // The web proxy and the exceptions still held ours: those alone go back.
    QCOMPARE(log.lines().filter(RECOVERY_WARNING).size(), 1);
    QCOMPARE(gsettings({"get", "org.gnome.system.proxy.http", "host"}), QString("''"));
    QCOMPARE(gsettings({"get", "org.gnome.system.proxy.https", "port"}), QString("0"));
    // Just the user's three values remain. The web proxy keys and the ignored hosts are unset
    // again, not written with their defaults.
    QCOMPARE(dconf_dump(), QString("[/]\nmode='auto'\n\n[socks]\nhost='socks.example.org'\nport=1081\n"));
    QVERIFY(!QFile::exists(marker_path()));
}

void TestCrashRecovery::no_marker_means_the_users_own_proxy_is_untouched()
{
    // The very values a run would set, but chosen by the user. Without a marker nothing says that
    // they are left over, and matching values alone must not be enough to switch them off.
    for (const auto& [schema, key, value] : {std::tuple{"org.gnome.system.proxy", "mode", "manual"},
                                             std::tuple{"org.gnome.system.proxy.socks", "host", "127.0.0.1"},
                                             std::tuple{"org.gnome.system.proxy.socks", "port", "1080"}})
        gsettings({"set", schema, key, value});
    StdoutCapture log;
    VPNManager start;
    // A start with nothing to recover prints nothing at all, so any stray message makes this fail.
    QVERIFY(log.text().isEmpty());
    QCOMPARE(proxy_keys(), SWITCHED_ON);
}

void TestCrashRecovery::a_clean_disconnect_leaves_no_marker()
{
    VPNManager manager;
    // Set after the manager was constructed, so the marker shows 'proxy.corp.example' only if the
    // earlier values are read when connecting and not at construction.
    gsettings({"set", "org.gnome.system.proxy.http", "host", "proxy.corp.example"});
    gsettings({"set", "org.gnome.system.proxy.http", "authentication-password", "Secret-of-the-user-42"});
    QVERIFY(manager.connect());
    QFile marker(marker_path());
    // Read while connected, the only time in a clean run when the marker exists. Comparing the
    // whole content also proves that nothing else, above all the password, was written.
    QVERIFY(marker.open(QIODevice::ReadOnly));
    // What the user had (the kept settings only, never their proxy password) and what we set.
    // Keys the user never set are recorded as following the default.
    QCOMPARE(marker.readAll(),
             QByteArray("vexmora-vpn system proxy 3\n"
                        "prior\torg.gnome.system.proxy autoconfig-url\tdefault\t\t''\n"
                        "prior\torg.gnome.system.proxy ignore-hosts\tdefault\t\t['localhost', '127.0.0.0/8', '::1']\n"
                        "prior\torg.gnome.system.proxy mode\tdefault\t\t'none'\n"
                        "prior\torg.gnome.system.proxy.ftp host\tdefault\t\t''\n"
                        "prior\torg.gnome.system.proxy.ftp port\tdefault\t\t0\n"
                        "prior\torg.gnome.system.proxy.http host\tset\t\t'proxy.corp.example'\n"
                        "prior\torg.gnome.system.proxy.http port\tdefault\t\t8080\n"
                        "prior\torg.gnome.system.proxy.http use-authentication\tdefault\t\tfalse\n"
                        "prior\torg.gnome.system.proxy.https host\tdefault\t\t''\n"
                        "prior\torg.gnome.system.proxy.https port\tdefault\t\t0\n"
                        "prior\torg.gnome.system.proxy.socks host\tdefault\t\t''\n"
                        "prior\torg.gnome.system.proxy.socks port\tdefault\t\t0\n"
                        "ours\torg.gnome.system.proxy ignore-hosts\tset\t\t['localhost', '127.0.0.0/8', '::1', "
                        "'10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', '169.254.0.0/16', 'fc00::/7', 'fe80::/10', "
                        "'*.local']\n"
                        "ours\torg.gnome.system.proxy mode\tset\t\t'manual'\n"
                        "ours\torg.gnome.system.proxy.http host\tset\t\t'127.0.0.1'\n"
                        "ours\torg.gnome.system.proxy.http port\tset\t\t1081\n"
                        "ours\torg.gnome.system.proxy.https host\tset\t\t'127.0.0.1'\n"
                        "ours\torg.gnome.system.proxy.https port\tset\t\t1081\n"
                        "ours\torg.gnome.system.proxy.socks host\tset\t\t'127.0.0.1'\n"
                        "ours\torg.gnome.system.proxy.socks port\tset\t\t1080\n"));
    // The mask keeps the two read bits for group and others, and both must be clear: the file
    // tells which proxy the user has.
    QCOMPARE(marker.permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    QVERIFY(manager.disconnect());
    QVERIFY(!QFile::exists(marker_path()));
}

// Builds a QCoreApplication, so no display is needed. The .moc include below is required because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCrashRecovery)
#include "test_crash_recovery.moc"
