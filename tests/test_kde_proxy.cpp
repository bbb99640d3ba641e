// The proxy switch on KDE Plasma: kioslaverc written and read back with the real kwriteconfig5 and
// kreadconfig5 in the test's own XDG_CONFIG_HOME, GNOME's keys switched beside it in the test's own
// settings store, and the signal that tells running KDE programs seen on a session bus of the
// test's own.
#include "proxy_readers.h"
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace testsupport;

namespace {

// Both patterns run to the end of the line because QStringList::indexOf wants the whole string to
// match; filter would be content with a part.
const QRegularExpression PROXY_ERROR("^\\[ERROR\\] Linux proxy error: .+");
const QRegularExpression NOT_SWITCHED_ON("^\\[WARNING\\] System proxy not switched on.*");

QString kioslaverc()
{
    // Read from the environment on each call, so it names the same file as the KDE tools started
    // from here, which inherit that variable.
    return QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath("kioslaverc");
}

// Every "[group] key=value" of kioslaverc, sorted: KConfig may reorder keys when it rewrites the file,
// and leaves an emptied group's header behind, neither of which changes a setting.
QStringList entries()
{
    QFile file(kioslaverc());
    // A missing file and one without keys both give an empty list, so a restore may leave an empty
    // file where there was none.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList all;
    QString group;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        // The group is kept in front of each key, as in "[Proxy Settings] ProxyType=1"; after
        // sorting, nothing else would tell equal keys of different groups apart.
        if (line.startsWith('['))
            group = line;
        else if (!line.trimmed().isEmpty())
            all << group + ' ' + line;
    }
    all.sort();
    return all;
}

void set_kde_key(const QString& key, const QString& value)
{
    // Waits for the tool to end, so the next read sees the value. The full path keeps it on the
    // real tool even while a test has changed PATH.
    QProcess::execute("/usr/bin/kwriteconfig5",
                      {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value});
}

// SOCKS5 for programs that speak it, the HTTP front for the web.
const QStringList SWITCHED_ON_KDE{
    "1", "socks://127.0.0.1 1080", "http://127.0.0.1 1081", "http://127.0.0.1 1081", "", "false"};

QStringList kde_proxy_keys()
{
    // Same order as SWITCHED_ON_KDE, since the lists are compared by position. A key that is not
    // set reads as "(absent)", so the empty ftpProxy expected there means a key written with an
    // empty value.
    QStringList values;
    for (const QString key : {"ProxyType", "socksProxy", "httpProxy", "httpsProxy", "ftpProxy", "ReversedException"})
        values << kde_key(key);
    return values;
}

QString gnome_listing()
{
    // Lists the child schemas too, so comparing two listings also catches a changed host or port,
    // not just the mode.
    return gsettings({"list-recursively", "org.gnome.system.proxy"});
}

QString marker_path()
{
    // Gone again after a disconnect, a rollback or a repair; the tests use that as proof that
    // nothing is left to undo.
    return QDir::home().filePath(".vexmora-vpn/system-proxy.marker");
}

// A session bus of the test's own, and dbus-monitor watching it for KIO's reparse signal. GNOME's
// keys go to the dconf service that this bus starts, on the same database.
class SessionBus {
public:
    SessionBus() : saved_address_(qgetenv("DBUS_SESSION_BUS_ADDRESS")) {}
    ~SessionBus()
    {
        // The monitor goes first, while the bus it is connected to still runs. Both have ended
        // before the old address is put back.
        for (QProcess* process : {&monitor_, &daemon_}) {
            process->terminate();
            process->waitForFinished(WAIT_MS);
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved_address_);
    }

    // Returns an empty string on success, otherwise the reason as text for QVERIFY2. Call it
    // before creating the VPNManager whose signals are to be seen.
    QString start()
    {
        // With --nofork the daemon stays the direct child, so terminate() reaches it. The address
        // goes to file descriptor 1, its standard output, where it is read below.
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!daemon_.waitForStarted(WAIT_MS))
            return "cannot start dbus-daemon (scripts/install-deps installs dbus)";
        const QString address = read_output_until(daemon_, "\n").trimmed();
        if (address.isEmpty())
            return "dbus-daemon printed no address";
        // Set before the monitor starts, so that its --session means this bus. Programs started
        // later from this process inherit the address too.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        monitor_.start("dbus-monitor", {"--session", "type='signal',interface='org.kde.KIO.Scheduler'"});
        if (!monitor_.waitForStarted(WAIT_MS))
            return "cannot start dbus-monitor";
        // Its own name on the bus comes first: from then on it sees every signal.
        if (!read_output_until(monitor_, "NameAcquired").contains("NameAcquired"))
            return "dbus-monitor did not join the bus";
        return QString();
    }

    // What dbus-monitor printed for the reparse signals seen so far.
    QStringList signals_seen()
    {
        // Reading empties the process's buffer and a signal may arrive in pieces, so the text is
        // collected and searched from the start each time. The result therefore counts all signals
        // since start().
        seen_ += QString::fromUtf8(monitor_.readAllStandardOutput());
        QStringList found;
        // dbus-monitor opens each signal with these words, so a block is one signal with its
        // arguments. Other traffic, such as NameAcquired, is dropped by the member name, and
        // simplified() puts header and argument on one line.
        for (const QString& block : seen_.split("signal time="))
            if (block.contains("member=reparseSlaveConfiguration"))
                found << block.simplified();
        return found;
    }

private:
    const QByteArray saved_address_;
    QProcess daemon_;
    QProcess monitor_;
    QString seen_;
};

}  // namespace

// Qt Test calls init() and cleanup() around each data row as well, so every row starts with no
// kioslaverc and GNOME's defaults. Each VPNManager is local to its test and is gone by the time
// cleanup() runs.
class TestKdeProxy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void the_users_kde_set_up_is_routed_and_restored_data();
    void the_users_kde_set_up_is_routed_and_restored();
    void a_key_the_user_changed_while_connected_stays();
    void the_systems_own_kioslaverc_never_becomes_the_users_data();
    void the_systems_own_kioslaverc_never_becomes_the_users();
    void kde_programs_are_told_on_the_session_bus();
    void a_bus_that_does_not_answer_is_told_and_undoes_nothing();
    void a_write_that_does_not_land_is_rolled_back_data();
    void a_write_that_does_not_land_is_rolled_back();
    void missing_kde_tools_are_told();
    void other_desktops_leave_kioslaverc_alone_data();
    void other_desktops_leave_kioslaverc_alone();
    void a_killed_run_on_kde_is_repaired_at_the_next_start();

private:
    // One server for the whole run. It is created in initTestCase(), after the check on the
    // settings store, rather than with the object.
    std::unique_ptr<TunnelServer> server;
};

void TestKdeProxy::initTestCase()
{
    // Has to be the first step: init() deletes kioslaverc and resets GNOME's keys. When
    // initTestCase() fails, Qt Test runs none of the tests, so nobody's real settings are touched.
    const QString outside = isolated_store_problem();
    QVERIFY2(outside.isEmpty(), qPrintable("refusing to run outside the isolated settings store: " + outside));
    QVERIFY2(QFile::exists("/usr/bin/kwriteconfig5") && QFile::exists("/usr/bin/kreadconfig5"),
             "kwriteconfig5/kreadconfig5 are missing (scripts/install-deps installs libkf5config-bin)");
    server = std::make_unique<TunnelServer>();
    const QString error = server->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestKdeProxy::init()
{
    // KDE is the default for the tests here; those about other desktops replace it before they
    // create a manager.
    qputenv("XDG_CURRENT_DESKTOP", "KDE");
    QFile::remove(kioslaverc());
    gsettings({"reset-recursively", "org.gnome.system.proxy"});
    gsettings({"reset-recursively", "org.gnome.system.proxy.http"});
    gsettings({"reset-recursively", "org.gnome.system.proxy.socks"});
}

void TestKdeProxy::cleanup()
{
    qunsetenv("XDG_CURRENT_DESKTOP");
    // Runs after a failed test as well. A marker left by one would make the next VPNManager start
    // with a repair.
    QFile::remove(marker_path());
    // Waits for the old proxy process to go, so that it cannot still hold its port when the next
    // test connects.
    QTRY_VERIFY_WITH_TIMEOUT(child_processes("ss-local").isEmpty(), WAIT_MS);
}

void TestKdeProxy::the_users_kde_set_up_is_routed_and_restored_data()
{
    QTest::addColumn<QByteArray>("users");
    // Empty means that no file is written at all, so every key has to be removed again, not set to
    // an empty value.
    QTest::newRow("no kioslaverc") << QByteArray();
    // ReversedException=true makes NoProxyFor the only hosts that use the proxy. It has to be
    // false while connected and true again afterwards.
    QTest::newRow("a company HTTP proxy, reversed exceptions")
        << QByteArray("[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n"
                      "httpsProxy=http://proxy.corp.example 3129\nftpProxy=ftp://ftp.corp.example 2121\n"
                      "NoProxyFor=.corp.example\nReversedException=true\n");
    QTest::newRow("a PAC script") << QByteArray(
        "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad.corp.example/proxy.pac\n");
    // An empty key is not a missing one: ftpProxy= must come back as it was. The groups around it
    // must survive the rewriting.
    QTest::newRow("empty keys beside other groups")
        << QByteArray("[Cache Settings]\nMaxCacheSize=5120\n\n[Proxy Settings]\nProxyType=0\nftpProxy=\n"
                      "socksProxy=\n\n[UserAgent]\nUseDefault=true\n");
    QTest::newRow("values KConfig escapes") << QByteArray(
        "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.example 8080 \\s\nsocksProxy=socks://a\\\\b 1\n");
}

void TestKdeProxy::the_users_kde_set_up_is_routed_and_restored()
{
    QFETCH(QByteArray, users);
    if (!users.isEmpty())
        QVERIFY(write_file(kioslaverc(), users));
    // Both records are taken before the manager exists, so even what its constructor might change
    // would show.
    const QStringList before = entries();
    const QString gnome_before = gnome_listing();

    StdoutCapture log;
    VPNManager manager;
    QVERIFY(manager.connect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::None);
    QCOMPARE(kde_proxy_keys(), SWITCHED_ON_KDE);
    // The local network after the user's own exceptions.
    QVERIFY2(kde_key("NoProxyFor").endsWith("192.168.0.0/16,169.254.0.0/16,fc00::/7,fe80::/10,.local"),
             qPrintable(kde_key("NoProxyFor")));
    // GTK programs on Plasma read GNOME's keys: switched as well.
    QCOMPARE(proxy_keys(), (QStringList{"'manual'", "'127.0.0.1'", "1080"}));
    QVERIFY(log.lines().contains("[DEBUG] Linux proxy enabled successfully"));

    QVERIFY(manager.disconnect());
    // Compares the whole file and not just the proxy keys, so damage to another group fails as
    // well.
    QCOMPARE(entries(), before);
    QCOMPARE(gnome_listing(), gnome_before);
    QVERIFY(!QFile::exists(marker_path()));
    QVERIFY(log.lines().contains("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
    QVERIFY(log.lines().filter(PROXY_ERROR).isEmpty());
}

void TestKdeProxy::a_key_the_user_changed_while_connected_stays()
{
    QVERIFY(write_file(kioslaverc(), "[Proxy Settings]\nProxyType=0\n"));
    VPNManager manager;
    QVERIFY(manager.connect());
    // Stands for a user editing the settings during a connection: httpProxy no longer holds what
    // connect() wrote, which is how disconnect() can tell that it is not its own to put back.
    set_kde_key("httpProxy", "http://chosen.while.connected 8080");

    QVERIFY(manager.disconnect());
    QCOMPARE(kde_key("httpProxy"), QString("http://chosen.while.connected 8080"));
    // What still held our values is put back.
    QCOMPARE(kde_key("ProxyType"), QString("0"));
    // These were not in the file before, so restoring them means deleting them.
    QCOMPARE(kde_key("socksProxy"), QString("(absent)"));
    QCOMPARE(kde_key("ReversedException"), QString("(absent)"));
}

void TestKdeProxy::the_systems_own_kioslaverc_never_becomes_the_users_data()
{
    // No row holds ProxyType, httpProxy or ReversedException, the keys the system file sets. If
    // one of them is in the user's file at the end, it was copied there from the system's.
    QTest::addColumn<QByteArray>("users");
    QTest::newRow("no kioslaverc of the user's") << QByteArray();
    QTest::newRow("other groups only") << QByteArray("[Cache Settings]\nMaxCacheSize=5120\n");
    QTest::newRow("a proxy group without our keys") << QByteArray("[Proxy Settings]\nNoProxyFor=.corp.example\n");
}

// KConfig reads a cascade: the user's file over the system's (/etc/xdg, XDG_CONFIG_DIRS). A proxy an
// administrator set there is not the user's, and must not land in their file on restore.
void TestKdeProxy::the_systems_own_kioslaverc_never_becomes_the_users()
{
    QFETCH(QByteArray, users);
    QTemporaryDir system;
    QVERIFY(write_file(system.filePath("kioslaverc"),
                       "[Proxy Settings]\nProxyType=2\nhttpProxy=http://admin.example 3128\n"
                       "ReversedException=true\n"));
    // Set before any tool is started, since kreadconfig5 finds the system's file through the
    // inherited environment.
    qputenv("XDG_CONFIG_DIRS", system.path().toUtf8());
    if (!users.isEmpty())
        QVERIFY(write_file(kioslaverc(), users));
    const QStringList before = entries();
    // Makes sure that the cascade works at all; otherwise the rest would pass without testing
    // anything.
    QCOMPARE(kde_key("ProxyType"), QString("2"));  // the cascade as KDE programs see it

    VPNManager manager;
    QVERIFY(manager.connect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::None);
    QCOMPARE(kde_proxy_keys(), SWITCHED_ON_KDE);
    QVERIFY(manager.disconnect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::None);
    // Read from the user's file directly. The check through kreadconfig5 below would give 2 even
    // if the system's value had been copied here, so both are needed.
    QCOMPARE(entries(), before);
    QCOMPARE(kde_key("ProxyType"), QString("2"));  // the system's setting holds again
    qunsetenv("XDG_CONFIG_DIRS");
}

void TestKdeProxy::kde_programs_are_told_on_the_session_bus()
{
    // Declared before the manager and so destroyed after it: the bus is there for whatever the
    // manager still does at its end.
    SessionBus bus;
    const QString error = bus.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    StdoutCapture log;
    VPNManager manager;
    QVERIFY(manager.connect());
    // The signal comes from other processes, so the count is polled; the waiting also runs the
    // event loop. One switch gives one signal, however many keys it writes.
    QTRY_COMPARE_WITH_TIMEOUT(bus.signals_seen().size(), 1, WAIT_MS);
    const QString seen = bus.signals_seen().first();
    QVERIFY2(seen.contains("path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler; member=reparseSlaveConfiguration"),
             qPrintable(seen));
    QVERIFY2(seen.endsWith("string \"\""), qPrintable(seen));  // one argument: an empty string
    QVERIFY(log.lines().contains("[DEBUG] KDE programs told to reread their proxy settings"));

    QVERIFY(manager.disconnect());
    // The count goes on from connect's signal, so 2 means one more for the restore.
    QTRY_COMPARE_WITH_TIMEOUT(bus.signals_seen().size(), 2, WAIT_MS);
}

void TestKdeProxy::a_bus_that_does_not_answer_is_told_and_undoes_nothing()
{
    // The real dbus-send, pointed at a bus that is not there; gsettings keeps the test run's bus,
    // which dconf needs.
    PathOverride path(fake_bin("dbus-send-no-bus"));
    StdoutCapture log;
    VPNManager manager;
    QVERIFY(manager.connect());
    // Telling running programs is an extra: the keys are saved already, so its failure is logged
    // but does not count as proxy trouble.
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::None);
    QCOMPARE(kde_proxy_keys(), SWITCHED_ON_KDE);
    // Read before disconnect(), which has a change of its own to announce and could add a second
    // warning.
    const QStringList warnings =
        log.lines().filter(QRegularExpression("^\\[WARNING\\] KDE programs were not told of the proxy change.*"));
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].contains("dbus-send"), qPrintable(warnings[0]));
    QVERIFY(manager.disconnect());
}

void TestKdeProxy::a_write_that_does_not_land_is_rolled_back_data()
{
    // The key whose write gets lost. The rows take it from the beginning, the middle and the end,
    // so the rollback has a different number of finished writes to undo each time.
    QTest::addColumn<QString>("ignored");
    QTest::newRow("the first KDE key, after GNOME's") << "ProxyType";
    QTest::newRow("the user's HTTP proxy") << "httpProxy";
    QTest::newRow("the last key") << "ReversedException";
}

void TestKdeProxy::a_write_that_does_not_land_is_rolled_back()
{
    QFETCH(QString, ignored);
    // The user's values differ from those a switch writes: 0 against 1, true against false, and
    // auto against manual for GNOME below. A lost write or a forgotten rollback therefore shows as
    // a wrong value.
    QVERIFY(write_file(kioslaverc(), "[Proxy Settings]\nProxyType=0\nhttpProxy=http://proxy.corp.example 3128\n"
                                     "ReversedException=true\n"));
    gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});
    const QStringList before = entries();
    const QString gnome_before = gnome_listing();

    VPNManager manager;
    StdoutCapture log;
    {
        PathOverride path(fake_bin("kwriteconfig-ignores"));
        qputenv("VEXMORA_FAKE_KWRITECONFIG_IGNORES", ignored.toUtf8());
        QVERIFY(manager.connect());
        qunsetenv("VEXMORA_FAKE_KWRITECONFIG_IGNORES");
    }
    // The tunnel stays up; both desktops are as the user had them, and the failure is told.
    QVERIFY(manager.is_connected());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::NotSwitchedOn);
    QCOMPARE(entries(), before);
    QCOMPARE(gnome_listing(), gnome_before);
    QVERIFY(!QFile::exists(marker_path()));
    const QStringList lines = log.lines();
    // The error must name the key that was lost, and the warning is searched for from that line
    // on. A result of -1 for either fails the comparison.
    const int error = lines.indexOf(PROXY_ERROR);
    QVERIFY2(error > 0 && lines[error].contains("kioslaverc Proxy Settings " + ignored + " was not saved"),
             qPrintable(log.text()));
    // The rollback tells KDE programs of the keys it put back, before the warning.
    QVERIFY2(lines.indexOf(NOT_SWITCHED_ON, error) > error, qPrintable(log.text()));
    // The rollback has already put everything back, so this must end the tunnel without restoring
    // a second time.
    QVERIFY(manager.disconnect());
    QCOMPARE(entries(), before);
}

void TestKdeProxy::missing_kde_tools_are_told()
{
    // A directory holding only what the tunnel and GNOME's part need. The links are made before
    // PATH is replaced, because findExecutable searches it.
    QTemporaryDir bin;
    for (const QString tool : {"ss-local", "gsettings"})
        QVERIFY(QFile::link(QStandardPaths::findExecutable(tool), bin.filePath(tool)));
    PathOverride path(bin.path(), PathOverride::Replace);
    const QString gnome_before = gnome_listing();
    VPNManager manager;
    StdoutCapture log;
    QVERIFY(manager.connect());
    QCOMPARE(manager.proxy_trouble(), VPNManager::ProxyTrouble::NotSwitchedOn);
    const QStringList errors = log.lines().filter(PROXY_ERROR);
    QCOMPARE(errors.size(), 1);
    // The error names the reading tool: the user's values have to be read before anything may be
    // written, so the attempt ends there and no kioslaverc appears.
    QVERIFY2(errors[0].contains("kreadconfig5"), qPrintable(errors[0]));
    QCOMPARE(gnome_listing(), gnome_before);
    QVERIFY(!QFile::exists(kioslaverc()));
    QVERIFY(manager.disconnect());
}

void TestKdeProxy::other_desktops_leave_kioslaverc_alone_data()
{
    QTest::addColumn<QByteArray>("desktop");
    QTest::newRow("GNOME") << QByteArray("GNOME");
    QTest::newRow("unset") << QByteArray();
    // The variable is a list separated by colons, and only a whole entry counts. A plain search
    // for "KDE" would take this one for Plasma.
    QTest::newRow("a name that merely contains KDE") << QByteArray("KDEish:XFCE");
    // The one row that does count as KDE: second in the list and in small letters.
    QTest::newRow("KDE in a list") << QByteArray("ubuntu:kde");
}

void TestKdeProxy::other_desktops_leave_kioslaverc_alone()
{
    QFETCH(QByteArray, desktop);
    // The "unset" row carries a null array, and init() has already set KDE, so the variable must
    // be removed here rather than left alone.
    if (desktop.isNull())
        qunsetenv("XDG_CURRENT_DESKTOP");
    else
        qputenv("XDG_CURRENT_DESKTOP", desktop);
    VPNManager manager;
    QVERIFY(manager.connect());
    const bool kde = desktop == "ubuntu:kde";
    // init() deleted the file, so finding it here means that this connect() wrote it. GNOME's keys
    // are switched in every row.
    QCOMPARE(QFile::exists(kioslaverc()), kde);
    QCOMPARE(proxy_keys().first(), QString("'manual'"));
    QVERIFY(manager.disconnect());
}

void TestKdeProxy::a_killed_run_on_kde_is_repaired_at_the_next_start()
{
    QVERIFY(write_file(kioslaverc(), "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/proxy.pac\n"));
    const QStringList before = entries();
    QProcess holder;
    // The tunnel runs in a process of its own, so that it can be killed without ending the test.
    // SIGKILL cannot be caught, so none of its clean-up code gets to run.
    const QString report = start_tunnel_holder(holder);
    QVERIFY2(report.contains("TUNNEL_UP"), qPrintable(report));
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(port_free(1080), WAIT_MS);
    // Shows that the kill really left the desktop pointing at a proxy that is gone; without this
    // the repair below might have had nothing to do.
    QCOMPARE(kde_proxy_keys(), SWITCHED_ON_KDE);

    // The next session is a GNOME one: the record still names kioslaverc, so it is repaired too.
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    StdoutCapture log;
    // Creating the manager is enough: the settings are compared right after it, with no connect().
    // The log is set up first because the warning is printed during construction.
    VPNManager manager;
    QCOMPARE(entries(), before);
    QCOMPARE(proxy_keys(), (QStringList{"'none'", "''", "0"}));
    QVERIFY(!QFile::exists(marker_path()));
    QVERIFY(log.lines().filter(QRegularExpression("^\\[WARNING\\] The last run ended with the system proxy")).size() ==
            1);
}

QTEST_GUILESS_MAIN(TestKdeProxy)
#include "test_kde_proxy.moc"
