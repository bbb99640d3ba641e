/*
 * Drives the program's main window against a real local tunnel server and checks what the user
 * would see: the status line, the button, the tray menu, the log on stdout, and the desktop's
 * proxy keys. A tunnel server, a page server and a notification recorder are set up once and
 * shared, while a test that needs a window builds its own and drops it at its end. Operations run
 * inside the click or update_status() call that starts them, so results are checked on the next
 * line; traffic checks and notifications finish later and are waited for. A test that changes the
 * shared server, the settings or the notification service has to put them back, because the tests
 * run one after another in one process.
 */
#include "app/program_end.h"
#include "app/signal_bridge.h"
#include "config/config.h"
#include "gui/autostart.h"
#include "gui/desktop_notice.h"
#include "gui/main_window.h"
#include "gui/xdg_autostart.h"
#include "notification_recorder.h"
#include "test_support.h"
#include "vpn_manager/connection_keeper.h"
#include "vpn_manager/traffic_check.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <csignal>

using namespace testsupport;

namespace {

// Style sheets are compared as whole strings, so even a changed space in the window's own text
// makes the comparing tests fail.
const QString CONNECTED_STATUS_STYLE = "color: #4CAF50; font-size: 16px; font-weight: bold;";
const QString FAILED_STATUS_STYLE = "color: #ef4444; font-size: 16px; font-weight: bold;";
const QString NO_TRAFFIC = "⚠️ Connected, but no traffic passes";
// Applied to single log lines through filter(), so ^ means the start of a line. The final .+
// demands that some reason follows the colon.
const QRegularExpression NO_TRAFFIC_LINE("^\\[WARNING\\] No traffic passes through the tunnel: .+");

// The window with the program's roads out, as the program runs it.
struct Window {
    // Declaration order matters here: the members below take a reference to the window or search
    // its children, so it must be built first. It is also destroyed last, after the ProgramEnd
    // that refers to it. The pointers belong to the window and are not deleted here.
    MainWindow window;
    ProgramEnd end{window};
    QLabel* status = window.findChild<QLabel*>("status_label");
    QPushButton* button = window.findChild<QPushButton*>("connect_btn");
    QSystemTrayIcon* tray = window.findChild<QSystemTrayIcon*>();
    TrafficCheck* check = window.findChild<TrafficCheck*>();
    QTimer* check_timer = window.findChild<QTimer*>("traffic_timer");

    // Delivers the press and release directly, and returns once the window has handled them. A
    // connect or disconnect started by the click is therefore over when the next line of a test
    // runs.
    void click() { QTest::mouseClick(button, Qt::LeftButton); }
    // Looks an item up by the text it has now. The toggle changes its text, so after a connect
    // "Connect" finds nothing and gives null; a test that needs the item across a toggle keeps the
    // pointer, or takes it by its place, at(1).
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
    // Install it on a label whose window outlives the recorder: declared after the Window, it is
    // destroyed first.
    explicit PaintRecorder(QLabel* label) : label_(label) { label->installEventFilter(this); }
    QStringList texts;

protected:
    // A filter sees the event before the label does, so the text read here is the one about to be
    // painted. This catches a status that is shown only briefly and is already replaced when the
    // operation returns.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == label_ && event->type() == QEvent::Paint)
            texts << label_->text();
        // False passes the event on; true would swallow it and the label would not be painted.
        return false;
    }

private:
    QLabel* label_;
};

// Runs `action` each time a widget gets an event of `type`.
class OnEvent : public QObject {
public:
    // The action runs inside the delivery of the event, before the widget handles it. Actions here
    // capture locals by reference, so those locals have to be declared before this object and
    // outlive it.
    OnEvent(QWidget* widget, QEvent::Type type, std::function<void()> action)
        : widget_(widget), type_(type), action_(std::move(action))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == widget_ && event->type() == type_)
            action_();
        return false;
    }

private:
    QWidget* widget_;
    QEvent::Type type_;
    std::function<void()> action_;
};

// The button and the tray's second item offer what a click does.
void expect_disconnect_offered(const Window& w, const QString& status, const QString& style)
{
    // A failed check returns from this helper only. The test is marked as failed, but the calling
    // test function goes on with its next line.
    QCOMPARE(w.status->text(), status);
    QCOMPARE(w.status->styleSheet(), style);
    QCOMPARE(w.button->text(), QString("Disconnect"));
    QVERIFY(w.button->styleSheet().contains("background-color: #ef4444"));
    QCOMPARE(w.tray->contextMenu()->actions().at(1)->text(), QString("Disconnect"));
}

// The fully working state: tunnel up and system proxy set. States with a warning also offer
// "Disconnect", but with another text and the failure style, so they go through
// expect_disconnect_offered directly.
void expect_connected(const Window& w)
{
    expect_disconnect_offered(w, "✓ Connected", CONNECTED_STATUS_STYLE);
}

// The counterpart for a window with nothing left to take down. The style is a parameter because a
// plain "Disconnected" and a failed connect look different while offering the same click.
void expect_connect_offered(const Window& w, const QString& status, const QString& style)
{
    QCOMPARE(w.status->text(), status);
    QCOMPARE(w.status->styleSheet(), style);
    QCOMPARE(w.button->text(), QString("Connect"));
    QVERIFY(w.button->styleSheet().contains("stop:0 #667eea, stop:1 #764ba2"));
    // Taken by position, as the text is what is being checked. Index 1 follows "Show";
    // starts_disconnected_with_its_contents pins that order.
    QCOMPARE(w.tray->contextMenu()->actions().at(1)->text(), QString("Connect"));
}

}  // namespace

// QtTest runs the private slots in the order they are declared: initTestCase once before the rest,
// cleanup after each test function and each data row. A slot whose name ends in _data is not a
// test itself but fills the rows for the test named before the suffix.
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
    void an_unreadable_marker_shows_the_proxy_still_set();
    void tray_menu_and_double_click();
    void start_at_login_from_the_tray();
    void connect_at_start_from_the_tray();
    void terminal_settings_from_the_tray();
    void without_a_tray_notifications_go_to_the_service();
    void a_missing_notification_service_blocks_nothing();

    void traffic_passes_on_a_working_tunnel();
    void no_traffic_is_told_and_a_later_pass_clears_it();
    void a_check_under_way_blocks_nothing_and_ends_with_the_tunnel();
    void the_proxy_warning_outranks_the_traffic_warning();

    void watchdog_rebuilds_a_dead_tunnel();
    void watchdog_reports_a_failed_rebuild_data();
    void watchdog_reports_a_failed_rebuild();
    void controls_are_off_while_an_operation_runs();
    void watchdog_rebuilds_a_stopped_ss_local();
    void watchdog_leaves_a_healthy_or_idle_tunnel_alone();

    void sigterm_while_connected_takes_the_tunnel_down();
    void signal_during_a_connect_waits_for_it();
    void session_end_during_an_operation_waits_for_it_data();
    void session_end_during_an_operation_waits_for_it();
    void close_while_disconnected_disconnects_nothing();
    void close_after_the_tunnel_died_switches_the_proxy_off();

private:
    // Null until initTestCase makes them; the tests use them without a null check. They keep
    // running between tests, so a changed password stays in force until restart_server() is called
    // without one.
    std::unique_ptr<TunnelServer> server;
    std::unique_ptr<PageServer> page;
    // The offscreen platform has no tray: the window's notifications go to the desktop's service.
    NotificationRecorder notifications;
    // Takes the server down and starts it again with `password` (empty: the right one).
    void restart_server(const QString& password = QString());
};

void TestMainWindow::initTestCase()
{
    // By Qt's default, closing the last visible window asks the application to quit. Tests here
    // close windows and later ones still need the event loop, so that is switched off.
    QApplication::setQuitOnLastWindowClosed(false);
    // The traffic check asks a page on loopback, through the tunnel (a deployment setting, read once).
    page = std::make_unique<PageServer>();
    const QString page_error = page->start();
    QVERIFY2(page_error.isEmpty(), qPrintable(page_error));
    // The order is fixed: the page is started, its address is put in the environment, and only
    // then are the settings read. The comparison below also proves that the value arrived, since
    // otherwise the traffic checks would ask some other address.
    qputenv("VEXMORA_VPN_CHECK_URL", page->url().toUtf8());
    QCOMPARE(config::settings().CHECK_URL, page->url());
    server = std::make_unique<TunnelServer>();
    const QString error = server->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(notifications.serve(), "cannot serve org.freedesktop.Notifications on the test's session bus");
}

// May be called while a tunnel is up: no_traffic_is_told_and_a_later_pass_clears_it changes the
// password back under a running ss-local, and its next check passes. Tests that give a wrong
// password must end with the right one restored, or later traffic checks fail.
void TestMainWindow::restart_server(const QString& password)
{
    const QString error = server->restart(password);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Runs when the test function has returned and its Window is destroyed, so an ss-local still among
// the child processes was left behind. The failure is then reported with the test that caused it,
// not with the next one.
void TestMainWindow::cleanup()
{
    QTRY_VERIFY_WITH_TIMEOUT(child_processes("ss-local").isEmpty(), WAIT_MS);
    // The result is ignored: after a test that left no such file, remove() just returns false.
    QFile::remove(QDir::home().filePath("fake-listener-started"));
}

void TestMainWindow::starts_disconnected_with_its_contents()
{
    // The capture has to start before the window is built, as the lines checked below are written
    // by its construction.
    StdoutCapture log;
    Window w;
    // (QtTest reports the offscreen platform's missing tray signals on the same stream.)
    QCOMPARE(log.lines().filter(QRegularExpression("^\\[")),
             (QStringList{"[DEBUG] Loaded embedded icon (64x64)", "[DEBUG] Loaded embedded icon (64x64)",
                          "[DEBUG] Tray icon set"}));
    QCOMPARE(w.window.windowTitle(), QString("Vexmora VPN v1.0.0"));
    QCOMPARE(w.window.size(), QSize(400, 600));
    // Equal minimum and maximum sizes mean the window cannot be resized from its 400x600.
    QCOMPARE(w.window.minimumSize(), w.window.maximumSize());
    QVERIFY(!w.window.windowIcon().isNull());
    QCOMPARE(w.window.findChild<QLabel*>("title_label")->text(), QString("Vexmora VPN"));
    QCOMPARE(w.window.findChild<QLabel*>("server_label")->text(), QString("Server: Finland (127.0.0.1)"));
    QCOMPARE(w.window.findChild<QLabel*>("footer_label")->text(), QString("Fast • Secure • Anonymous"));
    // The style at the start is not the one shown after a disconnect, which has a font size and
    // weight instead of padding. That is why this string is written out and not shared.
    expect_connect_offered(w, "Disconnected", "color: #9ca3af; padding: 20px;");
    QCOMPARE(w.button->minimumHeight(), 60);
    QCOMPARE(w.status->alignment(), Qt::AlignCenter);

    QCOMPARE(w.tray->toolTip(), QString("Vexmora VPN"));
    QVERIFY(w.tray->isVisible());
    QVERIFY(!w.tray->icon().isNull());
    QStringList items;
    for (QAction* action : w.tray->contextMenu()->actions())
        items << (action->isSeparator() ? QString("---") : action->text());
    // The full list in order, separators included. Adding or moving an item above the toggle also
    // breaks the places that take it as actions().at(1).
    QCOMPARE(items, (QStringList{"Show", "Connect", "---", "Start at login", "Connect at start",
                                 "Copy terminal proxy settings", "Server...", "---", "Quit"}));
    QVERIFY(w.menu_action("Start at login")->isCheckable());
    QVERIFY(!w.menu_action("Start at login")->isChecked());
}

// Two stages can fail, each with its own log line: decoding the Base64 and reading the image. The
// first row stops at the decoding; the other two must get past it, with line breaks around the
// text, and fail only as images.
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
    // Static, so no window is needed. A failure comes back as an empty optional plus exactly one
    // log line, not as a null icon.
    QVERIFY(!MainWindow::icon_from_base64(text.constData()).has_value());
    QCOMPARE(log.lines().filter(QRegularExpression("^\\[")), QStringList{line});
}

void TestMainWindow::failed_connect_is_shown_in_the_status()
{
    // Replaces the whole search path instead of adding to it, so that the programs installed on
    // the machine cannot make this connect succeed.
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
        // The inner block ends this capture before the second one starts further down, so each log
        // holds the lines of one click.
        StdoutCapture log;
        w.click();
        expect_connected(w);
        QCOMPARE(log.lines().last(), QString("[DEBUG] Connected successfully"));
    }
    // Read while connected: after the disconnect the manager holds no process to ask for, and the
    // old id is needed to check that it ended.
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
    // Four lines matter in this log: the toggle's "Disconnecting..." at index 1, the manager's own
    // pair inside, and the toggle's "Disconnected successfully" at the end.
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
    // The signal takes effect on its own time. Without the wait, the click could still meet a
    // living process and the test would not cover a dead tunnel.
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(dead), WAIT_MS);

    // The button read "Disconnect", so the click takes the dead tunnel and the proxy down.
    StdoutCapture log;
    w.click();
    // True although the process is gone: the toggle goes by what the window last offered, not by a
    // fresh look at the process. The missing "Starting ss-local" line then shows that the click
    // did not reconnect.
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
    // The failed mode leaves nothing half set: host and port are back at their defaults too, not
    // only the mode.
    QCOMPARE(proxy_keys(), (QStringList{"'none'", "''", "0"}));

    qunsetenv("VEXMORA_FAKE_GSETTINGS_FAIL");
    // This click is a disconnect, because the button offered "Disconnect" in spite of the trouble.
    // Only the next one connects again, now with a working gsettings, and sets the mode to manual.
    w.click();
    QCOMPARE(proxy_keys().first(), QString("'none'"));
    w.click();
    expect_connected(w);
    QCOMPARE(proxy_keys().first(), QString("'manual'"));

    // The mode was at its default: the switch-off resets it.
    qputenv("VEXMORA_FAKE_GSETTINGS_FAIL", "reset org.gnome.system.proxy mode");
    // Only the reset of the mode fails during this click. The variable is cleared right after it,
    // so the click further down can succeed.
    w.click();
    qunsetenv("VEXMORA_FAKE_GSETTINGS_FAIL");
    // The tunnel is down but the desktop may still point at it: the next click tries again.
    QVERIFY(!w.window.manager().holds_process());
    expect_disconnect_offered(w, "⚠️ Disconnected, system proxy still set", FAILED_STATUS_STYLE);
    w.click();
    expect_connect_offered(w, "Disconnected", "color: #9ca3af; font-size: 16px; font-weight: bold;");
    QCOMPARE(proxy_keys(), (QStringList{"'none'", "''", "0"}));
}

// A marker from a newer version, say: nothing in it can be undone, but the desktop may still point at
// the tunnel, so the window says so until a switch-off has run.
void TestMainWindow::an_unreadable_marker_shows_the_proxy_still_set()
{
    const QString marker = QDir::home().filePath(".vexmora-vpn/system-proxy.marker");
    QVERIFY(write_file(marker, "vexmora-vpn system proxy 99\n"));
    {
        // Building the window is enough to deal with the marker: the warning is up and the file
        // gone from its place before any click.
        Window w;
        expect_disconnect_offered(w, "⚠️ Disconnected, system proxy still set", FAILED_STATUS_STYLE);
        QVERIFY(!QFile::exists(marker));
        w.click();
        expect_connect_offered(w, "Disconnected", "color: #9ca3af; font-size: 16px; font-weight: bold;");
    }
    QDir app(QDir::home().filePath(".vexmora-vpn"));
    // The marker was renamed, not deleted, so its content is kept under a name with a suffix.
    // Exactly one copy is expected, and it is removed so that it cannot be counted again.
    const QStringList kept = app.entryList({"system-proxy.marker.unreadable-*"}, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QVERIFY(app.remove(kept.first()));
}

void TestMainWindow::tray_menu_and_double_click()
{
    Window w;
    // Kept as a pointer, because the same action reads "Disconnect" after the first trigger and
    // could not be found by its old text.
    QAction* connect_item = w.menu_action("Connect");
    QVERIFY(connect_item);
    connect_item->trigger();
    expect_connected(w);
    QCOMPARE(connect_item->text(), QString("Disconnect"));
    connect_item->trigger();
    QCOMPARE(w.status->text(), QString("Disconnected"));
    QCOMPARE(connect_item->text(), QString("Connect"));

    w.window.hide();
    // Called directly, as there is no tray to click on. A single click leaves a hidden window
    // hidden; only the double click brings it back.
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
    // The zero timer fires once exec() runs. Triggered before that, the quit would come when no
    // event loop was there to end, and exec() would then wait on.
    QTimer::singleShot(0, w.menu_action("Quit"), &QAction::trigger);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(process_gone(pid));
    QVERIFY(log.lines().contains("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
    // Checked while the window still exists, so it was the quit that took everything down and not
    // the window's destruction.
    QVERIFY(!w.window.manager().needs_teardown());
}

void TestMainWindow::start_at_login_from_the_tray()
{
    Window w;
    QAction* item = w.menu_action("Start at login");
    const QString entry = QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath("autostart/vexmora-vpn.desktop");
    QCOMPARE(autostart::entry_path(), entry);

    item->trigger();
    QVERIFY(item->isChecked());
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    // The entry names the running program by its absolute path, here the test binary itself. With
    // --minimized, a start at login can be told from a start by hand.
    QVERIFY2(lines.contains("Exec=" + QCoreApplication::applicationFilePath() + " --minimized"),
             qPrintable(lines.join('|')));
    QVERIFY(QFileInfo(QCoreApplication::applicationFilePath()).isAbsolute());

    item->trigger();
    QVERIFY(!item->isChecked());
    QVERIFY(!QFile::exists(entry));

    // Set or removed elsewhere meanwhile: the menu shows the state when it opens.
    QVERIFY(write_file(entry, "[Desktop Entry]\nType=Application\nExec=vexmora-vpn --minimized\n"));
    // Emitted by hand in place of opening the menu. Before it, the item still shows the state of
    // the last trigger and knows nothing of the file written above.
    emit w.tray->contextMenu()->aboutToShow();
    QVERIFY(item->isChecked());

    // A place that cannot take the entry: told, and the item shows what holds.
    QFile::remove(entry);
    emit w.tray->contextMenu()->aboutToShow();
    QDir(QFileInfo(entry).path()).removeRecursively();
    // With a plain file in the folder's place the entry cannot be created, whatever rights the
    // user running the test has.
    QVERIFY(write_file(QFileInfo(entry).path(), "a file where the autostart folder belongs"));
    StdoutCapture log;
    item->trigger();
    // Triggering a checkable item ticks it first, so this shows that the failure took the tick
    // back.
    QVERIFY(!item->isChecked());
    QVERIFY2(log.lines().filter(QRegularExpression("^\\[ERROR\\] Start at login: .+")).size() == 1,
             qPrintable(log.text()));
    QCOMPARE(w.window.last_notification(), QString("Start at login could not be changed"));
    QFile::remove(QFileInfo(entry).path());
}

// Kept in the user's settings file beside what the user has there, for the next start.
void TestMainWindow::connect_at_start_from_the_tray()
{
    const QString file = config::user_deployment_file(QProcessEnvironment::systemEnvironment());
    // A comment line and Windows line ends, to check that saving keeps both: the new line is added
    // after what is there, and ends in \r\n like the others.
    QVERIFY(write_file(file, "# mine\r\ncheck_url=" + page->url().toUtf8() + "\r\n"));
    Window w;
    QAction* item = w.menu_action("Connect at start");
    QVERIFY(item && item->isCheckable() && !item->isChecked());

    item->trigger();
    QVERIFY(item->isChecked());
    QVERIFY(config::settings().CONNECT_AT_START);
    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), "# mine\r\ncheck_url=" + page->url().toUtf8() + "\r\nconnect_at_start=true\r\n");
    // Closed so that the same object can be opened again below; open() on a device that is already
    // open fails.
    written.close();
    item->trigger();
    QVERIFY(!item->isChecked());
    // The settings belong to the whole process, so the value has to be false again here, or
    // windows built by later tests would see it on.
    QVERIFY(!config::settings().CONNECT_AT_START);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(written.readAll().endsWith("connect_at_start=false\r\n"));
    written.close();

    // A file that cannot be written: told, and the item shows what holds.
    QFile::remove(file);
    // A folder cannot be opened for writing as a file, so the save fails. It is removed at the end
    // so that later saves find the place free.
    QVERIFY(QDir().mkpath(file));  // a folder where the file belongs
    StdoutCapture log;
    item->trigger();
    QVERIFY(!item->isChecked());
    QVERIFY2(log.lines().filter(QRegularExpression("^\\[ERROR\\] Connect at start: .+")).size() == 1,
             qPrintable(log.text()));
    QCOMPARE(w.window.last_notification(), QString("Connect at start could not be changed"));
    QDir(file).removeRecursively();
}

void TestMainWindow::terminal_settings_from_the_tray()
{
    Window w;
    // Emptied first, so that text left from before cannot pass for what the menu item copied.
    QGuiApplication::clipboard()->clear();
    w.menu_action("Copy terminal proxy settings")->trigger();
    const QString copied = QGuiApplication::clipboard()->text();
    // With socks5h the proxy resolves host names, while plain socks5 leaves that to the client.
    // The variables come in capitals and in small letters because programs differ in which they
    // read.
    QVERIFY2(copied.startsWith("export ALL_PROXY=socks5h://127.0.0.1:1080 all_proxy=socks5h://127.0.0.1:1080\n"),
             qPrintable(copied));
    QVERIFY(copied.endsWith("export NO_PROXY=localhost,127.0.0.1,::1 no_proxy=localhost,127.0.0.1,::1\n"));
    QCOMPARE(w.window.last_notification(), QString("Terminal proxy settings copied: paste them into a terminal"));
    QVERIFY(!copied.contains("HTTP_PROXY"));  // no HTTP front listens while disconnected

    w.click();
    QVERIFY(w.window.manager().http_front_listening());
    // Copied again, because the text depends on the state: the HTTP lines, on port 1081 next to
    // SOCKS on 1080, are there only while the HTTP front listens.
    w.menu_action("Copy terminal proxy settings")->trigger();
    QVERIFY2(QGuiApplication::clipboard()->text().contains(
                 "\nexport HTTP_PROXY=http://127.0.0.1:1081 http_proxy=http://127.0.0.1:1081 "
                 "HTTPS_PROXY=http://127.0.0.1:1081 https_proxy=http://127.0.0.1:1081\n"),
             qPrintable(QGuiApplication::clipboard()->text()));
    w.click();
}

// No tray (the offscreen platform has none): each message goes to the notification service once,
// titled with the program's name and icon.
void TestMainWindow::without_a_tray_notifications_go_to_the_service()
{
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    // What earlier tests sent is still on its way: it arrives before a message sent the same way.
    desktop_notice::send("the earlier tests' last");
    QTRY_VERIFY_WITH_TIMEOUT(!notifications.received.isEmpty() &&
                                 notifications.received.last().endsWith("|the earlier tests' last"),
                             WAIT_MS);
    notifications.received.clear();
    Window w;
    w.click();
    expect_connected(w);
    w.click();
    expect_connect_offered(w, "Disconnected", "color: #9ca3af; font-size: 16px; font-weight: bold;");
    const QString sent = "Vexmora VPN|0|vexmora-vpn|Vexmora VPN|";
    // The whole list is compared, so a message sent twice fails as surely as a missing one. The
    // recorded fields are joined by bars, with the message last.
    QTRY_COMPARE_WITH_TIMEOUT(notifications.received,
                              (QStringList{sent + "Connected successfully", sent + "Disconnected"}), WAIT_MS);
    QCOMPARE(w.window.last_notification(), QString("Disconnected"));
}

// No service answers (the one D-Bus would start cannot without a display): the click is not held
// up, the window tells what happened, and the log says the notification was not shown.
void TestMainWindow::a_missing_notification_service_blocks_nothing()
{
    notifications.stop_serving();
    Window w;
    StdoutCapture log;
    w.click();
    expect_connected(w);
    const QRegularExpression not_shown("^\\[WARNING\\] Notification not shown: .+");
    QTRY_VERIFY_WITH_TIMEOUT(!log.lines().filter(not_shown).isEmpty(), WAIT_MS);
    // Written once the service's failure came back, after the click was done with.
    const QStringList lines = log.lines();
    // Compares places in the log: a higher index for the failure means that the click was reported
    // as done before the service's answer came.
    QVERIFY2(lines.indexOf(not_shown) > lines.indexOf("[DEBUG] Connected successfully"), qPrintable(lines.join('\n')));
    QCOMPARE(w.status->text(), QString("✓ Connected"));
    QCOMPARE(w.window.last_notification(), QString("Connected successfully"));
    // The recorder is shared by the whole class, so it is put back on the bus for the tests that
    // follow.
    QVERIFY2(notifications.serve(), "cannot serve org.freedesktop.Notifications again");
}

void TestMainWindow::traffic_passes_on_a_working_tunnel()
{
    Window w;
    QVERIFY(w.check);
    // Set up before the click, since the click starts the check. The signal carries whether
    // traffic passed, then a text: the HTTP status line on success, as here.
    QSignalSpy checked(w.check, &TrafficCheck::finished);
    StdoutCapture log;
    w.click();
    QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 1, WAIT_MS);
    QVERIFY2(checked[0][0].toBool(), qPrintable(checked[0][1].toString()));
    QCOMPARE(checked[0][1].toString(), QString("HTTP/1.0 200 OK"));
    expect_connected(w);
    QVERIFY(log.lines().filter(NO_TRAFFIC_LINE).isEmpty());
    // Asked again every 60 s while connected, never while disconnected.
    QVERIFY(w.check_timer->isActive());
    QCOMPARE(w.check_timer->interval(), 60000);
    w.click();
    QVERIFY(!w.check_timer->isActive());
    QVERIFY(!w.check->running());
}

void TestMainWindow::no_traffic_is_told_and_a_later_pass_clears_it()
{
    // The local end of the tunnel does not find out about a wrong password when it starts: it
    // listens as usual, and only traffic sent through it gets no answer.
    restart_server("a-password-that-is-not-ours");
    Window w;
    StdoutCapture log;
    w.click();
    // The tunnel is up locally, so the click connected; the check finds that nothing passes.
    QTRY_COMPARE_WITH_TIMEOUT(w.status->text(), NO_TRAFFIC, WAIT_MS);
    expect_disconnect_offered(w, NO_TRAFFIC, FAILED_STATUS_STYLE);
    QVERIFY(w.window.manager().is_connected());
    QCOMPARE(w.window.last_notification(),
             QString("Connected, but no traffic passes: check the server address and password"));
    const QStringList warnings = log.lines().filter(NO_TRAFFIC_LINE);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].endsWith("(asked " + page->url() + ")"), qPrintable(warnings[0]));

    restart_server();
    // Made only now, so that the failed check above is not counted and a size of 1 means the new
    // check.
    QSignalSpy checked(w.check, &TrafficCheck::finished);
    // Asked for by hand, to spare the wait for the 60 s timer. The tunnel was not rebuilt; only
    // the server behind it changed.
    w.window.connection_keeper().check_traffic();
    QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 1, WAIT_MS);
    expect_connected(w);
    QVERIFY(log.lines().contains("[DEBUG] Traffic passes through the tunnel again (HTTP/1.0 200 OK)"));
    w.click();
}

void TestMainWindow::a_check_under_way_blocks_nothing_and_ends_with_the_tunnel()
{
    restart_server("a-password-that-is-not-ours");
    Window w;
    QSignalSpy checked(w.check, &TrafficCheck::finished);
    w.click();
    // The click has returned while the check waits for its answer, and the window goes on.
    QVERIFY(w.check->running());
    // Set by a zero timer, which needs the event loop. If the check blocked the window, the flag
    // would not be set while the check is still running.
    bool other_events_ran = false;
    QTimer::singleShot(0, [&] { other_events_ran = true; });
    QTRY_VERIFY_WITH_TIMEOUT(other_events_ran, WAIT_MS);
    QVERIFY(w.check->running());
    expect_connected(w);

    StdoutCapture log;
    w.click();
    QVERIFY(!w.check->running());
    QCOMPARE(checked.size(), 0);
    // A check that nothing comes, so a fixed wait: past the check's deadline, nothing may come.
    QTest::qWait(TrafficCheck::TIMEOUT_MS + 500);
    QCOMPARE(checked.size(), 0);
    QVERIFY(log.lines().filter(NO_TRAFFIC_LINE).isEmpty());
    QCOMPARE(w.status->text(), QString("Disconnected"));
    restart_server();
}

void TestMainWindow::the_proxy_warning_outranks_the_traffic_warning()
{
    restart_server("a-password-that-is-not-ours");
    Window w;
    PathOverride path(fake_bin("gsettings-fails-on"));
    qputenv("VEXMORA_FAKE_GSETTINGS_FAIL", "set org.gnome.system.proxy mode");
    QSignalSpy checked(w.check, &TrafficCheck::finished);
    StdoutCapture log;
    w.click();
    // Only the connect is to fail. The traffic check starts from the same click but ends later, so
    // both troubles exist at once.
    qunsetenv("VEXMORA_FAKE_GSETTINGS_FAIL");
    QTRY_COMPARE_WITH_TIMEOUT(checked.size(), 1, WAIT_MS);
    QVERIFY(!checked[0][0].toBool());
    // The failed check still gets its line in the log. Only the status line has room for one
    // warning, and it keeps the one about the proxy.
    QCOMPARE(log.lines().filter(NO_TRAFFIC_LINE).size(), 1);
    expect_disconnect_offered(w, "⚠️ Connected, system proxy not set", FAILED_STATUS_STYLE);
    w.click();
    restart_server();
}

void TestMainWindow::watchdog_rebuilds_a_dead_tunnel()
{
    Window w;
    w.click();
    const qint64 dead = w.window.manager().process_id();
    ::kill(static_cast<pid_t>(dead), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(dead), WAIT_MS);

    // Stands for one look of the watchdog. The rebuild runs inside the call, so the window can be
    // checked as soon as it returns.
    w.window.update_status();
    expect_connected(w);
    QVERIFY(w.window.manager().is_connected());
    // A new process id proves a rebuild; is_connected() alone would not tell the new tunnel from
    // the old one.
    QVERIFY(w.window.manager().process_id() != dead);
    w.click();
}

void TestMainWindow::watchdog_reports_a_failed_rebuild_data()
{
    QTest::addColumn<bool>("restore_fails");  // the rebuild's switch-off cannot put the proxy back
    QTest::newRow("proxy put back") << false;
    QTest::newRow("proxy still set") << true;
}

void TestMainWindow::watchdog_reports_a_failed_rebuild()
{
    QFETCH(bool, restore_fails);
    PathOverride path(fake_bin("listener"));
    PathOverride failing_store(fake_bin("gsettings-fails-on"));
    Window w;
    w.click();
    // Up, though the stand-in tunnel passes no traffic: the check may already have said so.
    QVERIFY(w.window.manager().is_connected());
    // The port stops answering while the process lives on.
    const qint64 pid = w.window.manager().process_id();
    ::kill(static_cast<pid_t>(pid), SIGUSR1);
    QTRY_VERIFY_WITH_TIMEOUT(!w.window.manager()._test_connection(), WAIT_MS);

    w.window.show();
    // A window that is not yet on the screen gets no paint events, and the recorder would see
    // nothing.
    QVERIFY(QTest::qWaitForWindowExposed(&w.window, WAIT_MS));
    PaintRecorder painted(w.status);
    StdoutCapture log;
    // Set only around the watchdog's look, so the first connect works and the later click can put
    // the proxy back.
    if (restore_fails)  // the mode was at its default: the switch-off resets it
        qputenv("VEXMORA_FAKE_GSETTINGS_FAIL", "reset org.gnome.system.proxy mode");
    w.window.update_status();
    qunsetenv("VEXMORA_FAKE_GSETTINGS_FAIL");
    // Painted before the blocking rebuild, then replaced by its outcome.
    QVERIFY2(painted.texts.contains("Connection Lost - Reconnecting..."), qPrintable(painted.texts.join(" | ")));
    QVERIFY(process_gone(pid));
    QVERIFY(log.lines().contains("[ERROR] SOCKS5 test failed!"));
    if (!restore_fails) {
        expect_connect_offered(w, "⚠️ Connection Failed", FAILED_STATUS_STYLE);
        QVERIFY(!w.window.manager().needs_teardown());
        return;
    }
    // The tunnel is down and the desktop may still point at it: both are told, and a click retries.
    expect_disconnect_offered(w, "⚠️ Connection Failed, system proxy still set", FAILED_STATUS_STYLE);
    // The reset failed, so the mode is still the one set by the connect. This is what the second
    // half of the status text warns of.
    QCOMPARE(proxy_keys().first(), QString("'manual'"));
    w.click();
    expect_connect_offered(w, "Disconnected", "color: #9ca3af; font-size: 16px; font-weight: bold;");
    QCOMPARE(proxy_keys(), (QStringList{"'none'", "''", "0"}));
}

void TestMainWindow::controls_are_off_while_an_operation_runs()
{
    Window w;
    w.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window, WAIT_MS));
    QAction* toggle = w.tray->contextMenu()->actions().at(1);
    // What the controls allowed each time the status line was painted.
    QStringList seen;
    // The controls are off only while the operation runs and are on again when the click returns,
    // so their state has to be noted from inside, at each paint of the status line.
    const OnEvent record(w.status, QEvent::Paint, [&] {
        seen << QString("%1: button %2, tray %3")
                    .arg(w.status->text(), w.button->isEnabled() ? "on" : "off", toggle->isEnabled() ? "on" : "off");
    });
    w.click();
    expect_connected(w);
    QVERIFY(w.button->isEnabled() && toggle->isEnabled());
    const qint64 dead = w.window.manager().process_id();
    ::kill(static_cast<pid_t>(dead), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(dead), WAIT_MS);
    w.window.update_status();  // the watchdog's rebuild is an operation too
    expect_connected(w);
    QVERIFY(w.button->isEnabled() && toggle->isEnabled());
    QVERIFY2(seen.contains("Connecting...: button off, tray off"), qPrintable(seen.join(" | ")));
    QVERIFY2(seen.contains("Connection Lost - Reconnecting...: button off, tray off"), qPrintable(seen.join(" | ")));
    w.click();
}

void TestMainWindow::watchdog_rebuilds_a_stopped_ss_local()
{
    Window w;
    w.click();
    const qint64 stopped = w.window.manager().process_id();
    // Stopped, it still holds the port and the kernel still completes connections to it.
    ::kill(static_cast<pid_t>(stopped), SIGSTOP);
    StdoutCapture log;
    w.window.update_status();
    // A stopped process does not act on SIGTERM until it is continued, so this also checks that
    // the teardown gets rid of a process that does not react.
    QVERIFY(process_gone(stopped));
    QVERIFY(w.window.manager().process_id() != stopped);
    QVERIFY(w.window.manager().is_connected());
    QVERIFY(log.lines().contains(QString("[DEBUG] Terminating ss-local (PID=%1)...").arg(stopped)));
    expect_connected(w);
    // Fetches a page through the new tunnel, which shows that it carries traffic and does not
    // merely accept connections.
    QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));
    w.click();
}

void TestMainWindow::watchdog_leaves_a_healthy_or_idle_tunnel_alone()
{
    Window w;
    // A look that finds nothing to rebuild is no operation: the button stays on throughout.
    int switched = 0;
    // Counts both directions: an operation that switches the button off and on again adds two,
    // even though the button looks the same before and after.
    const OnEvent count(w.button, QEvent::EnabledChange, [&] { ++switched; });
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
    // The click itself switched the button, so its count is the base. The look that follows must
    // add nothing to it.
    const int by_the_click = switched;
    w.window.update_status();
    QCOMPARE(switched, by_the_click);
    w.click();
}

void TestMainWindow::sigterm_while_connected_takes_the_tunnel_down()
{
    Window w;
    SignalBridge bridge;
    // Connected before install(), so a signal that arrives right after the installation already
    // has a receiver.
    QObject::connect(&bridge, &SignalBridge::received, &w.end, &ProgramEnd::signal_handler);
    bridge.install();
    w.click();
    const qint64 pid = w.window.manager().process_id();

    StdoutCapture log;
    // Raised from inside the event loop, where the program would normally receive it. Without the
    // bridge, SIGTERM would end the test process on the spot.
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    QCOMPARE(QApplication::exec(), 0);
    const QStringList lines = log.lines();
    // The first entry is empty because the output starts with a line break before the message.
    // Signal 15 is SIGTERM.
    QCOMPARE(lines.mid(0, 3),
             (QStringList{"", "[DEBUG] Received signal 15, cleaning up...", "[DEBUG] Disconnecting VPN..."}));
    QCOMPARE(lines.last(), QString("[DEBUG] VPN disconnected, proxy reset"));
    QVERIFY(process_gone(pid));
}

void TestMainWindow::signal_during_a_connect_waits_for_it()
{
    Window w;
    SignalBridge bridge;
    QObject::connect(&bridge, &SignalBridge::received, &w.end, &ProgramEnd::signal_handler);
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
    // The signal was raised first but is logged second, as it waits for the connect to finish.
    // indexOf gives -1 for a missing line, so connected >= 0 is needed: otherwise a connect that
    // did not happen would pass as the earlier one.
    QVERIFY2(connected >= 0 && received > connected, qPrintable(log.text()));
    QVERIFY(lines.contains("[DEBUG] VPN disconnected, proxy reset"));
    QVERIFY(!w.window.manager().needs_teardown());
}

// Windows tells of the session's end inside an operation's one pass of pending events (a connect's,
// or a watchdog rebuild's); a timer due at once fires in that pass just the same. The end must wait
// for the operation: torn down in the middle, the operation would switch the proxy on again after it.
void TestMainWindow::session_end_during_an_operation_waits_for_it_data()
{
    // The two columns give four rows: which operation is interrupted, and by which of the two
    // roads the end arrives. All four must leave the log lines in the same order.
    QTest::addColumn<bool>("rebuild");
    QTest::addColumn<bool>("as_quit");
    QTest::newRow("connect, the session manager's end") << false << false;
    QTest::newRow("connect, Qt quitting at the end") << false << true;
    QTest::newRow("watchdog rebuild, the session manager's end") << true << false;
    QTest::newRow("watchdog rebuild, Qt quitting at the end") << true << true;
}

void TestMainWindow::session_end_during_an_operation_waits_for_it()
{
    QFETCH(bool, rebuild);
    QFETCH(bool, as_quit);
    Window w;
    if (rebuild) {
        w.click();
        ::kill(static_cast<pid_t>(w.window.manager().process_id()), SIGSTOP);  // the port stops answering
    }
    StdoutCapture log;
    QString status_at_the_end;
    // Set up before the operation starts, so that it is already due when the operation lets
    // pending events through. The status is noted first, since the call after it could change it.
    QTimer::singleShot(0, [&] {
        status_at_the_end = w.status->text();
        as_quit ? w.end.tear_down_before_quit() : w.end.end_session();
    });
    rebuild ? w.window.update_status() : w.click();

    // Proves that the end did arrive in the middle. Had the timer fired after the operation, the
    // text would be that of a finished one and the order below would prove nothing.
    QCOMPARE(status_at_the_end, rebuild ? QString("Connection Lost - Reconnecting...") : QString("Connecting..."));
    const QStringList lines = log.lines();
    const int switched_on = lines.lastIndexOf("[DEBUG] Linux proxy enabled successfully");
    const int ending = lines.indexOf("[DEBUG] The desktop session is ending, cleaning up...");
    // The last one counts: a rebuild takes the old tunnel down first and may log the same line
    // before the end arrives. The order wanted is proxy on, end announced, tunnel down.
    const int torn_down = lines.lastIndexOf("[DEBUG] Disconnected successfully");
    QVERIFY2(switched_on >= 0 && ending > switched_on && torn_down > ending, qPrintable(log.text()));
    QVERIFY(!w.window.manager().needs_teardown());
    QVERIFY(!w.window.manager().proxy_switched_on());
}

void TestMainWindow::close_while_disconnected_disconnects_nothing()
{
    Window w;
    w.window.show();
    StdoutCapture log;
    QVERIFY(w.window.close());
    // The single line is the proof: a teardown would have added lines of its own. It promises a
    // disconnect, yet with nothing connected none is made.
    QCOMPARE(log.lines(), QStringList{"[DEBUG] closeEvent: Disconnecting VPN and quitting..."});
}

void TestMainWindow::close_after_the_tunnel_died_switches_the_proxy_off()
{
    Window w;
    w.window.show();
    w.click();
    const qint64 dead = w.window.manager().process_id();
    ::kill(static_cast<pid_t>(dead), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(dead), WAIT_MS);

    StdoutCapture log;
    QVERIFY(w.window.close());
    const QStringList lines = log.lines();
    QCOMPARE(lines.first(), QString("[DEBUG] closeEvent: Disconnecting VPN and quitting..."));
    QVERIFY(lines.contains("[DEBUG] ✅ Linux proxy disabled successfully (verified)"));
    // Asked while the window object still exists, so the close event did the teardown. The dead
    // process alone would not have put the desktop's proxy back.
    QVERIFY(!w.window.manager().needs_teardown());
}

// Builds the QApplication and runs the slots. The .moc include after it must stay, because a
// Q_OBJECT class declared in a .cpp file gets its meta-object code from there.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
