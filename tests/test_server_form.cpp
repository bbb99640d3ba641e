// The window without a server: the set-up form in its place, links read into the fields, Return
// in any field saves, nothing of the tunnel before a save, Connect working after it against the
// real ss-server, and "Server..." later with Cancel, reconnecting when saved while connected.
// Links and typed values are hostile input: a link from outside never replaces a saved server
// before Replace is pressed (while connected too), what a link or a field holds is refused with its
// exact sentence, shown as plain text, never cut, and the password never shown in clear. A settings
// file that stops start-up is moved aside when the user asks.
// The settings are told that someone can see the window (as main does on a real display); the
// display rule itself is checked on its own, and the e2e test runs the whole road on X.
#include "app/first_run.h"
#include "config/config.h"
#include "config/ss_link.h"
#include "gui/main_window.h"
#include "test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace testsupport;

namespace {

struct Form {
    MainWindow& window;
    QLineEdit* link = window.findChild<QLineEdit*>("link_field");
    QLineEdit* host = window.findChild<QLineEdit*>("host_field");
    QLineEdit* port = window.findChild<QLineEdit*>("port_field");
    QLineEdit* password = window.findChild<QLineEdit*>("password_field");
    QComboBox* method = window.findChild<QComboBox*>("method_field");
    QLabel* message = window.findChild<QLabel*>("form_message");
    QPushButton* save = window.findChild<QPushButton*>("save_button");
    QPushButton* replace = window.findChild<QPushButton*>("replace_button");
    QPushButton* cancel = window.findChild<QPushButton*>("cancel_button");
    QPushButton* connect = window.findChild<QPushButton*>("connect_btn");

    bool shown() const { return link->isVisible(); }
    QLabel* compared(const QString& side, const QString& row) const
    {
        return window.findChild<QLabel*>(side + "_" + row);
    }
    QAction* tray_item(const QString& text) const
    {
        for (QAction* action : window.findChild<QSystemTrayIcon*>()->contextMenu()->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }
};

QString user_file()
{
    return config::user_deployment_file(QProcessEnvironment::systemEnvironment());
}

// The link of the test's own ss-server on loopback.
QString loopback_link(const QByteArray& password)
{
    return "ss://" + ("chacha20-ietf-poly1305:" + password).toBase64(QByteArray::Base64UrlEncoding) +
           "@127.0.0.1:17943#Loopback";
}

// A SIP002 link with base64 credentials.
QString link_to(const QByteArray& credentials, const QString& rest)
{
    return "ss://" + credentials.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + rest;
}

// Once the start-up failure box is shown, notes what it says and presses the button `pick` names.
void answer_failure_box(const std::function<QAbstractButton*(QMessageBox*)>& pick, QString* text,
                        Qt::TextFormat* format)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [=] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || box->objectName() != "startup_failure" || !box->isVisible())
                continue;
            poll->stop();
            poll->deleteLater();
            *text = box->text();
            *format = box->textFormat();
            pick(box)->click();
            return;
        }
    });
    poll->start(10);
}

}  // namespace

class TestServerForm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void display_rule_data();
    void display_rule();
    void a_file_that_stops_start_up_is_set_aside_on_request_data();
    void a_file_that_stops_start_up_is_set_aside_on_request();
    void first_run_shows_the_form_and_waits();
    void a_first_link_from_outside_says_where_it_leads_data();
    void a_first_link_from_outside_says_where_it_leads();
    void a_refused_link_saves_nothing();
    void a_control_character_in_a_field_is_refused_data();
    void a_control_character_in_a_field_is_refused();
    void nothing_pasted_is_cut();
    void save_brings_connect_back_and_it_connects();
    void a_typed_link_is_hidden_once_left();
    void a_link_while_connected_waits_for_replace();
    void return_in_any_field_saves_data();
    void return_in_any_field_saves();
    void server_item_opens_the_form_with_cancel();
    void saved_server_as_link_and_qr_code();
    void a_managed_server_is_shown_not_changed();

private:
    QByteArray password;
    std::unique_ptr<TunnelServer> server;
    std::unique_ptr<MainWindow> window;
};

void TestServerForm::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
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
    QTest::newRow("empty DISPLAY") << QStringList{"DISPLAY="} << false;
}

void TestServerForm::display_rule()
{
    QFETCH(QStringList, environment);
    QFETCH(bool, usable);
    QProcessEnvironment env;
    for (const QString& assignment : environment)
        env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
    QCOMPARE(first_run::display_usable(env), usable);
}

void TestServerForm::a_file_that_stops_start_up_is_set_aside_on_request_data()
{
    QTest::addColumn<bool>("set_up_again");
    QTest::newRow("Close, the default: the file stays") << false;
    QTest::newRow("Set up again: the file moved aside") << true;
}

// The box a user's own unusable settings file brings at start: its text as plain text, and the
// file moved aside, kept, only when asked.
void TestServerForm::a_file_that_stops_start_up_is_set_aside_on_request()
{
    QFETCH(bool, set_up_again);
    QTemporaryDir dir;
    const QString file = dir.filePath("deployment.conf");
    const QByteArray contents("host=192.0.2.1\npassword=a\0b\n", 28);
    QVERIFY(write_file(file, contents));
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    answer_failure_box(
        [set_up_again](QMessageBox* box) {
            return set_up_again ? box->findChild<QAbstractButton*>("set_up_again") : box->button(QMessageBox::Close);
        },
        &text, &format);
    const bool moved = first_run::offer_new_set_up("Vexmora VPN: <b>no usable</b> deployment settings", file);
    QCOMPARE(moved, set_up_again);
    QCOMPARE(format, Qt::PlainText);
    QVERIFY2(text.startsWith("Vexmora VPN: <b>no usable</b> deployment settings\n\n\"Set up again\" moves " + file),
             qPrintable(text));
    const QStringList aside = QDir(dir.path()).entryList({"deployment.conf.*"}, QDir::Files);
    if (!set_up_again) {
        QCOMPARE(read_all(file), contents);
        QVERIFY2(aside.isEmpty(), qPrintable(aside.join(' ')));
        return;
    }
    QVERIFY(!QFile::exists(file));
    QCOMPARE(aside.size(), 1);
    QVERIFY2(QRegularExpression("\\Adeployment\\.conf\\.unreadable-[0-9]{8}-[0-9]{6}\\z").match(aside[0]).hasMatch(),
             qPrintable(aside[0]));
    QCOMPARE(read_all(dir.filePath(aside[0])), contents);
}

void TestServerForm::first_run_shows_the_form_and_waits()
{
    window = std::make_unique<MainWindow>();
    window->show();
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
    QVERIFY(!window->manager().connect());
    QVERIFY(!QFile::exists(window->manager().config_file));
}

void TestServerForm::a_first_link_from_outside_says_where_it_leads_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("message");  // exactly
    QTest::addColumn<QString>("host");     // the host field's; empty: refused
    QTest::newRow("the loopback server") << loopback_link(password)
                                         << "Link \"Loopback\" read: server 127.0.0.1:17943, no plugin. Press Return "
                                            "or Save."
                                         << "127.0.0.1";
    QTest::newRow("behind a plugin, no name")
        << link_to("aes-128-gcm:Secret99", "@[2001:db8::5]:443/?plugin=v2ray-plugin%3Btls")
        << "Link read: server [2001:db8::5]:443, plugin \"v2ray-plugin\". Press Return or Save."
        << "2001:db8::5";
    QTest::newRow("a rich-text name") << link_to("aes-128-gcm:Secret99",
                                                 "@203.0.113.5:443#%3Cb%3EYour%20bank%3C%2Fb%3E")
                                      << "Link \"<b>Your bank</b>\" read: server 203.0.113.5:443, no plugin. Press "
                                         "Return or Save."
                                      << "203.0.113.5";
    QTest::newRow("an unknown plugin")
        << link_to("aes-128-gcm:Secret99", "@203.0.113.5:443/?plugin=evil")
        << "The link's plugin \"evil\" is not one a link may name (v2ray-plugin, xray-plugin, obfs-local, "
           "simple-obfs, kcptun, ck-client)."
        << "";
    QTest::newRow("a control character") << link_to("aes-128-gcm:Secret99", "@203.0.113.5:443#a%0Ab")
                                         << "There is a control character (U+000A) in the link's name."
                                         << "";
}

// No server saved yet: a link from outside fills the form, says where it leads (its name could
// say anything) and saves nothing before Return; the link field never shows its password.
void TestServerForm::a_first_link_from_outside_says_where_it_leads()
{
    QFETCH(QString, link);
    QFETCH(QString, message);
    QFETCH(QString, host);
    if (link.contains("plugin=v2ray") && !config::tunnel_has_plugins())
        QSKIP("this system's tunnel program starts no plugins");
    window->open_server_form(false);
    Form form{*window};
    window->open_link(link);
    QVERIFY(form.shown());
    QCOMPARE(form.message->text(), message);
    QCOMPARE(form.message->textFormat(), Qt::PlainText);
    QVERIFY(!form.replace->isVisible());
    const QString credentials = link.section('@', 0, 0).mid(5);
    QVERIFY2(!form.link->text().contains(credentials), qPrintable(form.link->text()));
    QVERIFY2(form.link->text().startsWith("ss://••••••••"), qPrintable(form.link->text()));
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), form.link, WAIT_MS);
    if (!host.isEmpty()) {
        QCOMPARE(form.host->text(), host);
    } else {
        QTest::keyClick(form.link, Qt::Key_Return);
        QCOMPARE(form.message->text(), message);
    }
    QVERIFY(form.shown());
    QVERIFY(!QFile::exists(user_file()));
    window->open_server_form(false);  // empty again, as a first start shows it
}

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
    form.link->clear();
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

void TestServerForm::a_control_character_in_a_field_is_refused_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");  // exactly
    QTest::newRow("tab in the name") << "name_field"
                                     << "My\tServer"
                                     << "There is a control character (U+0009) in the name.";
    QTest::newRow("escape in the server address") << "host_field"
                                                  << "192.0.2.1\x1b"
                                                  << "There is a control character (U+001B) in the server address.";
    QTest::newRow("line break in the port") << "port_field"
                                            << "443\n"
                                            << "There is a control character (U+000A) in the port.";
    QTest::newRow("tab in the password") << "password_field"
                                         << " pass\tword "
                                         << "There is a control character (U+0009) in the password.";
    QTest::newRow("line separator in the password") << "password_field" << QString::fromUtf8("pass\u2028word")
                                                    << "There is a control character (U+2028) in the password.";
    QTest::newRow("DEL in the plugin") << "plugin_field"
                                       << "v2ray-plugin\x7f"
                                       << "There is a control character (U+007F) in the plugin.";
    QTest::newRow("line break in the plugin options") << "plugin_opts_field"
                                                      << "tls\nhost=203.0.113.1"
                                                      << "There is a control character (U+000A) in the plugin "
                                                         "options.";
    QTest::newRow("a plugin by its path") << "plugin_field"
                                          << "/bin/sh"
                                          << "The plugin \"/bin/sh\" is a path; a plugin is named by its program's "
                                             "name.";
    QTest::newRow("plugin options that are none")
        << "plugin_opts_field"
        << "tls;;host=a"
        << "The plugin options hold an empty entry (\";\" at an end, or two in a row).";
}

void TestServerForm::a_control_character_in_a_field_is_refused()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, message);
    if (field.startsWith("plugin") && !config::tunnel_has_plugins())
        QSKIP("this system's tunnel program starts no plugins");
    window->open_server_form(false);
    Form form{*window};
    form.host->setText("192.0.2.1");
    form.password->setText("Secret99");
    form.window.findChild<QLineEdit*>("plugin_field")->setText("v2ray-plugin");
    window->findChild<QLineEdit*>(field)->setText(value);
    form.save->click();
    QCOMPARE(form.message->text(), message);
    QVERIFY(form.shown());
    QVERIFY(!QFile::exists(user_file()));
    window->open_server_form(false);
}

// Pasted or typed, a value stays whole: one too long is refused with a sentence instead of cut.
void TestServerForm::nothing_pasted_is_cut()
{
    window->open_server_form(false);
    Form form{*window};
    const QString long_link = "ss://" + QString(40000, 'A') + "@192.0.2.1:8388";
    QApplication::clipboard()->setText(long_link);
    form.link->setFocus();
    form.link->paste();
    QCOMPARE(form.link->text().size(), long_link.size());
    QCOMPARE(form.message->text(), QString("The link is longer than 16 KiB; no real link is that long."));
    form.link->clear();
    const QString long_password(40000, 'p');
    QApplication::clipboard()->setText(long_password);
    form.password->setFocus();
    form.password->paste();
    QCOMPARE(form.password->text(), long_password);
    window->open_server_form(false);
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
    const qint64 first_pid = window->manager().process_id();

    // Saved again while connected: the tunnel is built anew for the server saved.
    QTest::mouseClick(window->findChild<QPushButton*>("server_btn"), Qt::LeftButton);
    QVERIFY(form.shown());
    QVERIFY(form.cancel->isVisible());
    QCOMPARE(form.password->text(), QString::fromUtf8(password));
    form.method->setFocus();
    QTest::keyClick(form.method, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!form.shown(), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(form.connect->text(), QString("Disconnect"), WAIT_MS);
    QVERIFY(window->manager().is_connected());
    QVERIFY(window->manager().process_id() != first_pid);
    QTest::mouseClick(form.connect, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.connect->text(), QString("Connect"), WAIT_MS);
}

// Typed or pasted, the link shows in clear while it is edited and hidden once the field is left;
// what is saved is the link's own password.
void TestServerForm::a_typed_link_is_hidden_once_left()
{
    window->open_server_form(true);
    Form form{*window};
    const QString link = loopback_link(password);
    form.link->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), form.link, WAIT_MS);
    QTest::keyClicks(form.link, link);
    QCOMPARE(form.link->text(), link);
    form.host->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(form.link->text(), config::masked_ss_link(*config::read_ss_link(link).server), WAIT_MS);
    QVERIFY(!form.link->text().contains(link.section('@', 0, 0).mid(5)));
    QTest::keyClick(form.host, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!form.shown(), WAIT_MS);
    QVERIFY2(read_all(user_file()).contains("\npassword=" + password + "\n"), read_all(user_file()).constData());
}

// Connected to the saved server, a link arrives: the form compares the two, Cancel and Return keep
// the saved server (the tunnel still carries traffic through it), and only Replace saves the
// link's and moves the tunnel.
void TestServerForm::a_link_while_connected_waits_for_replace()
{
    Form form{*window};
    PageServer page;
    const QString page_error = page.start();
    QVERIFY2(page_error.isEmpty(), qPrintable(page_error));
    QTest::mouseClick(form.connect, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.connect->text(), QString("Disconnect"), WAIT_MS);
    QCOMPARE(fetch_through_tunnel(page.url()), QByteArray(PageServer::CONTENT));
    const QByteArray saved_file = read_all(user_file());
    const QByteArray tunnel_config = read_all(window->manager().config_file);
    const qint64 tunnel_pid = window->manager().process_id();
    const auto unchanged = [&] {
        QCOMPARE(read_all(user_file()), saved_file);
        QCOMPARE(read_all(window->manager().config_file), tunnel_config);
        QCOMPARE(window->manager().process_id(), tunnel_pid);
        QVERIFY(window->manager().is_connected());
        QCOMPARE(fetch_through_tunnel(page.url()), QByteArray(PageServer::CONTENT));
    };
    const QString elsewhere = link_to("aes-256-gcm:Elsewhere99", "@127.0.0.1:17950#Elsewhere");

    window->open_link(elsewhere);
    QVERIFY(form.shown());
    QVERIFY(form.replace->isVisible() && !form.save->isVisible() && form.cancel->isVisible());
    QVERIFY(!form.host->isVisible());
    form.cancel->click();
    QVERIFY(!form.shown());
    unchanged();

    window->open_link(elsewhere);
    QVERIFY(form.replace->isVisible());
    QVERIFY(!form.replace->isDefault() && !form.replace->autoDefault());
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(form.cancel), WAIT_MS);
    QCOMPARE(form.message->text(), QString("Replace moves the tunnel to the link's server at once; Cancel keeps the "
                                           "saved server."));
    const QStringList rows{"name", "host", "port", "cipher", "plugin", "password"};
    const QStringList saved_side{"Loopback", "127.0.0.1", "17943", "chacha20-ietf-poly1305", "none", "••••••••"};
    const QStringList link_side{"Elsewhere", "127.0.0.1", "17950", "aes-256-gcm", "none", "another one"};
    for (int row = 0; row < rows.size(); ++row) {
        QLabel* saved_label = form.compared("saved", rows[row]);
        QLabel* link_label = form.compared("link", rows[row]);
        QVERIFY2(saved_label && link_label, qPrintable(rows[row]));
        QCOMPARE(saved_label->text(), saved_side[row]);
        QCOMPARE(link_label->text(), link_side[row]);
        QCOMPARE(link_label->textFormat(), Qt::PlainText);
        QCOMPARE(link_label->property("changed").toBool(), saved_side[row] != link_side[row]);
    }
    for (QWidget* target : std::initializer_list<QWidget*>{form.cancel, form.link, form.replace}) {
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
    }
    QVERIFY(form.shown());
    unchanged();

    QTest::mouseClick(form.replace, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form.shown(), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(form.connect->text(), QString("Disconnect"), WAIT_MS);
    QVERIFY(window->manager().process_id() != tunnel_pid);
    const QByteArray saved = read_all(user_file());
    QVERIFY2(saved.contains("\nport=17950\nmethod=aes-256-gcm\npassword=Elsewhere99\n") &&
                 saved.contains("\nname=Elsewhere\n"),
             saved.constData());
    QVERIFY(read_all(window->manager().config_file).contains("\"server_port\": 17950,"));
    QTest::mouseClick(form.connect, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.connect->text(), QString("Connect"), WAIT_MS);
}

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
    auto* target = window->findChild<QWidget*>(field);
    target->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), target, WAIT_MS);
    QTest::keyClick(target, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!form.shown(), WAIT_MS);
    const QByteArray saved = read_all(user_file());
    QVERIFY2(saved.contains("host=" + host.toUtf8() + "\nport=443\nmethod=aes-128-gcm\n"), saved.constData());
    const QByteArray config_json = read_all(window->manager().config_file);
    QVERIFY2(config_json.contains("\"server\": \"" + host.toUtf8() + "\""), config_json.constData());
    QVERIFY(config_json.contains("\"server_port\": 443,"));
    QVERIFY(config_json.contains("\"method\": \"aes-128-gcm\","));
}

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
    const config::Settings before = config::settings();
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
    QVERIFY(qr->grab().save(image));
    QProcess zbarimg;
    zbarimg.start("zbarimg", {"--raw", "-q", image});
    QVERIFY(zbarimg.waitForFinished(WAIT_MS));
    QCOMPARE(zbarimg.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(zbarimg.readAllStandardOutput()).trimmed(), link->text());

    // Opened again: gone again until asked.
    window->open_server_form(true);
    QTRY_VERIFY_WITH_TIMEOUT(!window->findChild<QLineEdit*>("share_link"), WAIT_MS);
    QVERIFY(button->isVisible());
    window->findChild<QPushButton*>("cancel_button")->click();
    config::use_server({before.VPN_HOST, before.VPN_PORT, before.VPN_METHOD, before.VPN_PASSWORD}, before.server_source,
                       before.password_in_keyring);
}

void TestServerForm::a_managed_server_is_shown_not_changed()
{
    // As when VEXMORA_VPN_HOST and VEXMORA_VPN_PASSWORD set the server.
    config::Server managed;
    managed.host = "198.51.100.50";
    managed.password = "AdminSet99";
    config::use_server(managed, config::ServerSource::Environment, false);
    Form form{*window};
    const QByteArray before = read_all(user_file());
    window->open_server_form(true);
    QVERIFY(form.shown());
    QCOMPARE(form.host->text(), QString("198.51.100.50"));
    QVERIFY2(form.message->text().contains("set by the administrator"), qPrintable(form.message->text()));
    QVERIFY(!form.host->isEnabled());
    QVERIFY(!form.save->isEnabled());
    QTest::keyClick(form.cancel, Qt::Key_Return);
    QVERIFY(form.shown());
    QCOMPARE(read_all(user_file()), before);
    form.cancel->click();
    QVERIFY(!form.shown());
    window.reset();
}

QTEST_MAIN(TestServerForm)
#include "test_server_form.moc"
