// The window without a server: the set-up form in its place, links read into the fields, Return
// in any field saves, nothing of the tunnel before a save, Connect working after it against the
// real ss-server, and "Server..." later with Cancel, reconnecting when saved while connected.
// What reaches the form from outside as hostile input is tested in test_form_input.
// The settings are told that someone can see the window (as main does on a real display); the
// display rule itself is checked on its own, and the e2e test runs the whole road on X.
#include "app/first_run.h"
#include "config/config.h"
#include "config/ss_link.h"
#include "gui/main_window.h"
#include "server_form_fixture.h"
#include "test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace testsupport;

// Drives one MainWindow through its life with a server form, in the order the slots are declared.
// initTestCase starts a real server and loads settings without one; the first-run test creates the
// window, and later tests keep using it and the user's file that earlier ones saved, so they
// depend on that order. Tests that touch the window build a Form afresh to reach its widgets.
// Saves are checked both in the user's file and in the configuration written for the tunnel. The
// last test destroys the window.
class TestServerForm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void display_rule_data();
    void display_rule();
    void first_run_shows_the_form_and_waits();
    void a_refused_link_saves_nothing();
    void save_brings_connect_back_and_it_connects();
    void return_in_any_field_saves_data();
    void return_in_any_field_saves();
    void server_item_opens_the_form_with_cancel();
    void saved_server_as_link_and_qr_code();
    void a_managed_server_is_shown_not_changed();

private:
    // Kept here because initTestCase removes the variable it came from.
    QByteArray password;
    std::unique_ptr<TunnelServer> server;
    std::unique_ptr<MainWindow> window;
};

void TestServerForm::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    // Read before the variables are removed below; the server's password is needed again for the
    // link that is typed in.
    password = qgetenv("VEXMORA_VPN_PASSWORD");
    server = std::make_unique<TunnelServer>();
    const QString error = server->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // No deployment settings at all. The test's session bus starts GNOME Keyring on demand, but
    // with no login keyring it takes nothing: the password goes into the private file.
    qunsetenv("VEXMORA_VPN_HOST");
    qunsetenv("VEXMORA_VPN_PASSWORD");
    config::initialise_settings(true);
    QVERIFY(!config::settings().server_ready());
}

void TestServerForm::display_rule_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<bool>("usable");
    QTest::newRow("X") << QStringList{"DISPLAY=:0"} << true;
    QTest::newRow("Wayland") << QStringList{"WAYLAND_DISPLAY=wayland-0"} << true;
    QTest::newRow("X drawn off screen") << QStringList{"DISPLAY=:0", "QT_QPA_PLATFORM=offscreen"} << false;
    QTest::newRow("Wayland, minimal platform") << QStringList{"WAYLAND_DISPLAY=w", "QT_QPA_PLATFORM=minimal"} << false;
    QTest::newRow("X named as Qt's platform") << QStringList{"DISPLAY=:0", "QT_QPA_PLATFORM=xcb"} << true;
    QTest::newRow("no display") << QStringList{} << false;
    // A variable that is set but empty counts as no display.
    QTest::newRow("empty DISPLAY") << QStringList{"DISPLAY="} << false;
}

void TestServerForm::display_rule()
{
    QFETCH(QStringList, environment);
    QFETCH(bool, usable);
    QProcessEnvironment env;
    // Splits at the first equals sign only, so DISPLAY=:0 gives DISPLAY and :0, and a value could
    // hold further equals signs.
    for (const QString& assignment : environment)
        env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
    QCOMPARE(first_run::display_usable(env), usable);
}

void TestServerForm::first_run_shows_the_form_and_waits()
{
    window = std::make_unique<MainWindow>();
    window->show();
    // Keyboard focus needs an active window, so the checks below wait for that.
    QVERIFY(QTest::qWaitForWindowActive(window.get(), WAIT_MS));
    Form form{*window};
    QCOMPARE(window->windowTitle(), QString("Vexmora VPN v1.0.0"));
    QVERIFY(form.shown());
    QVERIFY(!form.cancel->isVisible());
    QVERIFY(!form.connect->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), form.link, WAIT_MS);
    QCOMPARE(form.port->text(), QString("17943"));
    QCOMPARE(form.method->currentText(), QString("chacha20-ietf-poly1305"));
    // Nothing of the tunnel waits for a server that is not there.
    QVERIFY(!QFile::exists(window->manager().config_file));
    QVERIFY(!form.tray_item("Connect")->isEnabled());
    QVERIFY(!form.tray_item("Copy terminal proxy settings")->isEnabled());
    QVERIFY(form.tray_item("Server...")->isEnabled());
    // Connecting is refused with false, and the refused attempt must not leave a configuration
    // file either.
    QVERIFY(!window->manager().connect());
    QVERIFY(!QFile::exists(window->manager().config_file));
}

// Tries three bad inputs beside a typed host and password: a link with a refused cipher, a link
// with a nameless plugin and a port out of range. Return is tried on the first and Save on the
// others; the user's file must not appear.
void TestServerForm::a_refused_link_saves_nothing()
{
    Form form{*window};
    form.host->setText("192.0.2.1");
    form.password->setText("Typed99");
    QTest::keyClicks(form.link, "ss://cmM0LW1kNTpTZWNyZXQ5OQ==@192.0.2.1:8388");
    QVERIFY2(form.message->text().contains("rc4-md5"), qPrintable(form.message->text()));
    QTest::keyClick(form.link, Qt::Key_Return);
    QVERIFY(form.shown());
    QVERIFY(!QFile::exists(user_file()));
    // keyClicks adds to what the field holds, so it is emptied before the next link.
    form.link->clear();
    // Percent-decoded, the plugin value is ;obfs=http. The name is what stands before the first
    // semicolon, here nothing.
    QTest::keyClicks(form.link,
                     "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:8388/?plugin=%3Bobfs%3Dhttp");
    QVERIFY2(form.message->text().contains("plugin has no name"), qPrintable(form.message->text()));
    form.save->click();
    QVERIFY(!QFile::exists(user_file()));
    form.link->clear();
    form.port->setText("70000");
    form.save->click();
    QVERIFY2(form.message->text().contains("1 to 65535"), qPrintable(form.message->text()));
    QVERIFY(!QFile::exists(user_file()));
}

void TestServerForm::save_brings_connect_back_and_it_connects()
{
    Form form{*window};
    form.link->clear();
    QTest::keyClicks(form.link, loopback_link(password));
    QCOMPARE(form.host->text(), QString("127.0.0.1"));
    QCOMPARE(form.port->text(), QString("17943"));
    QCOMPARE(form.password->text(), QString::fromUtf8(password));
    QVERIFY2(form.message->text().contains("Loopback"), qPrintable(form.message->text()));
    QTest::keyClick(form.link, Qt::Key_Return);

    QTRY_VERIFY_WITH_TIMEOUT(!form.shown(), WAIT_MS);
    QVERIFY(form.connect->isVisible());
    QCOMPARE(form.connect->text(), QString("Connect"));
    QVERIFY(form.tray_item("Connect")->isEnabled());
    // No keyring answered: the file holds the password, and the window says so.
    const QByteArray saved = read_all(user_file());
    QVERIFY2(saved.contains("host=127.0.0.1\nport=17943\nmethod=chacha20-ietf-poly1305\npassword=" + password),
             saved.constData());
    QVERIFY(window->findChild<QLabel*>("notice_label")->text().contains("No keyring took the password"));
    QVERIFY(read_all(window->manager().config_file).contains("\"password\": \"" + password + "\""));

    QTest::mouseClick(form.connect, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.connect->text(), QString("Disconnect"), WAIT_MS);
    QCOMPARE(window->findChild<QLabel*>("status_label")->text(), QString("✓ Connected"));
    // The button reads Disconnect before and after the rebuild, so only a new process id shows
    // that the tunnel was started again.
    const qint64 first_pid = window->manager().process_id();

    // Saved again while connected: the tunnel is built anew for the server saved.
    QTest::mouseClick(window->findChild<QPushButton*>("server_btn"), Qt::LeftButton);
    QVERIFY(form.shown());
    QVERIFY(form.cancel->isVisible());
    QCOMPARE(form.password->text(), QString::fromUtf8(password));
    // Nothing is changed in the form; saving the same server is enough to rebuild the connection.
    form.method->setFocus();
    QTest::keyClick(form.method, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!form.shown(), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(form.connect->text(), QString("Disconnect"), WAIT_MS);
    QVERIFY(window->manager().is_connected());
    QVERIFY(window->manager().process_id() != first_pid);
    // Leaves the tunnel down, since the following tests save example addresses.
    QTest::mouseClick(form.connect, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.connect->text(), QString("Connect"), WAIT_MS);
}

// The host differs from row to row, so a row cannot pass on what the one before it saved. The
// password is not typed, as the form opens with the saved one.
void TestServerForm::return_in_any_field_saves_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("host");
    QTest::newRow("link") << "link_field"
                          << "vpn.example.org";
    QTest::newRow("server address") << "host_field"
                                    << "2001:db8::7";
    QTest::newRow("port") << "port_field"
                          << "198.51.100.2";
    QTest::newRow("password") << "password_field"
                              << "198.51.100.3";
    QTest::newRow("cipher") << "method_field"
                            << "198.51.100.4";
}

void TestServerForm::return_in_any_field_saves()
{
    QFETCH(QString, field);
    QFETCH(QString, host);
    window->open_server_form(true);
    Form form{*window};
    QVERIFY(form.shown());
    form.host->setText(host);
    form.port->setText("443");
    form.method->setCurrentText("aes-128-gcm");
    // The fields are of different types, so they are looked up as QWidget by object name.
    auto* target = window->findChild<QWidget*>(field);
    target->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), target, WAIT_MS);
    QTest::keyClick(target, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!form.shown(), WAIT_MS);
    const QByteArray saved = read_all(user_file());
    // Three lines in this order with nothing between; the IPv6 host stands in the file without
    // brackets.
    QVERIFY2(saved.contains("host=" + host.toUtf8() + "\nport=443\nmethod=aes-128-gcm\n"), saved.constData());
    const QByteArray config_json = read_all(window->manager().config_file);
    QVERIFY2(config_json.contains("\"server\": \"" + host.toUtf8() + "\""), config_json.constData());
    QVERIFY(config_json.contains("\"server_port\": 443,"));
    QVERIFY(config_json.contains("\"method\": \"aes-128-gcm\","));
}

// A hidden window has to come back when the tray item is used. The changed host is thrown away by
// Cancel: the user's file is compared byte by byte with its earlier content.
void TestServerForm::server_item_opens_the_form_with_cancel()
{
    Form form{*window};
    const QByteArray before = read_all(user_file());
    window->hide();  // in the tray alone
    form.tray_item("Server...")->trigger();
    QVERIFY(window->isVisible());
    QVERIFY(form.shown());
    form.host->setText("203.0.113.9");
    form.cancel->click();
    QVERIFY(!form.shown());
    QCOMPARE(read_all(user_file()), before);
}

// The saved server, plugin included, as a link and a QR code that a real decoder (zbarimg) reads
// back to the same link; neither is on the screen before it is asked for.
void TestServerForm::saved_server_as_link_and_qr_code()
{
    // The settings are shared by the whole process, so they are copied here and put back at the
    // end for the test that follows.
    const config::Settings before = config::settings();
    // Chosen to be hard to put into a link: an IPv6 host, which needs brackets there, a password
    // with a colon, an at sign, a slash, a plus and a letter outside ASCII, and plugin options
    // with their own separators.
    const config::Server saved{"2001:db8::7",  8443,
                               "aes-128-gcm",  QString::fromUtf8("Pä:ss@w/rd+"),
                               "v2ray-plugin", "path=/ws;host=a.example"};
    config::use_server(saved, config::ServerSource::UserFile, false);
    window->open_server_form(true);
    auto* button = window->findChild<QPushButton*>("share_button");
    QVERIFY(button && button->isVisible());
    QVERIFY(!window->findChild<QLineEdit*>("share_link") && !window->findChild<QLabel*>("share_qr"));

    button->click();
    auto* link = window->findChild<QLineEdit*>("share_link");
    auto* qr = window->findChild<QLabel*>("share_qr");
    QVERIFY(link && qr);
    QVERIFY(link->isVisible() && qr->isVisible());
    // The link is read back by the program's own reader and compared part by part, so a failure
    // names the part.
    const config::LinkReading reading = config::read_ss_link(link->text());
    QVERIFY2(reading.server, qPrintable(reading.problem));
    QCOMPARE(reading.server->host, saved.host);
    QCOMPARE(reading.server->port, saved.port);
    QCOMPARE(reading.server->method, saved.method);
    QCOMPARE(reading.server->password, saved.password);
    QCOMPARE(reading.server->plugin, saved.plugin);
    QCOMPARE(reading.server->plugin_opts, saved.plugin_opts);

    QTemporaryDir dir;
    const QString image = dir.filePath("qr.png");
    // Saves the label as it is drawn, so the decoder works on what the user would see.
    QVERIFY(qr->grab().save(image));
    QProcess zbarimg;
    // --raw leaves out the prefix naming the code type, and the newline zbarimg adds is trimmed,
    // so the text can equal the link.
    zbarimg.start("zbarimg", {"--raw", "-q", image});
    QVERIFY(zbarimg.waitForFinished(WAIT_MS));
    QCOMPARE(zbarimg.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(zbarimg.readAllStandardOutput()).trimmed(), link->text());

    // Opened again: gone again until asked.
    window->open_server_form(true);
    // The old widget may be gone only after the event loop has run, so its absence is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(!window->findChild<QLineEdit*>("share_link"), WAIT_MS);
    QVERIFY(button->isVisible());
    window->findChild<QPushButton*>("cancel_button")->click();
    // Four values are given, so the plugin fields go back to their defaults; the servers saved by
    // the earlier tests held no plugin.
    config::use_server({before.VPN_HOST, before.VPN_PORT, before.VPN_METHOD, before.VPN_PASSWORD}, before.server_source,
                       before.password_in_keyring);
}

void TestServerForm::a_managed_server_is_shown_not_changed()
{
    // As when VEXMORA_VPN_HOST and VEXMORA_VPN_PASSWORD set the server.
    config::Server managed;
    managed.host = "198.51.100.50";
    managed.password = "AdminSet99";
    // With the environment as the source the form shows the server but keeps the host field and
    // Save disabled.
    config::use_server(managed, config::ServerSource::Environment, false);
    Form form{*window};
    const QByteArray before = read_all(user_file());
    window->open_server_form(true);
    QVERIFY(form.shown());
    QCOMPARE(form.host->text(), QString("198.51.100.50"));
    QVERIFY2(form.message->text().contains("set by the administrator"), qPrintable(form.message->text()));
    QVERIFY(!form.host->isEnabled());
    QVERIFY(!form.save->isEnabled());
    // Return on the Cancel button neither saves nor closes; the click further down is what closes
    // the form.
    QTest::keyClick(form.cancel, Qt::Key_Return);
    QVERIFY(form.shown());
    QCOMPARE(read_all(user_file()), before);
    form.cancel->click();
    QVERIFY(!form.shown());
    window.reset();
}

QTEST_MAIN(TestServerForm)
#include "test_server_form.moc"
