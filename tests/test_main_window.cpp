#include "config/config.h"
#include "gui/main_window.h"
#include "gui/signal_bridge.h"
#include "test_support.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <csignal>

using namespace testsupport;

namespace {

const QString CONNECTED_STATUS_STYLE = "color: #4CAF50; font-size: 16px; font-weight: bold;";
const QString FAILED_STATUS_STYLE = "color: #ef4444; font-size: 16px; font-weight: bold;";

struct Window {
    MainWindow window;
    QLabel* status = window.findChild<QLabel*>("status_label");
    QPushButton* button = window.findChild<QPushButton*>("connect_btn");
    QSystemTrayIcon* tray = window.findChild<QSystemTrayIcon*>();

    void click() { QTest::mouseClick(button, Qt::LeftButton); }
    QAction* menu_action(const QString& text) const
    {
        for (QAction* action : tray->contextMenu()->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }
};

// Records the text of a label each time it is painted.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QLabel* label) : label_(label) { label->installEventFilter(this); }
    QStringList texts;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == label_ && event->type() == QEvent::Paint)
            texts << label_->text();
        return false;
    }

private:
    QLabel* label_;
};

// The button and the tray's second item offer what a click does.
void expect_disconnect_offered(const Window& w, const QString& status, const QString& style)
{
    QCOMPARE(w.status->text(), status);
    QCOMPARE(w.status->styleSheet(), style);
    QCOMPARE(w.button->text(), QString("Disconnect"));
    QVERIFY(w.button->styleSheet().contains("background-color: #ef4444"));
    QCOMPARE(w.tray->contextMenu()->actions().at(1)->text(), QString("Disconnect"));
}

void expect_connected(const Window& w)
{
    expect_disconnect_offered(w, "✓ Connected", CONNECTED_STATUS_STYLE);
}

void expect_connect_offered(const Window& w, const QString& status, const QString& style)
{
    QCOMPARE(w.status->text(), status);
    QCOMPARE(w.status->styleSheet(), style);
    QCOMPARE(w.button->text(), QString("Connect"));
    QVERIFY(w.button->styleSheet().contains("stop:0 #667eea, stop:1 #764ba2"));
    QCOMPARE(w.tray->contextMenu()->actions().at(1)->text(), QString("Connect"));
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void starts_disconnected_with_its_contents();
    void icon_text_that_is_not_an_image_data();
    void icon_text_that_is_not_an_image();
    void failed_connect_is_shown_in_the_status();
    void click_connects_and_click_again_disconnects();
    void click_after_the_tunnel_died_disconnects();
    void proxy_trouble_is_shown_and_retried();
    void tray_menu_and_double_click();

    void watchdog_rebuilds_a_dead_tunnel();
    void watchdog_reports_a_failed_rebuild();
    void watchdog_leaves_a_healthy_or_idle_tunnel_alone();

    void sigterm_while_connected_takes_the_tunnel_down();
    void signal_during_a_connect_waits_for_it();
    void close_while_disconnected_disconnects_nothing();
    void close_after_the_tunnel_died_switches_the_proxy_off();

private:
    std::unique_ptr<TunnelServer> server;
};

void TestMainWindow::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    config::settings();
    server = std::make_unique<TunnelServer>();
    const QString error = server->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestMainWindow::cleanup()
{
    QTRY_VERIFY_WITH_TIMEOUT(child_processes("ss-local").isEmpty(), 10000);
    QFile::remove(QDir::home().filePath("fake-listener-started"));
}

void TestMainWindow::starts_disconnected_with_its_contents()
{
    StdoutCapture log;
    Window w;
    // (QtTest reports the offscreen platform's missing tray signals on the same stream.)
    QCOMPARE(log.lines().filter(QRegularExpression("^\\[")),
             (QStringList{"[DEBUG] Loaded embedded icon (64x64)", "[DEBUG] Loaded embedded icon (64x64)",
                          "[DEBUG] Tray icon set"}));
    QCOMPARE(w.window.windowTitle(), QString("Vexmora VPN v1.0.0"));
    QCOMPARE(w.window.size(), QSize(400, 600));
    QCOMPARE(w.window.minimumSize(), w.window.maximumSize());
    QVERIFY(!w.window.windowIcon().isNull());
    QCOMPARE(w.window.findChild<QLabel*>("title_label")->text(), QString("Vexmora VPN"));
    QCOMPARE(w.window.findChild<QLabel*>("server_label")->text(), QString("Server: Finland (127.0.0.1)"));
    QCOMPARE(w.window.findChild<QLabel*>("footer_label")->text(), QString("Fast • Secure • Anonymous"));
    expect_connect_offered(w, "Disconnected", "color: #9ca3af; padding: 20px;");
    QCOMPARE(w.button->minimumHeight(), 60);
    QCOMPARE(w.status->alignment(), Qt::AlignCenter);

    QCOMPARE(w.tray->toolTip(), QString("Vexmora VPN"));
    QVERIFY(w.tray->isVisible());
    QVERIFY(!w.tray->icon().isNull());
    QStringList items;
    for (QAction* action : w.tray->contextMenu()->actions())
        items << (action->isSeparator() ? QString("---") : action->text());
    QCOMPARE(items, (QStringList{"Show", "Connect", "---", "Quit"}));
}

void TestMainWindow::icon_text_that_is_not_an_image_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("not Base64") << QByteArray("\n@@@ not base64 @@@\n")
                                << "[ERROR] Failed to load icon: the embedded icon is not valid Base64";
    QTest::newRow("Base64 of no image") << QByteArray("\n") + QByteArray("just some text").toBase64() + "\n"
                                        << "[WARNING] Failed to load embedded icon";
    QTest::newRow("truncated PNG") << QByteArray("\niVBORw0KGgoAAAANSUhEUgAAAEAAAABA\n")
                                   << "[WARNING] Failed to load embedded icon";
}

void TestMainWindow::icon_text_that_is_not_an_image()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, line);
    StdoutCapture log;
    QVERIFY(!MainWindow::icon_from_base64(text.constData()).has_value());
    QCOMPARE(log.lines().filter(QRegularExpression("^\\[")), QStringList{line});
}

void TestMainWindow::failed_connect_is_shown_in_the_status()
{
    PathOverride path(fake_bin("missing"), PathOverride::Replace);
    Window w;
    StdoutCapture log;
    w.click();
    expect_connect_offered(w, "⚠️ Connection Failed", FAILED_STATUS_STYLE);
    const QStringList lines = log.lines();
    QCOMPARE(lines.first(), QString("[DEBUG] toggle_connection called, is_connected=False"));
    QCOMPARE(lines.last(), QString("[DEBUG] Connection failed"));
}

void TestMainWindow::click_connects_and_click_again_disconnects()
{
    Window w;
    {
        StdoutCapture log;
        w.click();
        expect_connected(w);
        QCOMPARE(log.lines().last(), QString("[DEBUG] Connected successfully"));
    }
    const qint64 pid = w.window.manager().process_id();
    StdoutCapture log;
    w.click();
    expect_connect_offered(w, "Disconnected", "color: #9ca3af; font-size: 16px; font-weight: bold;");
    QVERIFY(process_gone(pid));
    const QStringList lines = log.lines();
    QCOMPARE(lines.first(), QString("[DEBUG] toggle_connection called, is_connected=True"));
    // The toggle's own lines frame the manager's.
    QCOMPARE(lines.count("[DEBUG] Disconnecting..."), 2);
    QCOMPARE(lines.count("[DEBUG] Disconnected successfully"), 2);
    QCOMPARE(lines[1], QString("[DEBUG] Disconnecting..."));
    QCOMPARE(lines.last(), QString("[DEBUG] Disconnected successfully"));
}

void TestMainWindow::click_after_the_tunnel_died_disconnects()
{
    Window w;
    w.click();
    expect_connected(w);
    const qint64 dead = w.window.manager().process_id();
    ::kill(static_cast<pid_t>(dead), SIGKILL);
    QTRY_VERIFY(process_gone(dead));

    // The button read "Disconnect", so the click takes the dead tunnel and the proxy down.
    StdoutCapture log;
    w.click();
    QCOMPARE(log.lines().first(), QString("[DEBUG] toggle_connection called, is_connected=True"));
    QVERIFY(!log.lines().contains("[DEBUG] Starting ss-local with config " +
                                  QDir::toNativeSeparators(w.window.manager().config_file)));
    expect_connect_offered(w, "Disconnected", "color: #9ca3af; font-size: 16px; font-weight: bold;");
    QCOMPARE(proxy_keys(), (QStringList{"'none'", "''", "0"}));
    QVERIFY(!w.window.manager().needs_teardown());
}

void TestMainWindow::proxy_trouble_is_shown_and_retried()
{
    Window w;
    PathOverride path(fake_bin("gsettings-fails-on"));
    qputenv("VEXMORA_FAKE_GSETTINGS_FAIL", "set org.gnome.system.proxy mode");
    w.click();
    // Up for programs pointed at it, but the desktop is not routed: not "Connected".
    expect_disconnect_offered(w, "⚠️ Connected, system proxy not set", FAILED_STATUS_STYLE);
    QCOMPARE(proxy_keys(), (QStringList{"'none'", "''", "0"}));

    qunsetenv("VEXMORA_FAKE_GSETTINGS_FAIL");
    w.click();
    QCOMPARE(proxy_keys().first(), QString("'none'"));
    w.click();
    expect_connected(w);
    QCOMPARE(proxy_keys().first(), QString("'manual'"));

    qputenv("VEXMORA_FAKE_GSETTINGS_FAIL", "set org.gnome.system.proxy mode");
    w.click();
    qunsetenv("VEXMORA_FAKE_GSETTINGS_FAIL");
    // The tunnel is down but the desktop may still point at it: the next click tries again.
    QVERIFY(!w.window.manager().holds_process());
    expect_disconnect_offered(w, "⚠️ Disconnected, system proxy still set", FAILED_STATUS_STYLE);
    w.click();
    expect_connect_offered(w, "Disconnected", "color: #9ca3af; font-size: 16px; font-weight: bold;");
    QCOMPARE(proxy_keys(), (QStringList{"'none'", "''", "0"}));
}

void TestMainWindow::tray_menu_and_double_click()
{
    Window w;
    QAction* connect_item = w.menu_action("Connect");
    QVERIFY(connect_item);
    connect_item->trigger();
    expect_connected(w);
    QCOMPARE(connect_item->text(), QString("Disconnect"));
    connect_item->trigger();
    QCOMPARE(w.status->text(), QString("Disconnected"));
    QCOMPARE(connect_item->text(), QString("Connect"));

    w.window.hide();
    w.window.tray_activated(QSystemTrayIcon::Trigger);
    QVERIFY(!w.window.isVisible());
    w.window.tray_activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(w.window.isVisible());
    w.window.hide();
    w.menu_action("Show")->trigger();
    QVERIFY(w.window.isVisible());

    // Quit while connected: tunnel and proxy down, then the event loop ends.
    connect_item->trigger();
    const qint64 pid = w.window.manager().process_id();
    StdoutCapture log;
    QTimer::singleShot(0, w.menu_action("Quit"), &QAction::trigger);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(process_gone(pid));
    QVERIFY(log.lines().contains("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
    QVERIFY(!w.window.manager().needs_teardown());
}

void TestMainWindow::watchdog_rebuilds_a_dead_tunnel()
{
    Window w;
    w.click();
    const qint64 dead = w.window.manager().process_id();
    ::kill(static_cast<pid_t>(dead), SIGKILL);
    QTRY_VERIFY(process_gone(dead));

    w.window.update_status();
    expect_connected(w);
    QVERIFY(w.window.manager().is_connected());
    QVERIFY(w.window.manager().process_id() != dead);
    w.click();
}

void TestMainWindow::watchdog_reports_a_failed_rebuild()
{
    PathOverride path(fake_bin("listener"));
    Window w;
    w.click();
    expect_connected(w);
    // The port stops answering while the process lives on.
    const qint64 pid = w.window.manager().process_id();
    ::kill(static_cast<pid_t>(pid), SIGUSR1);
    QTRY_VERIFY(!w.window.manager()._test_connection());

    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    PaintRecorder painted(w.status);
    StdoutCapture log;
    w.window.update_status();
    // Painted before the blocking rebuild, then replaced by its outcome.
    QVERIFY2(painted.texts.contains("Connection Lost - Reconnecting..."), qPrintable(painted.texts.join(" | ")));
    QVERIFY(process_gone(pid));
    expect_connect_offered(w, "⚠️ Connection Failed", FAILED_STATUS_STYLE);
    QVERIFY(log.lines().contains("[ERROR] ss-local died immediately!"));
    QVERIFY(!w.window.manager().needs_teardown());
}

void TestMainWindow::watchdog_leaves_a_healthy_or_idle_tunnel_alone()
{
    Window w;
    {
        StdoutCapture log;
        w.window.update_status();
        QVERIFY(log.text().isEmpty());
    }
    w.click();
    const qint64 pid = w.window.manager().process_id();
    StdoutCapture log;
    w.window.update_status();
    QVERIFY(log.text().isEmpty());
    QCOMPARE(w.window.manager().process_id(), pid);
    expect_connected(w);
    w.click();
}

void TestMainWindow::sigterm_while_connected_takes_the_tunnel_down()
{
    Window w;
    SignalBridge bridge;
    QObject::connect(&bridge, &SignalBridge::received, &w.window, &MainWindow::signal_handler);
    bridge.install();
    w.click();
    const qint64 pid = w.window.manager().process_id();

    StdoutCapture log;
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    QCOMPARE(QApplication::exec(), 0);
    const QStringList lines = log.lines();
    QCOMPARE(lines.mid(0, 3),
             (QStringList{"", "[DEBUG] Received signal 15, cleaning up...", "[DEBUG] Disconnecting VPN..."}));
    QCOMPARE(lines.last(), QString("[DEBUG] VPN disconnected, proxy reset"));
    QVERIFY(process_gone(pid));
}

void TestMainWindow::signal_during_a_connect_waits_for_it()
{
    Window w;
    SignalBridge bridge;
    QObject::connect(&bridge, &SignalBridge::received, &w.window, &MainWindow::signal_handler);
    bridge.install();

    StdoutCapture log;
    QTimer::singleShot(0, [&] {
        ::raise(SIGINT);  // arrives before the click's connect has even started
        w.click();
    });
    QCOMPARE(QApplication::exec(), 0);
    const QStringList lines = log.lines();
    const int connected = lines.indexOf("[DEBUG] Connected successfully");
    const int received = lines.indexOf("[DEBUG] Received signal 2, cleaning up...");
    QVERIFY2(connected >= 0 && received > connected, qPrintable(log.text()));
    QVERIFY(lines.contains("[DEBUG] VPN disconnected, proxy reset"));
    QVERIFY(!w.window.manager().needs_teardown());
}

void TestMainWindow::close_while_disconnected_disconnects_nothing()
{
    Window w;
    w.window.show();
    StdoutCapture log;
    QVERIFY(w.window.close());
    QCOMPARE(log.lines(), QStringList{"[DEBUG] closeEvent: Disconnecting VPN and quitting..."});
}

void TestMainWindow::close_after_the_tunnel_died_switches_the_proxy_off()
{
    Window w;
    w.window.show();
    w.click();
    const qint64 dead = w.window.manager().process_id();
    ::kill(static_cast<pid_t>(dead), SIGKILL);
    QTRY_VERIFY(process_gone(dead));

    StdoutCapture log;
    QVERIFY(w.window.close());
    const QStringList lines = log.lines();
    QCOMPARE(lines.first(), QString("[DEBUG] closeEvent: Disconnecting VPN and quitting..."));
    QVERIFY(lines.contains("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
    QVERIFY(!w.window.manager().needs_teardown());
}

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
