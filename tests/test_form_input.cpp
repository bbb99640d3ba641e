// What reaches the set-up form from outside is hostile input. A link opened from outside never
// replaces a saved server before Replace is pressed (while connected, the tunnel stays with the
// saved server until then); without a saved server it fills the form and says where it leads. What
// a link or a field holds is refused with its exact sentence, shown as plain text, never cut, and
// the password is never shown in clear. A settings file that stops start-up is moved aside only
// when the user asks. Against the real ss-server on loopback; the settings are told that someone
// can see the window, as main does on a real display.
#include "app/first_run.h"
#include "config/config.h"
#include "config/ss_link.h"
#include "gui/main_window.h"
#include "server_form_fixture.h"
#include "test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <initializer_list>

using namespace testsupport;

namespace {

// A SIP002 link with base64 credentials.
QString link_to(const QByteArray& credentials, const QString& rest)
{
    // The URL alphabet replaces + and /, and the = padding is dropped, so the credentials hold no
    // character with a meaning of its own in a link. `rest` begins with the @ that ends them.
    return "ss://" + credentials.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + rest;
}

// Once the start-up failure box is shown, notes what it says and presses the button `pick` names.
void answer_failure_box(const std::function<QAbstractButton*(QMessageBox*)>& pick, QString* text,
                        Qt::TextFormat* format)
{
    // On the heap, because this function returns before the box exists. It must be called ahead of
    // the code that opens the box: that code waits for an answer, and the timer fires from within
    // the waiting.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [=] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            // Any other top-level widget, the main window included, is passed over, and so is the
            // box itself until it is visible. The next tick looks again.
            if (!box || box->objectName() != "startup_failure" || !box->isVisible())
                continue;
            // Stopped before the click so that no further tick can answer again. deleteLater() is
            // used because this code is running inside the timer's own signal.
            poll->stop();
            poll->deleteLater();
            *text = box->text();
            *format = box->textFormat();
            // Last, since the click closes the box. The text and format have to be copied while it
            // is still there, into variables of the caller that must outlive the wait.
            pick(box)->click();
            return;
        }
    });
    poll->start(10);
}

}  // namespace

// Drives one real MainWindow through its server form, by links opened from outside, by typing and
// by pasting, and compares the exact sentences shown and the files written. Settings, window and
// test server are shared, and the order of the slots matters. The tests up to
// nothing_pasted_is_cut() expect that no server was ever saved; a_typed_link_is_hidden_once_left()
// saves the loopback server, and a_link_while_connected_waits_for_replace() connects to it. Run by
// itself, that last test has no server to begin with.
class TestFormInput : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void a_file_that_stops_start_up_is_set_aside_on_request_data();
    void a_file_that_stops_start_up_is_set_aside_on_request();
    void a_first_link_from_outside_says_where_it_leads_data();
    void a_first_link_from_outside_says_where_it_leads();
    void a_control_character_in_a_field_is_refused_data();
    void a_control_character_in_a_field_is_refused();
    void nothing_pasted_is_cut();
    void a_typed_link_is_hidden_once_left();
    void a_link_while_connected_waits_for_replace();

private:
    // Copied from the environment before initTestCase() clears the variable; the loopback link is
    // later built from it.
    QByteArray password;
    std::unique_ptr<TunnelServer> server;
    std::unique_ptr<MainWindow> window;
};

// No server set up yet, the window shown.
void TestFormInput::initTestCase()
{
    // Windows and boxes open and close during the tests. Without this, closing the last visible
    // one would ask the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    password = qgetenv("VEXMORA_VPN_PASSWORD");
    server = std::make_unique<TunnelServer>();
    const QString error = server->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // With host and password in the environment the settings would already have a server, and the
    // first-start behaviour could not be tested. They must be gone before the settings are
    // initialised.
    qunsetenv("VEXMORA_VPN_HOST");
    qunsetenv("VEXMORA_VPN_PASSWORD");
    // Comes before the window is made, which then starts out with no server set up. The argument
    // says that someone can see the window.
    config::initialise_settings(true);
    QVERIFY(!config::settings().server_ready());
    window = std::make_unique<MainWindow>();
    window->show();
    // Several tests compare QApplication::focusWidget(), which is null while no window of the
    // application is active.
    QVERIFY(QTest::qWaitForWindowActive(window.get(), WAIT_MS));
}

void TestFormInput::cleanupTestCase()
{
    // Ends the window at a fixed point, while the application and the server still exist.
    // cleanupTestCase() also runs after a failed test, and resetting an empty pointer does
    // nothing.
    window.reset();
}

void TestFormInput::a_file_that_stops_start_up_is_set_aside_on_request_data()
{
    QTest::addColumn<bool>("set_up_again");
    QTest::newRow("Close, the default: the file stays") << false;
    QTest::newRow("Set up again: the file moved aside") << true;
}

// The box a user's own unusable settings file brings at start: its text as plain text, and the
// file moved aside, kept, only when asked.
void TestFormInput::a_file_that_stops_start_up_is_set_aside_on_request()
{
    QFETCH(bool, set_up_again);
    QTemporaryDir dir;
    const QString file = dir.filePath("deployment.conf");
    // The length is given because the content has a zero byte in it: 15 bytes for the first line
    // and 13 for the second make 28. Without it QByteArray would stop at the zero byte.
    const QByteArray contents("host=192.0.2.1\npassword=a\0b\n", 28);
    QVERIFY(write_file(file, contents));
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    // Has to be set up first: offer_new_set_up() does not return until its box has been answered.
    answer_failure_box(
        [set_up_again](QMessageBox* box) {
            return set_up_again ? box->findChild<QAbstractButton*>("set_up_again") : box->button(QMessageBox::Close);
        },
        &text, &format);
    // The message carries markup on purpose. Shown as rich text, the tags would vanish and the
    // words turn bold; as plain text they must appear as they are.
    const bool moved = first_run::offer_new_set_up("Vexmora VPN: <b>no usable</b> deployment settings", file);
    QCOMPARE(moved, set_up_again);
    QCOMPARE(format, Qt::PlainText);
    QVERIFY2(text.startsWith("Vexmora VPN: <b>no usable</b> deployment settings\n\n\"Set up again\" moves " + file),
             qPrintable(text));
    // The pattern asks for a dot after "conf", so the original file is not counted among those
    // moved aside.
    const QStringList aside = QDir(dir.path()).entryList({"deployment.conf.*"}, QDir::Files);
    // Closing the box is a refusal: the file keeps its bytes and no second copy appears.
    if (!set_up_again) {
        QCOMPARE(read_all(file), contents);
        QVERIFY2(aside.isEmpty(), qPrintable(aside.join(' ')));
        return;
    }
    QVERIFY(!QFile::exists(file));
    QCOMPARE(aside.size(), 1);
    QVERIFY2(QRegularExpression("\\Adeployment\\.conf\\.unreadable-[0-9]{8}-[0-9]{6}\\z").match(aside[0]).hasMatch(),
             qPrintable(aside[0]));
    // The kept file is compared byte for byte, zero byte included, since it may be the user's only
    // record of the settings.
    QCOMPARE(read_all(dir.filePath(aside[0])), contents);
}

void TestFormInput::a_first_link_from_outside_says_where_it_leads_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("message");  // exactly
    QTest::addColumn<QString>("host");     // the host field's; empty: refused
    QTest::newRow("the loopback server") << loopback_link(password)
                                         << "Link \"Loopback\" read: server 127.0.0.1:17943, no plugin. Press Return "
                                            "or Save."
                                         << "127.0.0.1";
    // %3B is a semicolon, so the plugin value reads "v2ray-plugin;tls" and the message names just
    // the part before it. The IPv6 address has brackets beside a port, but the host field holds it
    // without them.
    QTest::newRow("behind a plugin, no name")
        << link_to("aes-128-gcm:Secret99", "@[2001:db8::5]:443/?plugin=v2ray-plugin%3Btls")
        << "Link read: server [2001:db8::5]:443, plugin \"v2ray-plugin\". Press Return or Save."
        << "2001:db8::5";
    // Decodes to <b>Your bank</b>. The name is chosen by whoever made the link, so it is quoted as
    // written, next to the address the link really leads to.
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
    // %0A is harmless as text and becomes a line break only on decoding, so the check has to look
    // at the decoded name.
    QTest::newRow("a control character") << link_to("aes-128-gcm:Secret99", "@203.0.113.5:443#a%0Ab")
                                         << "There is a control character (U+000A) in the link's name."
                                         << "";
}

// No server saved yet: a link from outside fills the form, says where it leads (its name could
// say anything) and saves nothing before Return; the link field never shows its password.
void TestFormInput::a_first_link_from_outside_says_where_it_leads()
{
    QFETCH(QString, link);
    QFETCH(QString, message);
    QFETCH(QString, host);
    // Concerns the one row whose plugin is accepted. The row with the unknown plugin is refused
    // for its name and runs on every system.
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
    // For a refused link, Return must repeat the refusal and save nothing. For an accepted one
    // Return is not pressed, because it would save the server and later tests count on there being
    // none.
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

void TestFormInput::a_control_character_in_a_field_is_refused_data()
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
    // U+2028 is no control character by its number range, but it separates lines, so it is refused
    // with the same sentence.
    QTest::newRow("line separator in the password") << "password_field" << QString::fromUtf8("pass\u2028word")
                                                    << "There is a control character (U+2028) in the password.";
    QTest::newRow("DEL in the plugin") << "plugin_field"
                                       << "v2ray-plugin\x7f"
                                       << "There is a control character (U+007F) in the plugin.";
    QTest::newRow("line break in the plugin options") << "plugin_opts_field"
                                                      << "tls\nhost=203.0.113.1"
                                                      << "There is a control character (U+000A) in the plugin "
                                                         "options.";
    // A plugin is a program that gets started, so the form takes a bare name and no path that
    // could point at an arbitrary file.
    QTest::newRow("a plugin by its path") << "plugin_field"
                                          << "/bin/sh"
                                          << "The plugin \"/bin/sh\" is a path; a plugin is named by its program's "
                                             "name.";
    // Splitting "tls;;host=a" at the semicolons gives "tls", an empty entry and "host=a".
    QTest::newRow("plugin options that are none")
        << "plugin_opts_field"
        << "tls;;host=a"
        << "The plugin options hold an empty entry (\";\" at an end, or two in a row).";
}

void TestFormInput::a_control_character_in_a_field_is_refused()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, message);
    if (field.startsWith("plugin") && !config::tunnel_has_plugins())
        QSKIP("this system's tunnel program starts no plugins");
    window->open_server_form(false);
    Form form{*window};
    // Good values go in first, and the value under test then replaces one of them. The order
    // matters: the other way round, the good value would overwrite the bad one and the form would
    // have nothing to refuse.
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
void TestFormInput::nothing_pasted_is_cut()
{
    window->open_server_form(false);
    Form form{*window};
    // 5 + 40000 + 15 characters make 40020. That is above the 16384 of the message and also above
    // 32767, the length at which a QLineEdit cuts text unless told otherwise.
    const QString long_link = "ss://" + QString(40000, 'A') + "@192.0.2.1:8388";
    QApplication::clipboard()->setText(long_link);
    form.link->setFocus();
    form.link->paste();
    // Compares the length before the message, because a link cut on the way in could still be too
    // long and bring the same sentence.
    QCOMPARE(form.link->text().size(), long_link.size());
    QCOMPARE(form.message->text(), QString("The link is longer than 16 KiB; no real link is that long."));
    form.link->clear();
    const QString long_password(40000, 'p');
    QApplication::clipboard()->setText(long_password);
    form.password->setFocus();
    form.password->paste();
    // A cut password would look right behind its dots and fail only when connecting, so the field
    // must hold the full 40000 characters.
    QCOMPARE(form.password->text(), long_password);
    window->open_server_form(false);
    QVERIFY(!QFile::exists(user_file()));
}

// Typed or pasted, the link shows in clear while it is edited and hidden once the field is left;
// what is saved is the link's own password.
void TestFormInput::a_typed_link_is_hidden_once_left()
{
    window->open_server_form(true);
    Form form{*window};
    const QString link = loopback_link(password);
    form.link->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), form.link, WAIT_MS);
    QTest::keyClicks(form.link, link);
    // Still in clear while the field has the focus; hiding it during typing would leave the user
    // unable to correct it.
    QCOMPARE(form.link->text(), link);
    form.host->setFocus();
    // Focus changes are handled through events, hence the polling. The expected text comes from
    // the program's own masking function, so the next line checks independently that the encoded
    // credentials are gone.
    QTRY_COMPARE_WITH_TIMEOUT(form.link->text(), config::masked_ss_link(*config::read_ss_link(link).server), WAIT_MS);
    QVERIFY(!form.link->text().contains(link.section('@', 0, 0).mid(5)));
    QTest::keyClick(form.host, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(!form.shown(), WAIT_MS);
    // The field shows dots by the time Return is pressed. Saving must use the link as it was
    // typed, or the dots would end up in the file as the password.
    QVERIFY2(read_all(user_file()).contains("\npassword=" + password + "\n"), read_all(user_file()).constData());
}

// Connected to the saved server, a link arrives: the form compares the two, Cancel and Return keep
// the saved server (the tunnel still carries traffic through it), and only Replace saves the
// link's and moves the tunnel.
void TestFormInput::a_link_while_connected_waits_for_replace()
{
    Form form{*window};
    // A small page on loopback. Fetching it through the tunnel proves that traffic flows, which
    // the text on the button alone would not.
    PageServer page;
    const QString page_error = page.start();
    QVERIFY2(page_error.isEmpty(), qPrintable(page_error));
    QTest::mouseClick(form.connect, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.connect->text(), QString("Disconnect"), WAIT_MS);
    QCOMPARE(fetch_through_tunnel(page.url()), QByteArray(PageServer::CONTENT));
    // The state to hold on to: the saved settings, the configuration the tunnel was started with,
    // and its process.
    const QByteArray saved_file = read_all(user_file());
    const QByteArray tunnel_config = read_all(window->manager().config_file);
    const qint64 tunnel_pid = window->manager().process_id();
    // The process id shows that the tunnel was not even restarted, and the fetch that it still
    // works. A failed check returns from this lambda only; the test itself goes on.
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
    // The form is comparing, not editing: the input fields are hidden, so the link's values cannot
    // be mistaken for the saved ones.
    QVERIFY(!form.host->isVisible());
    form.cancel->click();
    QVERIFY(!form.shown());
    unchanged();

    window->open_link(elsewhere);
    QVERIFY(form.replace->isVisible());
    // A push button with either property can be pressed by Return. With both off, someone typing
    // when the link arrives cannot replace the server by accident.
    QVERIFY(!form.replace->isDefault() && !form.replace->autoDefault());
    // The cast gives both sides the same type, which QCOMPARE needs.
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(form.cancel), WAIT_MS);
    QCOMPARE(form.message->text(), QString("Replace moves the tunnel to the link's server at once; Cancel keeps the "
                                           "saved server."));
    const QStringList rows{"name", "host", "port", "cipher", "plugin", "password"};
    const QStringList saved_side{"Loopback", "127.0.0.1", "17943", "chacha20-ietf-poly1305", "none", "••••••••"};
    // The password row says that the two differ without showing either. Host and plugin are equal
    // on both sides, so they must not be marked as changed, while the other four rows must.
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
    // Return and the keypad's Enter are two different keys in Qt, so both are tried, even with the
    // focus on Replace. None of the six presses may close the form or touch the tunnel.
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
    // The button said Disconnect before Replace as well, so the new process id is what tells the
    // moved tunnel from the old one.
    QVERIFY(window->manager().process_id() != tunnel_pid);
    const QByteArray saved = read_all(user_file());
    // Port, method and password are matched as neighbouring lines, so a mixture of the old server
    // and the new one cannot pass.
    QVERIFY2(saved.contains("\nport=17950\nmethod=aes-256-gcm\npassword=Elsewhere99\n") &&
                 saved.contains("\nname=Elsewhere\n"),
             saved.constData());
    QVERIFY(read_all(window->manager().config_file).contains("\"server_port\": 17950,"));
    // Disconnects before cleanupTestCase() destroys the window, so the test itself sees the tunnel
    // end in an orderly way.
    QTest::mouseClick(form.connect, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(form.connect->text(), QString("Connect"), WAIT_MS);
}

// Builds a full QApplication, since the tests need widgets, focus and the clipboard; the two other
// test programs do without one.
QTEST_MAIN(TestFormInput)
#include "test_form_input.moc"
