// The server the set-up form saves: the user's deployment file rewritten with every other line
// kept, the password in a real keyring (gnome-keyring-daemon on the test's own session bus, read
// back with secret-tool and by the program after a restart), or in the private file without one.
// The keyring's wait: a keyring that does not answer (a frozen daemon, as while the user has yet to
// type its password), a cancel, and a keyring write undone when the file cannot be written.
#include "config/config.h"
#include "config/keyring.h"
#include "config/server_save.h"
#include "config/server_store.h"
#include "keyring_daemon.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace testsupport;
using Status = config::StoreOutcome::Status;

namespace {

config::Server sample_server()
{
    config::Server server;
    server.host = QStringLiteral("vpn.example.org");
    server.port = 8443;
    server.method = QStringLiteral("aes-256-gcm");
    server.password = QStringLiteral("KeyringSecret99");
    return server;
}

// A save to its end, and to the end of every keyring call it made (an undo included).
config::StoreOutcome save(const config::Server& server, const QString& path, int keyring_wait_ms = WAIT_MS)
{
    auto* running = new config::ServerSave(server, path, nullptr, keyring_wait_ms);
    QSignalSpy finished(running, &config::ServerSave::finished);
    QSignalSpy settled(running, &QObject::destroyed);
    running->begin();
    if (finished.isEmpty() && !finished.wait(WAIT_MS))
        return config::StoreOutcome{Status::Failed, false, QString(), "the save did not finish"};
    const config::StoreOutcome outcome = running->outcome();
    if (settled.isEmpty())
        settled.wait(WAIT_MS);
    return outcome;
}

QByteArray kept_in_keyring()
{
    return "# my settings\ncheck_url=\nhost=vpn.example.org\nport=8443\nmethod=aes-256-gcm\npassword_store=keyring\n";
}

}  // namespace

class TestServerStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void updated_text_data();
    void updated_text();
    void line_breaks_are_refused_never_written_data();
    void line_breaks_are_refused_never_written();
    void without_keyring_the_file_holds_the_password();
    void password_kept_exactly_in_the_file_data();
    void password_kept_exactly_in_the_file();
    void password_from_the_file_kept_exactly_after_a_restart();
    void plugin_saved_and_removed();
    void keyring_holds_the_password();
    void a_file_that_cannot_be_written_puts_the_keyring_back_data();
    void a_file_that_cannot_be_written_puts_the_keyring_back();
    void the_save_waits_for_the_user_to_unlock_the_keyring();
    void a_cancelled_wait_saves_nothing();
    void a_keyring_that_never_answers_leaves_the_password_to_the_file();
    void program_reads_the_password_back_after_a_restart();
    void password_from_the_keyring_kept_exactly_after_a_restart();

private:
    std::unique_ptr<KeyringDaemon> keyring_daemon;
    QTemporaryDir dir;
    QString file() const { return dir.filePath("config/vexmora-vpn/deployment.conf"); }
    bool keyring_up() const { return keyring_daemon != nullptr; }
    QString last_log;  // of the last tunnel_config_after_a_start
    int last_exit_code = -1;
    QByteArray tunnel_config_after_a_start(const QByteArray& bus_address);
    void check_saved_and_restarted(const QString& password, bool keyring);
};

void TestServerStore::initTestCase()
{
    QVERIFY(dir.isValid());
}

void TestServerStore::updated_text_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("empty file") << QByteArray() << QByteArray("host=h\nport=1\n");
    QTest::newRow("other lines and comments kept")
        << QByteArray("# mine\ncheck_url=http://a.example/\n\nextra = 1\n")
        << QByteArray("# mine\ncheck_url=http://a.example/\n\nextra = 1\nhost=h\nport=1\n");
    QTest::newRow("replaced in place, duplicates dropped")
        << QByteArray("host=old\ncheck_url=\n host = older\npassword=gone\n")
        << QByteArray("host=h\ncheck_url=\nport=1\n");
    QTest::newRow("a commented key stays") << QByteArray("#host=x\n") << QByteArray("#host=x\nhost=h\nport=1\n");
    QTest::newRow("CR LF kept") << QByteArray("# mine\r\nhost=old\r\n") << QByteArray("# mine\r\nhost=h\r\nport=1\r\n");
    QTest::newRow("no last line break") << QByteArray("check_url=") << QByteArray("check_url=\nhost=h\nport=1\n");
}

void TestServerStore::updated_text()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    const config::KeyValues values{
        {"host", QStringLiteral("h")}, {"port", QStringLiteral("1")}, {"password", std::nullopt}};
    QCOMPARE(config::updated_deployment_text(before, values), after);
}

void TestServerStore::line_breaks_are_refused_never_written_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("line feed") << "tls\nhost=203.0.113.1";
    QTest::newRow("carriage return") << "tls\rhost=203.0.113.1";
    QTest::newRow("NUL") << QString::fromUtf8("tls\0x", 5);
    QTest::newRow("line separator") << QString::fromUtf8("tls\u2028x");
    QTest::newRow("next line") << QString::fromUtf8("tls\u0085x");
}

// A value that cannot stand on one line is refused, never escaped or split into lines: the file
// stays as it was, byte for byte.
void TestServerStore::line_breaks_are_refused_never_written()
{
    QFETCH(QString, value);
    const QByteArray before = "# mine\nplugin_opts=tls\n";
    QVERIFY(write_file(file(), before));
    try {
        config::write_user_settings(file(), {{"plugin_opts", value}}, "# heading\n");
        QFAIL("a line break was written");
    } catch (const std::invalid_argument& refused) {
        const QString message = QString::fromUtf8(refused.what());
        QVERIFY2(message.contains("plugin_opts") && message.contains("line break or NUL"), refused.what());
        QVERIFY2(!message.contains("203.0.113.1"), refused.what());
    }
    QCOMPARE(read_all(file()), before);
}

void TestServerStore::without_keyring_the_file_holds_the_password()
{
    QVERIFY(write_file(file(), "# my settings\ncheck_url=http://check.example/\npassword_store=keyring\n"));
    config::StoreOutcome outcome;
    {
        // A session bus nobody listens on: no keyring answers.
        const BusAddress nowhere("unix:path=" + QFile::encodeName(dir.filePath("no-bus")));
        outcome = save(sample_server(), file());
    }
    QCOMPARE(outcome.status, Status::Saved);
    QVERIFY(!outcome.password_in_keyring);
    QVERIFY(!outcome.keyring_problem.isEmpty());
    QCOMPARE(read_all(file()), QByteArray("# my settings\ncheck_url=http://check.example/\nhost=vpn.example.org\n"
                                          "port=8443\nmethod=aes-256-gcm\npassword=KeyringSecret99\n"));
    QCOMPARE(mode_of(file()), mode_t(0600));
    QCOMPARE(mode_of(QFileInfo(file()).absolutePath()), mode_t(0700));

    // What the next start reads.
    const config::Deployment read = config::load_deployment(QProcessEnvironment(), {file()});
    QCOMPARE(read.host, QString("vpn.example.org"));
    QCOMPARE(read.port, 8443);
    QCOMPARE(read.method, QString("aes-256-gcm"));
    QCOMPARE(read.password, QString("KeyringSecret99"));
    QCOMPARE(*read.check_url, QString("http://check.example/"));
    QCOMPARE(config::settings().VPN_HOST, QString("vpn.example.org"));
    QVERIFY(!config::settings().password_in_keyring);
}

void TestServerStore::password_kept_exactly_in_the_file_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("line");  // as the file holds it
    QTest::newRow("plain") << "Secret99" << QByteArray("password=Secret99");
    QTest::newRow("a space before") << " Secret99" << QByteArray("password=\" Secret99\"");
    QTest::newRow("spaces after") << "Secret99  " << QByteArray("password=\"Secret99  \"");
    QTest::newRow("in quotes itself") << "\"Secret99\"" << QByteArray("password=\"\"Secret99\"\"");
    QTest::newRow("one quote") << "\"" << QByteArray("password=\"");
    QTest::newRow("a no-break space after")
        << QString::fromUtf8("Secret99\u00a0") << QByteArray("password=\"Secret99\xc2\xa0\"");
    QTest::newRow("signs of the file's own") << "# a=b ;c\\ \"" << QByteArray("password=# a=b ;c\\ \"");
}

// Every printable password comes back from the file exactly as it was saved.
void TestServerStore::password_kept_exactly_in_the_file()
{
    QFETCH(QString, password);
    QFETCH(QByteArray, line);
    QVERIFY(write_file(file(), "# mine\n"));
    const BusAddress nowhere("unix:path=" + QFile::encodeName(dir.filePath("no-bus")));
    config::Server server = sample_server();
    server.password = password;
    QVERIFY(!save(server, file()).password_in_keyring);
    QVERIFY2(read_all(file()).split('\n').contains(line), read_all(file()).constData());
    QCOMPARE(config::load_deployment(QProcessEnvironment(), {file()}).password, password);
    QCOMPARE(config::settings().VPN_PASSWORD, password);
}

// A plugin and its options go in as two lines and are read back; a server without one leaves neither.
void TestServerStore::plugin_saved_and_removed()
{
    QVERIFY(write_file(file(), "# mine\n"));
    const BusAddress nowhere("unix:path=" + QFile::encodeName(dir.filePath("no-bus")));
    config::Server server = sample_server();
    server.plugin = QStringLiteral("v2ray-plugin");
    server.plugin_opts = QStringLiteral("path=/ws;host=a.example");
    QCOMPARE(save(server, file()).status, Status::Saved);
    QVERIFY2(read_all(file()).contains("\nplugin=v2ray-plugin\nplugin_opts=path=/ws;host=a.example\n"),
             read_all(file()));
    const config::Deployment read = config::load_deployment(QProcessEnvironment(), {file()});
    QCOMPARE(read.plugin, server.plugin);
    QCOMPARE(read.plugin_opts, server.plugin_opts);
    QCOMPARE(config::settings().VPN_PLUGIN, server.plugin);

    QCOMPARE(save(sample_server(), file()).status, Status::Saved);
    QVERIFY2(!read_all(file()).contains("plugin"), read_all(file()));
    QVERIFY(config::load_deployment(QProcessEnvironment(), {file()}).plugin.isEmpty());
    QVERIFY(config::settings().VPN_PLUGIN.isEmpty());
}

void TestServerStore::keyring_holds_the_password()
{
    keyring_daemon = std::make_unique<KeyringDaemon>();
    const QString problem = keyring_daemon->start();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    QVERIFY(write_file(file(), "# my settings\ncheck_url=\npassword=OldFilePassword\n"));
    const config::StoreOutcome outcome = save(sample_server(), file());
    QCOMPARE(outcome.status, Status::Saved);
    QVERIFY2(outcome.password_in_keyring, qPrintable(outcome.keyring_problem));
    QCOMPARE(read_all(file()), kept_in_keyring());
    QVERIFY(config::settings().password_in_keyring);
    QCOMPARE(keyring_entry(), QByteArray("KeyringSecret99"));

    QString error;
    QCOMPARE(keyring::read_password(&error), std::optional<QString>("KeyringSecret99"));
}

void TestServerStore::a_file_that_cannot_be_written_puts_the_keyring_back_data()
{
    QTest::addColumn<QByteArray>("before");  // the keyring's entry before the save; empty: none
    QTest::newRow("an entry before") << QByteArray("EarlierKeyringPassword");
    QTest::newRow("no entry before") << QByteArray();
}

// The keyring takes the new password, then the file cannot be written (its folder cannot be made):
// the file still names the keyring, which must hold what it held before.
void TestServerStore::a_file_that_cannot_be_written_puts_the_keyring_back()
{
    QFETCH(QByteArray, before);
    if (!keyring_up())
        QSKIP("needs the keyring of the test before");
    QVERIFY(set_keyring_entry(before.isEmpty() ? std::nullopt : std::optional<QString>(QString::fromUtf8(before))));
    const QString blocked = dir.filePath("blocked");
    QVERIFY(write_file(blocked, "a file where the settings folder would be"));
    StdoutCapture log;
    const config::StoreOutcome outcome = save(sample_server(), blocked + "/vexmora-vpn/deployment.conf");
    QCOMPARE(outcome.status, Status::Failed);
    QVERIFY(!outcome.error.isEmpty());
    QCOMPARE(keyring_entry(), before);
    QVERIFY2(log.text().contains("[DEBUG] The keyring's entry is back as it was"), qPrintable(log.text()));
    QVERIFY(QFile::remove(blocked));
}

// Past the old 5 s limit, as while the keyring asks for its password, and then it answers.
void TestServerStore::the_save_waits_for_the_user_to_unlock_the_keyring()
{
    if (!keyring_up())
        QSKIP("needs the keyring of the test before");
    QVERIFY(write_file(file(), "# my settings\ncheck_url=\n"));
    QVERIFY(keyring_daemon->freeze());
    auto* running = new config::ServerSave(sample_server(), file(), nullptr);
    QSignalSpy finished(running, &config::ServerSave::finished);
    QSignalSpy settled(running, &QObject::destroyed);
    running->begin();
    // A check that nothing comes, so a fixed window: longer than the 5 s a keyring call once had.
    QVERIFY(!finished.wait(keyring::TIMEOUT_MS + 1000));
    QVERIFY(keyring_daemon->resume());
    QVERIFY(finished.wait(WAIT_MS));
    QCOMPARE(running->outcome().status, Status::Saved);
    QVERIFY2(running->outcome().password_in_keyring, qPrintable(running->outcome().keyring_problem));
    QVERIFY(settled.wait(WAIT_MS));
    QCOMPARE(read_all(file()), kept_in_keyring());
    QCOMPARE(keyring_entry(), QByteArray("KeyringSecret99"));
}

void TestServerStore::a_cancelled_wait_saves_nothing()
{
    if (!keyring_up())
        QSKIP("needs the keyring of the test before");
    QVERIFY(set_keyring_entry(QString("BeforeTheCancel")));
    QVERIFY(write_file(file(), "# my settings\n"));
    QVERIFY(keyring_daemon->freeze());
    QPointer<config::ServerSave> running = new config::ServerSave(sample_server(), file(), nullptr);
    QSignalSpy finished(running, &config::ServerSave::finished);
    running->begin();
    running->cancel();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(running->outcome().status, Status::Cancelled);
    // The keyring answers the read only now: nothing is written after the cancel.
    QVERIFY(keyring_daemon->resume());
    QTRY_VERIFY_WITH_TIMEOUT(running.isNull(), WAIT_MS);
    QCOMPARE(read_all(file()), QByteArray("# my settings\n"));
    QCOMPARE(keyring_entry(), QByteArray("BeforeTheCancel"));
}

void TestServerStore::a_keyring_that_never_answers_leaves_the_password_to_the_file()
{
    if (!keyring_up())
        QSKIP("needs the keyring of the test before");
    QVERIFY(set_keyring_entry(QString("BeforeTheWait")));
    QVERIFY(write_file(file(), "# my settings\n"));
    QVERIFY(keyring_daemon->freeze());
    QPointer<config::ServerSave> running = new config::ServerSave(sample_server(), file(), nullptr, 1000);
    QSignalSpy finished(running, &config::ServerSave::finished);
    running->begin();
    QVERIFY(finished.wait(WAIT_MS));
    QCOMPARE(running->outcome().status, Status::Saved);
    QVERIFY(!running->outcome().password_in_keyring);
    QCOMPARE(running->outcome().keyring_problem, QString("the keyring did not answer within 1 s"));
    QVERIFY(read_all(file()).contains("\npassword=KeyringSecret99\n"));
    QVERIFY(keyring_daemon->resume());
    QTRY_VERIFY_WITH_TIMEOUT(running.isNull(), WAIT_MS);
    QCOMPARE(keyring_entry(), QByteArray("BeforeTheWait"));
}

// The program, started anew with the file the form wrote and nothing in the environment, reads the
// password from the keyring; ss-local is given it (a wrapper keeps a copy of its configuration
// outside the program's folders), and once ss-local has failed no file of the program holds it.
void TestServerStore::program_reads_the_password_back_after_a_restart()
{
    if (!keyring_up())
        QSKIP("needs the keyring of the test before");
    QVERIFY(set_keyring_entry(QString("KeyringSecret99")));
    QVERIFY(write_file(file(), kept_in_keyring()));
    const QByteArray given = tunnel_config_after_a_start(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
    QVERIFY2(last_log.contains("Password read from the desktop's keyring"), qPrintable(last_log));
    QVERIFY2(last_log.contains("[DEBUG] Connection failed"), qPrintable(last_log));
    QVERIFY2(given.contains("\"password\": \"KeyringSecret99\""), given.constData());
    QVERIFY(given.contains("\"server\": \"vpn.example.org\""));
    QVERIFY(given.contains("\"server_port\": 8443"));
    QVERIFY(given.contains("\"method\": \"aes-256-gcm\""));
    QVERIFY(!QFile::exists(dir.filePath("home/.vexmora-vpn/ss-config.json")));
    QVERIFY(!read_all(file()).contains("KeyringSecret99"));
    QCOMPARE(last_exit_code, 0);
}

// The program started anew with the file the form wrote and nothing in the environment, on
// `bus_address`, connecting at start: the configuration ss-local was given (a copy its wrapper
// keeps, since with the password in the keyring no file holds it afterwards).
QByteArray TestServerStore::tunnel_config_after_a_start(const QByteArray& bus_address)
{
    const QString copy = dir.filePath("ss-local-was-given.json");
    QFile::remove(copy);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("VEXMORA_VPN_HOST");
    env.remove("VEXMORA_VPN_PASSWORD");
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("HOME", dir.filePath("home"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(bus_address));
    env.insert("VEXMORA_VPN_CONNECT_AT_START", "true");
    env.insert("VEXMORA_TEST_CONFIG_COPY", copy);
    env.insert("PATH", fake_bin("copies-its-config") + ':' + env.value("PATH"));
    QDir().mkpath(dir.filePath("home"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(qEnvironmentVariable("VEXMORA_BINARY"), QStringList());
    // vpn.example.org resolves nowhere here: ss-local fails, after it has read its configuration.
    last_log = read_output_until(program, "[DEBUG] Connection failed");
    program.terminate();
    if (!program.waitForFinished(WAIT_MS))
        program.kill();
    last_log += program.readAll();
    last_exit_code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    return read_all(copy);
}

// Saved, kept in the keyring or the file, and read by the program at its next start: the password
// in ss-config.json is the one saved, its spaces included.
void TestServerStore::check_saved_and_restarted(const QString& password, bool keyring)
{
    const QByteArray bus =
        keyring ? qgetenv("DBUS_SESSION_BUS_ADDRESS") : "unix:path=" + QFile::encodeName(dir.filePath("no-bus"));
    config::Server server = sample_server();
    server.password = password;
    {
        const BusAddress address(bus);
        QCOMPARE(save(server, file()).password_in_keyring, keyring);
    }
    const QByteArray config_json = tunnel_config_after_a_start(bus);
    const QByteArray expected = "\"password\": \"" + password.toUtf8().replace("\"", "\\\"") + "\",";
    QVERIFY2(config_json.contains(expected), config_json.constData());
}

void TestServerStore::password_from_the_file_kept_exactly_after_a_restart()
{
    check_saved_and_restarted("  spaced out  ", false);
    check_saved_and_restarted("\"quoted\"", false);
}

void TestServerStore::password_from_the_keyring_kept_exactly_after_a_restart()
{
    if (!keyring_up())
        QSKIP("needs the keyring of the test before");
    check_saved_and_restarted("  spaced out  ", true);
}

QTEST_GUILESS_MAIN(TestServerStore)
#include "test_server_store.moc"
