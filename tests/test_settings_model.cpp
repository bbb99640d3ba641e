// One preference saved in the user's file, every other line kept, and each change announced by the
// settings model.
#include "config/config.h"
#include "config/server_save.h"
#include "config/server_store.h"
#include "config/setting_sources.h"
#include "config/settings_model.h"
#include "test_support.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <stdexcept>

#include <sys/stat.h>

using config::Key;
using testsupport::mode_of;
using testsupport::read_all;
using testsupport::write_file;

namespace {

// Saves preferences and a server into a deployment file in a temporary folder, then compares three
// things: the bytes of the file, the settings in use and the signals of config::model(). For
// preferences the folder is reached through XDG_CONFIG_HOME, set for one case at a time; the
// server's file is passed by path. The settings and the model belong to the whole process, so a
// value saved by one row is still in use in the next. Cases therefore take the earlier value first
// and attach their signal spies before they save.
constexpr char UNSET[] = "<unset>";
constexpr char NO_FILE[] = "<none>";
constexpr char UNCHANGED[] = "<unchanged>";

// Sets an environment variable (or unsets it, for UNSET) for as long as it lives.
class Variable {
public:
    // An empty value sets the variable to nothing; only UNSET removes it. The name is kept as a
    // pointer, so it must outlive the object, as a literal does.
    Variable(const char* name, const QString& value) : name_(name)
    {
        // Asked separately because a variable set to nothing and one not set both give an empty
        // array; the optional keeps them apart for the destructor.
        if (qEnvironmentVariableIsSet(name))
            saved_ = qgetenv(name);
        if (value == QLatin1String(UNSET))
            qunsetenv(name);
        else
            qputenv(name, value.toUtf8());
    }
    // Puts back what was there before, also when a failed check leaves the test early, so later
    // cases find the environment they expect.
    ~Variable()
    {
        if (saved_)
            qputenv(name_, *saved_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    std::optional<QByteArray> saved_;
};

// The value in use of a preference, as text.
QString value_in_use(Key key)
{
    const config::Settings& settings = config::settings();
    switch (key) {
    case Key::CheckUrl: return settings.CHECK_URL;
    case Key::BypassLocal: return settings.BYPASS_LOCAL ? "true" : "false";
    case Key::ConnectAtStart: return settings.CONNECT_AT_START ? "true" : "false";
    // A text that no row expects, so a key that is not a preference fails the comparison.
    default: return QStringLiteral("(no preference)");
    }
}

}  // namespace

class TestSettingsModel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void store_setting_keeps_every_other_line_data();
    void store_setting_keeps_every_other_line();
    void store_setting_refuses_data();
    void store_setting_refuses();
    void store_setting_fails_when_the_file_cannot_be_written();
    void store_server_announces_the_server();
};

// QtTest runs this before the other slots and skips them all if it fails; they compare against
// these settings and need them loaded with a usable server.
void TestSettingsModel::initTestCase()
{
    // The settings of this process: the server from isolated-run's environment.
    QVERIFY(config::settings().server_ready());
}

// Each row gives the file before and after, byte for byte, so line endings, order and comments
// count as much as the value.
void TestSettingsModel::store_setting_keeps_every_other_line_data()
{
    QTest::addColumn<QByteArray>("before");  // NO_FILE: no file yet
    QTest::addColumn<Key>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("variable");  // the key's variable meanwhile, UNSET: none
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("in_use");  // the value in use afterwards; UNCHANGED: as before

    // The line behind "#" is a comment, not the key, so it stays and a new line is added at the
    // end, with the CR LF the file already uses.
    QTest::newRow("CR LF, comments and unknown keys kept, the line added")
        << QByteArray("# mine\r\nhost=192.0.2.1\r\nunknown = 1\r\n#connect_at_start=true\r\npassword=Secret12\r\n")
        << Key::ConnectAtStart << "true" << QString(UNSET)
        << QByteArray("# mine\r\nhost=192.0.2.1\r\nunknown = 1\r\n#connect_at_start=true\r\npassword=Secret12\r\n"
                      "connect_at_start=true\r\n")
        << "true";
    // The first of the two lines is rewritten where it stands, losing the spaces around "=", and
    // the second goes. The last line, which had no line break, gains one.
    QTest::newRow("replaced in place, a repeat dropped")
        << QByteArray("bypass_local = true\n# keep\nbypass_local=true\nlast=1") << Key::BypassLocal << "false"
        << QString(UNSET) << QByteArray("bypass_local=false\n# keep\nlast=1\n") << "false";
    QTest::newRow("no file yet: made") << QByteArray(NO_FILE) << Key::CheckUrl << "http://b.example/" << QString(UNSET)
                                       << QByteArray("# Vexmora VPN deployment settings\ncheck_url=http://b.example/\n")
                                       << "http://b.example/";
    // As at the next start, the variable decides what is in use.
    QTest::newRow("the environment still decides")
        << QByteArray("check_url=http://a.example/\n") << Key::CheckUrl << "http://c.example/"
        << "http://env.example/" << QByteArray("check_url=http://c.example/\n") << UNCHANGED;
}

// Saves once, then checks file, permissions, signals and value in use, and finally reads the file
// again as a new start would.
void TestSettingsModel::store_setting_keeps_every_other_line()
{
    QFETCH(QByteArray, before);
    QFETCH(Key, key);
    QFETCH(QString, value);
    QFETCH(QString, variable);
    QFETCH(QByteArray, after);
    QFETCH(QString, in_use);

    // Declared before the variables so that it is destroyed after them: the environment no longer
    // points at the folder when it is removed.
    QTemporaryDir config_home;
    const Variable config_variable("XDG_CONFIG_HOME", config_home.path());
    // Does its work for UNSET too: it takes away a variable inherited from the shell, which would
    // otherwise decide the value in use.
    const Variable key_variable(config::setting_row(key).variable, variable);
    const QString file = config_home.filePath("vexmora-vpn/deployment.conf");
    if (before != NO_FILE)
        QVERIFY(write_file(file, before));
    // Has to be read before the save, as the row with a variable expects exactly this value
    // afterwards.
    const QString in_use_before = value_in_use(key);
    QSignalSpy changed(&config::model(), &config::SettingsModel::changed);
    QSignalSpy server_changed(&config::model(), &config::SettingsModel::server_changed);

    config::store_setting(key, value);
    QCOMPARE(read_all(file), after);
    // The file may hold a password, so it and its folder must be closed to everybody but the
    // owner, whether they were there before or have just been made.
    QCOMPARE(mode_of(file), mode_t(0600));
    QCOMPARE(mode_of(QFileInfo(file).absolutePath()), mode_t(0700));
    // One announcement in every row, even where the variable decides and the value in use stays as
    // it was.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().value<Key>(), key);
    QCOMPARE(server_changed.count(), 0);
    QCOMPARE(value_in_use(key), in_use == UNCHANGED ? in_use_before : in_use);
    // What the next start reads from the file.
    const config::FoundSettings found =
        config::FoundSettings::read(QProcessEnvironment(), {file, config_home.filePath("none")});
    QCOMPARE(found[key].text, value);
}

void TestSettingsModel::store_setting_refuses_data()
{
    QTest::addColumn<Key>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("reason");
    // The value is a proper address; it is the key that is refused, as a host saved by itself
    // would change part of a server.
    QTest::newRow("a server key") << Key::Host << "192.0.2.1"
                                  << "host is no preference of its own";
    QTest::newRow("a fixed key") << Key::LocalPort << "1090"
                                 << "local_port is no preference of its own";
    QTest::newRow("neither true nor false") << Key::ConnectAtStart << "yes"
                                            << "it takes true or false";
    QTest::newRow("not an http address") << Key::CheckUrl << "https://check.example/"
                                         << "is not an http:// address";
    // Written as it is, this would put a host line of its own into the file and so name another
    // server.
    QTest::newRow("a second line") << Key::CheckUrl << "http://a.example/\nhost=203.0.113.1"
                                   << "takes one line";
    // Readers drop the spaces around a value, so this one would not come back as it was given.
    QTest::newRow("spaces around") << Key::BypassLocal << " false"
                                   << "takes one line";
}

void TestSettingsModel::store_setting_refuses()
{
    QFETCH(Key, key);
    QFETCH(QString, value);
    QFETCH(QString, reason);
    QTemporaryDir config_home;
    const Variable config_variable("XDG_CONFIG_HOME", config_home.path());
    const QString file = config_home.filePath("vexmora-vpn/deployment.conf");
    const QByteArray before = "# mine\nbypass_local=true\n";
    QVERIFY(write_file(file, before));
    // A copy, not a reference; a reference would follow the live settings and could never differ
    // from them.
    const config::Settings settings_before = config::settings();
    QSignalSpy changed(&config::model(), &config::SettingsModel::changed);

    try {
        config::store_setting(key, value);
        QFAIL("a value that must not be saved was saved");
    } catch (const std::invalid_argument& refusal) {
        // Only part of the message is compared, enough to show that the value was refused for the
        // reason the row is about.
        QVERIFY2(QString::fromUtf8(refusal.what()).contains(reason), refusal.what());
    }
    QCOMPARE(read_all(file), before);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(config::settings().CONNECT_AT_START, settings_before.CONNECT_AT_START);
    QCOMPARE(config::settings().BYPASS_LOCAL, settings_before.BYPASS_LOCAL);
    QCOMPARE(config::settings().VPN_HOST, settings_before.VPN_HOST);
}

// Uses a plain file as the obstacle because no folder can be made in its place, even by root,
// whereas permissions would not hold root back.
void TestSettingsModel::store_setting_fails_when_the_file_cannot_be_written()
{
    QTemporaryDir config_home;
    const Variable config_variable("XDG_CONFIG_HOME", config_home.path());
    // A plain file where the folder should be.
    QVERIFY(write_file(config_home.filePath("vexmora-vpn"), "in the way"));
    const bool before = config::settings().CONNECT_AT_START;
    QSignalSpy changed(&config::model(), &config::SettingsModel::changed);
    // Saves the opposite of the value in use, so a change made despite the failure would show
    // below. A refused value throws std::invalid_argument, which is no std::runtime_error, so this
    // cannot pass for the wrong reason.
    QVERIFY_EXCEPTION_THROWN(config::store_setting(Key::ConnectAtStart, before ? "false" : "true"), std::runtime_error);
    QCOMPARE(config::settings().CONNECT_AT_START, before);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(read_all(config_home.filePath("vexmora-vpn")), QByteArray("in the way"));
}

// Follows a save that runs through the event loop: begin it, wait for finished, read the outcome,
// then wait for the object to go before counting the model's signals.
void TestSettingsModel::store_server_announces_the_server()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("vexmora-vpn/deployment.conf");
    QVERIFY(write_file(file, "connect_at_start=true\n"));
    // A session bus nobody listens on: no keyring answers, the file takes the password.
    const Variable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-bus"));
    QSignalSpy changed(&config::model(), &config::SettingsModel::changed);
    QSignalSpy server_changed(&config::model(), &config::SettingsModel::server_changed);
    config::Server server;
    server.host = "vpn.example.org";
    server.password = "StoredSecret12";
    // Never deleted here; the test expects the object to destroy itself and watches for that
    // through the settled spy.
    auto* save = new config::ServerSave(server, file, nullptr);
    QSignalSpy finished(save, &config::ServerSave::finished);
    QSignalSpy settled(save, &QObject::destroyed);
    save->begin();
    // The count is looked at first because wait() sees only signals still to come: had begin()
    // finished at once, waiting alone would run into the timeout.
    QVERIFY(finished.count() == 1 || finished.wait(testsupport::WAIT_MS));
    // Read before the next wait, which turns the event loop and may see the object destroyed.
    QCOMPARE(save->outcome().status, config::StoreOutcome::Status::Saved);
    QVERIFY(settled.count() == 1 || settled.wait(testsupport::WAIT_MS));
    // A saved server is announced once as a server and not as a changed preference.
    QCOMPARE(server_changed.count(), 1);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(config::settings().VPN_HOST, server.host);
    // Checks that the preference already in the file stays on top and the host follows it; the
    // lines after that are not compared.
    QVERIFY(read_all(file).startsWith("connect_at_start=true\nhost=vpn.example.org\n"));
}

QTEST_GUILESS_MAIN(TestSettingsModel)
#include "test_settings_model.moc"
