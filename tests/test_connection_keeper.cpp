// The tunnel's policy without any window: the real VPNManager and ss-local against the real
// ss-server, driven as a view would drive it, and watched through the signals a view would show.
#include "config/config.h"
#include "test_support.h"
#include "vpn_manager/connection_keeper.h"
#include "vpn_manager/vpn_manager.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace testsupport;

namespace {

// A view's worth of the policy: the manager, the keeper and a record of what it reported.
struct Policy {
    QObject view;
    VPNManager vpn;
    ConnectionKeeper* keeper = new ConnectionKeeper(vpn, &view);
    QStringList reported;

    Policy()
    {
        const auto record = [this](const char* what) { return [this, what] { reported << what; }; };
        QObject::connect(keeper, &ConnectionKeeper::connecting, &view, record("connecting"));
        QObject::connect(keeper, &ConnectionKeeper::toggled_on, &view, record("on"));
        QObject::connect(keeper, &ConnectionKeeper::connect_failed, &view, record("failed"));
        QObject::connect(keeper, &ConnectionKeeper::toggled_off, &view, record("off"));
        QObject::connect(keeper, &ConnectionKeeper::reconnecting, &view, record("reconnecting"));
        QObject::connect(keeper, &ConnectionKeeper::reconnected, &view, record("reconnected"));
        QObject::connect(keeper, &ConnectionKeeper::operation_started, &view, record("busy"));
        QObject::connect(keeper, &ConnectionKeeper::operation_ended, &view, record("idle"));
    }
    ~Policy() { keeper->tear_down_tunnel(); }
};

int count_of(const QStringList& lines, const QString& line)
{
    return static_cast<int>(lines.count(line));
}

}  // namespace

class TestConnectionKeeper : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void a_click_connects_and_the_next_disconnects();
    void the_watchdog_rebuilds_a_dead_tunnel();
    void a_signal_during_an_operation_waits_for_its_end();
    void connect_at_start_tries_again_until_the_tunnel_comes();
    void connect_at_start_gives_up_as_a_failed_click();
    void connect_at_start_waits_for_the_set_up();
    void a_click_ends_connect_at_start();

private:
    std::unique_ptr<TunnelServer> server;
    std::unique_ptr<PageServer> page;
};

void TestConnectionKeeper::initTestCase()
{
    page = std::make_unique<PageServer>();
    const QString page_error = page->start();
    QVERIFY2(page_error.isEmpty(), qPrintable(page_error));
    server = std::make_unique<TunnelServer>();
    const QString error = server->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(config::settings().server_ready());
}

void TestConnectionKeeper::cleanup()
{
    QTRY_VERIFY_WITH_TIMEOUT(child_processes("ss-local").isEmpty(), WAIT_MS);
}

void TestConnectionKeeper::a_click_connects_and_the_next_disconnects()
{
    Policy policy;
    QVERIFY(!policy.keeper->offers_disconnect());
    policy.keeper->toggle();
    QCOMPARE(policy.reported, (QStringList{"busy", "connecting", "on", "idle"}));
    QVERIFY(policy.keeper->offers_disconnect());
    QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));

    policy.reported.clear();
    policy.keeper->toggle();
    QCOMPARE(policy.reported, (QStringList{"busy", "off", "idle"}));
    QVERIFY(!policy.keeper->offers_disconnect());
    QVERIFY(!policy.vpn.holds_process());
}

void TestConnectionKeeper::the_watchdog_rebuilds_a_dead_tunnel()
{
    Policy policy;
    policy.keeper->toggle();
    const qint64 dead = policy.vpn.process_id();
    ::kill(static_cast<pid_t>(dead), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(dead), WAIT_MS);

    policy.reported.clear();
    policy.keeper->rebuild_if_lost();
    QCOMPARE(policy.reported, (QStringList{"busy", "reconnecting", "reconnected", "idle"}));
    QVERIFY(policy.vpn.process_id() != dead);
    QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));

    // A healthy look is no operation at all.
    policy.reported.clear();
    policy.keeper->rebuild_if_lost();
    QVERIFY(policy.reported.isEmpty());
}

void TestConnectionKeeper::a_signal_during_an_operation_waits_for_its_end()
{
    Policy policy;
    QSignalSpy due(policy.keeper, &ConnectionKeeper::signal_due);
    bool postponed = false;
    QObject::connect(policy.keeper, &ConnectionKeeper::connecting, &policy.view, [&] {
        postponed = policy.keeper->postpone_signal(SIGTERM);
        QCOMPARE(due.count(), 0);
    });
    policy.keeper->toggle();
    QVERIFY(postponed);
    QCOMPARE(due.count(), 1);
    QCOMPARE(due.at(0).at(0).toInt(), int{SIGTERM});
    QVERIFY(policy.vpn.is_connected());  // the connect ran to its end first
    // Outside an operation nothing is held back.
    QVERIFY(!policy.keeper->postpone_signal(SIGTERM));
    QCOMPARE(due.count(), 1);
}

// At login the tunnel may not come at once (here: an ss-local that dies at once, then the real one).
void TestConnectionKeeper::connect_at_start_tries_again_until_the_tunnel_comes()
{
    Policy policy;
    policy.keeper->set_connect_at_start_waits({1, 1, 1});
    auto failing = std::make_unique<PathOverride>(fake_bin("dies-at-once"));
    QObject::connect(policy.keeper, &ConnectionKeeper::operation_ended, &policy.view, [&] { failing.reset(); });
    StdoutCapture log;
    policy.keeper->connect_at_start();
    QTRY_VERIFY_WITH_TIMEOUT(policy.reported.contains("on"), WAIT_MS);
    // The first try's failure is not the last word: the status keeps saying "Connecting...".
    QVERIFY2(!policy.reported.contains("failed"), qPrintable(policy.reported.join(" ")));
    QCOMPARE(count_of(policy.reported, "connecting"), 3);  // the first try, still trying, the second
    const QStringList lines = log.lines();
    QCOMPARE(count_of(lines, "[DEBUG] Connecting at start (connect_at_start)"), 1);
    QCOMPARE(count_of(lines, "[DEBUG] Connection failed"), 1);
    QVERIFY(lines.contains("[DEBUG] Connect at start: trying again in 1 s (try 2 of 4)"));
    QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));
}

void TestConnectionKeeper::connect_at_start_gives_up_as_a_failed_click()
{
    PathOverride failing(fake_bin("dies-at-once"));
    Policy policy;
    policy.keeper->set_connect_at_start_waits({1, 1});
    StdoutCapture log;
    policy.keeper->connect_at_start();
    QTRY_VERIFY_WITH_TIMEOUT(policy.reported.contains("failed"), WAIT_MS);
    QCOMPARE(count_of(policy.reported, "failed"), 1);
    QCOMPARE(count_of(log.lines(), "[DEBUG] Connection failed"), 3);
    QVERIFY(log.lines().contains("[WARNING] Connect at start: no tunnel after 3 tries"));
    // Nothing more comes by itself: a check that nothing happens, so a fixed wait, past the time
    // another try would have been due.
    QTest::qWait(2500);
    QCOMPARE(count_of(log.lines(), "[DEBUG] Connection failed"), 3);
    QVERIFY(!policy.keeper->offers_disconnect());
}

void TestConnectionKeeper::connect_at_start_waits_for_the_set_up()
{
    Policy policy;
    policy.keeper->hold_while_setting_up(true);
    policy.keeper->connect_at_start();
    QCoreApplication::processEvents();
    QVERIFY2(policy.reported.isEmpty(), qPrintable(policy.reported.join(" ")));
    QVERIFY(!policy.vpn.holds_process());
    policy.keeper->hold_while_setting_up(false);
    QTRY_VERIFY_WITH_TIMEOUT(policy.reported.contains("on"), WAIT_MS);
    QVERIFY(policy.vpn.is_connected());
}

void TestConnectionKeeper::a_click_ends_connect_at_start()
{
    Policy policy;
    policy.keeper->set_connect_at_start_waits({1, 1, 1});
    {
        PathOverride failing(fake_bin("dies-at-once"));
        policy.keeper->connect_at_start();
        QCOMPARE(count_of(policy.reported, "connecting"), 2);
    }
    policy.keeper->toggle();  // the user connects before the next try
    QCOMPARE(policy.reported.mid(policy.reported.size() - 2), (QStringList{"on", "idle"}));
    const qint64 pid = policy.vpn.process_id();
    StdoutCapture log;
    // A check that nothing happens, so a fixed wait: past the time the next try was due, it does not come.
    QTest::qWait(2500);
    QVERIFY2(!log.text().contains("toggle_connection called"), qPrintable(log.text()));
    QCOMPARE(policy.vpn.process_id(), pid);
}

QTEST_GUILESS_MAIN(TestConnectionKeeper)
#include "test_connection_keeper.moc"
