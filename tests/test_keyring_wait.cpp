// The window while a save waits for the keyring (a real GNOME Keyring, frozen as while it asks the
// user for its own password): the wait is shown with a Cancel, the form is off, a link handed over
// meanwhile waits for the save's end, and Cancel saves nothing, also when the keyring answers later.
// Then a save the keyring answers: the password in the keyring, none in any file.
#include "config/config.h"
#include "config/server_save.h"
#include "gui/main_window.h"
#include "keyring_daemon.h"
#include "test_support.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace testsupport;

namespace {

QString user_file()
{
    return config::user_deployment_file(QProcessEnvironment::systemEnvironment());
}

}  // namespace

class TestKeyringWait : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void the_wait_is_shown_and_holds_everything_else();
    void a_save_the_keyring_answers_keeps_the_password_there_alone();

private:
    std::unique_ptr<KeyringDaemon> keyring_daemon;
    std::unique_ptr<MainWindow> window;

    QLineEdit* field(const char* name) const { return window->findChild<QLineEdit*>(name); }
    QPushButton* button(const char* name) const { return window->findChild<QPushButton*>(name); }
    bool save_running() const { return !window->findChildren<config::ServerSave*>().isEmpty(); }
};

void TestKeyringWait::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    keyring_daemon = std::make_unique<KeyringDaemon>();
    const QString problem = keyring_daemon->start();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    qunsetenv("VEXMORA_VPN_HOST");
    qunsetenv("VEXMORA_VPN_PASSWORD");
    config::initialise_settings(true);
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get(), WAIT_MS));
}

void TestKeyringWait::cleanupTestCase()
{
    window.reset();
}

void TestKeyringWait::the_wait_is_shown_and_holds_everything_else()
{
    field("host_field")->setText("192.0.2.10");
    field("password_field")->setText("NeverSaved12");
    QVERIFY(keyring_daemon->freeze());
    button("save_button")->click();
    auto* wait = window->findChild<QWidget*>("keyring_wait");
    QVERIFY(wait->isVisible());
    QVERIFY(window->findChild<QLabel*>("keyring_wait_label")->text().contains("keyring"));
    // The form is off: no second save, no edit under the save.
    QVERIFY(!button("save_button")->isEnabled());
    QVERIFY(!field("host_field")->isEnabled());

    // A later launch hands a link over: it waits for the end of the save.
    const QString link = "ss://" + QByteArray("aes-256-gcm:FromTheLink34").toBase64() + "@198.51.100.7:8443";
    window->open_link(link);
    QCOMPARE(field("host_field")->text(), QString("192.0.2.10"));

    button("keyring_cancel_btn")->click();
    QVERIFY(!wait->isVisible());
    QVERIFY(button("save_button")->isEnabled());
    QCOMPARE(field("host_field")->text(), QString("198.51.100.7"));
    QCOMPARE(field("password_field")->text(), QString("FromTheLink34"));
    QVERIFY(!QFile::exists(user_file()));

    // The keyring answers only now: nothing is written after the cancel.
    QVERIFY(keyring_daemon->resume());
    QTRY_VERIFY_WITH_TIMEOUT(!save_running(), WAIT_MS);
    QCOMPARE(keyring_entry(), QByteArray());
    QVERIFY(!QFile::exists(user_file()));
}

void TestKeyringWait::a_save_the_keyring_answers_keeps_the_password_there_alone()
{
    button("save_button")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!field("link_field")->isVisible(), WAIT_MS);
    QCOMPARE(keyring_entry(), QByteArray("FromTheLink34"));
    const QByteArray saved = read_all(user_file());
    QVERIFY2(saved.contains("host=198.51.100.7\nport=8443\nmethod=aes-256-gcm\npassword_store=keyring\n"),
             saved.constData());
    QVERIFY(!saved.contains("FromTheLink34"));
    QVERIFY(!window->findChild<QLabel*>("notice_label")->isVisible());
    QVERIFY(!QFile::exists(window->manager().config_file));
}

QTEST_MAIN(TestKeyringWait)
#include "test_keyring_wait.moc"
