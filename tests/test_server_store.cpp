// The server the set-up form saves: the user's deployment file rewritten with every other line
// kept, the password in a real keyring (gnome-keyring-daemon on the test's own session bus, read
// back with secret-tool and by the program after a restart), or in the private file without one.
#include "config/config.h"
#include "config/keyring.h"
#include "config/server_store.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using testsupport::mode_of;
using testsupport::read_all;
using testsupport::WAIT_MS;
using testsupport::write_file;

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

// Points this process's D-Bus clients at `address` for as long as it lives.
class BusAddress {
public:
    explicit BusAddress(const QByteArray& address) : saved_(qgetenv("DBUS_SESSION_BUS_ADDRESS"))
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    ~BusAddress() { qputenv("DBUS_SESSION_BUS_ADDRESS", saved_); }

private:
    QByteArray saved_;
};

// The Secret Service's name has an owner on the session bus.
bool secret_service_up()
{
    QProcess ask;
    ask.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    return ask.waitForFinished(WAIT_MS) && ask.readAllStandardOutput().contains("boolean true");
}

}  // namespace

class TestServerStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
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
    void program_reads_the_password_back_after_a_restart();
    void password_from_the_keyring_kept_exactly_after_a_restart();

private:
    QProcess keyring_daemon;
    QTemporaryDir dir;
    QString file() const { return dir.filePath("config/vexmora-vpn/deployment.conf"); }
    QByteArray tunnel_config_after_a_start(const QByteArray& bus_address);
    void check_saved_and_restarted(const QString& password, bool keyring);
};

void TestServerStore::initTestCase()
{
    QVERIFY(dir.isValid());
    // QtKeychain asks KWallet on KDE; the Secret Service is GNOME Keyring's.
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    QVERIFY2(!QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty(),
             "gnome-keyring-daemon is missing (scripts/install-deps test installs it)");
    QVERIFY2(!QStandardPaths::findExecutable("secret-tool").isEmpty(), "secret-tool is missing (libsecret-tools)");
}

void TestServerStore::cleanupTestCase()
{
    if (keyring_daemon.state() != QProcess::NotRunning) {
        keyring_daemon.terminate();
        if (!keyring_daemon.waitForFinished(WAIT_MS))
            keyring_daemon.kill();
    }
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
        outcome = config::store_server(sample_server(), file());
    }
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
    QVERIFY(!config::store_server(server, file()).password_in_keyring);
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
    config::store_server(server, file());
    QVERIFY2(read_all(file()).contains("\nplugin=v2ray-plugin\nplugin_opts=path=/ws;host=a.example\n"),
             read_all(file()));
    const config::Deployment read = config::load_deployment(QProcessEnvironment(), {file()});
    QCOMPARE(read.plugin, server.plugin);
    QCOMPARE(read.plugin_opts, server.plugin_opts);
    QCOMPARE(config::settings().VPN_PLUGIN, server.plugin);

    config::store_server(sample_server(), file());
    QVERIFY2(!read_all(file()).contains("plugin"), read_all(file()));
    QVERIFY(config::load_deployment(QProcessEnvironment(), {file()}).plugin.isEmpty());
    QVERIFY(config::settings().VPN_PLUGIN.isEmpty());
}

void TestServerStore::keyring_holds_the_password()
{
    // A login keyring created and unlocked with a password on standard input, as a desktop
    // session's PAM module does.
    keyring_daemon.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    QVERIFY(keyring_daemon.waitForStarted(WAIT_MS));
    keyring_daemon.write("login-keyring-password");
    keyring_daemon.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(secret_service_up(), WAIT_MS);

    QVERIFY(write_file(file(), "# my settings\ncheck_url=\npassword=OldFilePassword\n"));
    const config::StoreOutcome outcome = config::store_server(sample_server(), file());
    QVERIFY2(outcome.password_in_keyring, qPrintable(outcome.keyring_problem));
    const QByteArray text = read_all(file());
    QCOMPARE(text, QByteArray("# my settings\ncheck_url=\nhost=vpn.example.org\nport=8443\nmethod=aes-256-gcm\n"
                              "password_store=keyring\n"));
    QVERIFY(config::settings().password_in_keyring);

    QProcess lookup;
    lookup.start("secret-tool", {"lookup", "server", keyring::SERVICE, "user", keyring::KEY});
    QVERIFY(lookup.waitForFinished(WAIT_MS));
    QCOMPARE(lookup.readAllStandardOutput(), QByteArray("KeyringSecret99"));

    QString problem;
    QCOMPARE(keyring::read_password(&problem), std::optional<QString>("KeyringSecret99"));
}

void TestServerStore::program_reads_the_password_back_after_a_restart()
{
    if (keyring_daemon.state() != QProcess::Running)
        QSKIP("needs the keyring of the test before");
    // The program, started anew, with the file the form wrote and nothing in the environment.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("VEXMORA_VPN_HOST");
    env.remove("VEXMORA_VPN_PASSWORD");
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("HOME", dir.filePath("home"));
    QDir().mkpath(dir.filePath("home"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(qEnvironmentVariable("VEXMORA_BINARY"), QStringList());
    const QString log = testsupport::read_output_until(program, "Signal handlers registered");
    program.terminate();
    QVERIFY(program.waitForFinished(WAIT_MS));
    QVERIFY2(log.contains("Password read from the desktop's keyring"), qPrintable(log));
    const QByteArray config_json = read_all(dir.filePath("home/.vexmora-vpn/ss-config.json"));
    QVERIFY2(config_json.contains("\"password\": \"KeyringSecret99\""), config_json.constData());
    QVERIFY(config_json.contains("\"server\": \"vpn.example.org\""));
    QVERIFY(config_json.contains("\"server_port\": 8443"));
    QVERIFY(config_json.contains("\"method\": \"aes-256-gcm\""));
    QVERIFY(!read_all(file()).contains("KeyringSecret99"));
    QCOMPARE(program.exitCode(), 0);
}

// The program started anew with the file the form wrote and nothing in the environment, on
// `bus_address`; what it wrote into ss-config.json.
QByteArray TestServerStore::tunnel_config_after_a_start(const QByteArray& bus_address)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("VEXMORA_VPN_HOST");
    env.remove("VEXMORA_VPN_PASSWORD");
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("HOME", dir.filePath("home"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(bus_address));
    QDir().mkpath(dir.filePath("home"));
    QFile::remove(dir.filePath("home/.vexmora-vpn/ss-config.json"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(qEnvironmentVariable("VEXMORA_BINARY"), QStringList());
    const QString log = testsupport::read_output_until(program, "Signal handlers registered");
    program.terminate();
    if (!program.waitForFinished(WAIT_MS))
        program.kill();
    if (!log.contains("Signal handlers registered"))
        qWarning("%s", qPrintable(log));
    return read_all(dir.filePath("home/.vexmora-vpn/ss-config.json"));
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
        QCOMPARE(config::store_server(server, file()).password_in_keyring, keyring);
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
    if (keyring_daemon.state() != QProcess::Running)
        QSKIP("needs the keyring of the test before");
    check_saved_and_restarted("  spaced out  ", true);
}

QTEST_GUILESS_MAIN(TestServerStore)
#include "test_server_store.moc"
