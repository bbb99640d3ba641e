#include "config/config.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::StdoutCapture;
using testsupport::write_file;

namespace {

// Runs the check with `dir` as working directory and restores the old one afterwards.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const QString& dir) : saved_(QDir::currentPath()) { QDir::setCurrent(dir); }
    ~WorkingDirectory() { QDir::setCurrent(saved_); }

private:
    QString saved_;
};

}  // namespace

class TestConfig : public QObject {
    Q_OBJECT

private slots:
    void dotted_ipv4_data();
    void dotted_ipv4();
    void deployment_settings_data();
    void deployment_settings();
    void check_url_data();
    void check_url();
    void app_dir_created_and_found_again();
    void app_dir_falls_back_to_working_directory();
    void app_dir_fallback_that_fails_too_stops_startup();
};

void TestConfig::dotted_ipv4_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("documentation address") << "192.0.2.1" << true;
    QTest::newRow("loopback") << "127.0.0.1" << true;
    QTest::newRow("all 255") << "255.255.255.255" << true;
    QTest::newRow("zeros") << "0.0.0.0" << true;
    QTest::newRow("part above 255") << "192.0.2.256" << false;
    QTest::newRow("leading zero") << "192.0.2.01" << false;
    QTest::newRow("three parts") << "192.0.2" << false;
    QTest::newRow("five parts") << "192.0.2.1.5" << false;
    QTest::newRow("single number") << "3221225985" << false;
    QTest::newRow("host name") << "vpn.example.org" << false;
    QTest::newRow("IPv6") << "::1" << false;
    QTest::newRow("trailing newline") << "192.0.2.1\n" << false;
    QTest::newRow("surrounding spaces") << " 192.0.2.1 " << false;
    QTest::newRow("empty") << "" << false;
}

void TestConfig::dotted_ipv4()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(config::is_dotted_ipv4(text), valid);
}

void TestConfig::deployment_settings_data()
{
    QTest::addColumn<QStringList>("environment");  // NAME=value
    QTest::addColumn<QByteArray>("user_file");     // empty: absent; "<dir>": a directory in its place
    QTest::addColumn<QByteArray>("system_file");
    QTest::addColumn<QString>("host");  // empty: start-up must stop
    QTest::addColumn<QString>("password");

    const QByteArray good = "host=192.0.2.1\npassword=UserFilePassword12345a\n";
    QTest::newRow("environment") << QStringList{"VEXMORA_VPN_HOST=192.0.2.7", "VEXMORA_VPN_PASSWORD=EnvPassword"}
                                 << QByteArray() << QByteArray() << "192.0.2.7"
                                 << "EnvPassword";
    QTest::newRow("environment wins over file")
        << QStringList{"VEXMORA_VPN_HOST=192.0.2.7", "VEXMORA_VPN_PASSWORD=EnvPassword"} << good << QByteArray()
        << "192.0.2.7"
        << "EnvPassword";
    QTest::newRow("environment without password")
        << QStringList{"VEXMORA_VPN_HOST=192.0.2.7"} << good << QByteArray() << ""
        << "";
    QTest::newRow("environment host name")
        << QStringList{"VEXMORA_VPN_HOST=vpn.example.org", "VEXMORA_VPN_PASSWORD=EnvPassword"} << QByteArray()
        << QByteArray() << ""
        << "";
    QTest::newRow("user file") << QStringList() << good << QByteArray() << "192.0.2.1"
                               << "UserFilePassword12345a";
    QTest::newRow("user file shadows system file")
        << QStringList() << good << QByteArray("host=198.51.100.1\npassword=System\n") << "192.0.2.1"
        << "UserFilePassword12345a";
    QTest::newRow("system file") << QStringList() << QByteArray() << QByteArray("host=198.51.100.1\npassword=System\n")
                                 << "198.51.100.1"
                                 << "System";
    QTest::newRow("comments, blanks, spaces and CR LF")
        << QStringList() << QByteArray("# deployment\r\n\r\n  host = 192.0.2.9 \r\npassword= Secret99 \r\n")
        << QByteArray() << "192.0.2.9"
        << "Secret99";
    QTest::newRow("empty file") << QStringList() << QByteArray("\n") << QByteArray() << ""
                                << "";
    QTest::newRow("empty password") << QStringList() << QByteArray("host=192.0.2.1\npassword=\n") << QByteArray() << ""
                                    << "";
    QTest::newRow("IPv6 host") << QStringList() << QByteArray("host=::1\npassword=Secret99\n") << QByteArray() << ""
                               << "";
    QTest::newRow("not text") << QStringList() << QByteArray("host=192.0.2.1\npassword=\xff\xfe\x00\x01\n", 26)
                              << QByteArray() << ""
                              << "";
    QTest::newRow("directory in place of the file")
        << QStringList() << QByteArray("<dir>") << QByteArray("host=198.51.100.1\npassword=System\n") << ""
        << "";
    QTest::newRow("nothing anywhere") << QStringList() << QByteArray() << QByteArray() << ""
                                      << "";
}

void TestConfig::deployment_settings()
{
    QFETCH(QStringList, environment);
    QFETCH(QByteArray, user_file);
    QFETCH(QByteArray, system_file);
    QFETCH(QString, host);
    QFETCH(QString, password);

    QTemporaryDir root;
    const QStringList files{root.filePath("user/vexmora-vpn/deployment.conf"),
                            root.filePath("etc/vexmora-vpn/deployment.conf")};
    if (user_file == "<dir>")
        QDir().mkpath(files[0]);
    else if (!user_file.isEmpty())
        QVERIFY(write_file(files[0], user_file));
    if (!system_file.isEmpty())
        QVERIFY(write_file(files[1], system_file));
    QProcessEnvironment env;
    for (const QString& assignment : environment)
        env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));

    try {
        const config::Deployment deployment = config::load_deployment(env, files);
        QVERIFY2(!host.isEmpty(), "unusable settings were accepted");
        QCOMPARE(deployment.host, host);
        QCOMPARE(deployment.password, password);
    } catch (const config::StartupError& failure) {
        const QString message = QString::fromUtf8(failure.what());
        QVERIFY2(host.isEmpty(), qPrintable(message));
        QVERIFY(!message.contains('\n'));
        QVERIFY(message.contains("VEXMORA_VPN_HOST"));
        for (const QString& file : files)
            QVERIFY2(message.contains(file), qPrintable(message));
        for (const QByteArray& secret : {QByteArray("EnvPassword"), QByteArray("UserFilePassword12345a"),
                                         QByteArray("Secret99"), QByteArray("System")})
            QVERIFY2(!message.contains(QString::fromLatin1(secret)), "the password leaked into the error");
    }
}

void TestConfig::check_url_data()
{
    // The environment's value ("<unset>": not there), the deployment file's lines, the address in
    // use ("" for no check, "<error>" when start-up stops).
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("used");
    const QByteArray settings("host=192.0.2.1\npassword=Secret99\n");
    QTest::newRow("nowhere: the default") << "<unset>" << settings << config::DEFAULT_CHECK_URL;
    QTest::newRow("the file") << "<unset>" << settings + "check_url = http://check.example:8080/ok?x=1\n"
                              << "http://check.example:8080/ok?x=1";
    QTest::newRow("empty in the file: off") << "<unset>" << settings + "check_url=\n"
                                            << "";
    QTest::newRow("the environment wins") << "http://127.0.0.1:5555/page" << settings + "check_url=http://a.example/\n"
                                          << "http://127.0.0.1:5555/page";
    QTest::newRow("empty in the environment: off") << "" << settings + "check_url=http://a.example/\n"
                                                   << "";
    QTest::newRow("HTTPS") << "<unset>" << settings + "check_url=https://check.example/\n"
                           << "<error>";
    QTest::newRow("no scheme") << "check.example/generate_204" << settings << "<error>";
    QTest::newRow("no host") << "http:///generate_204" << settings << "<error>";
    QTest::newRow("credentials") << "http://user:secret@check.example/" << settings << "<error>";
    QTest::newRow("a space in the host") << "http://check example/" << settings << "<error>";
}

void TestConfig::check_url()
{
    QFETCH(QString, environment);
    QFETCH(QByteArray, file);
    QFETCH(QString, used);
    QTemporaryDir root;
    const QStringList files{root.filePath("deployment.conf")};
    QVERIFY(write_file(files[0], file));
    QProcessEnvironment env;
    if (environment != "<unset>")
        env.insert("VEXMORA_VPN_CHECK_URL", environment);
    try {
        const QString url = config::check_url(env, config::load_deployment(env, files));
        QCOMPARE(url, used);
    } catch (const config::StartupError& failure) {
        QVERIFY2(used == "<error>", failure.what());
        QVERIFY2(QString(failure.what()).contains("http://"), failure.what());
        QVERIFY2(!QString(failure.what()).contains("secret"), failure.what());
    }
}

void TestConfig::app_dir_created_and_found_again()
{
    QTemporaryDir home;
    const QString expected = QDir(home.path()).filePath(".vexmora-vpn");
    for (int start = 0; start < 2; ++start) {
        StdoutCapture log;
        QCOMPARE(config::prepare_app_dir(home.path()), expected);
        QCOMPARE(log.lines(), (QStringList{"[Config] ✅ Application directory initialized: " + expected,
                                           "[Config] ✅ Config file path: " + expected + "/config.json"}));
        QVERIFY(QFileInfo(expected).isDir());
    }
    QVERIFY(!QFile::exists(expected + "/config.json"));
}

void TestConfig::app_dir_falls_back_to_working_directory()
{
    QTemporaryDir home;
    QTemporaryDir elsewhere;
    QVERIFY(write_file(home.filePath(".vexmora-vpn"), "a plain file in the way"));
    WorkingDirectory cwd(elsewhere.path());

    StdoutCapture log;
    QCOMPARE(config::prepare_app_dir(home.path()), QString(".vexmora-vpn"));
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith("[Config] ❌ CRITICAL: Failed to create application directory: ") &&
                 lines[0].size() > 62,
             qPrintable(lines[0]));
    QCOMPARE(lines[1], "[Config] ❌ Path attempted: " + home.filePath(".vexmora-vpn"));
    QCOMPARE(lines[2], QString("[Config] ⚠️  Using fallback directory: .vexmora-vpn"));
    QVERIFY(QFileInfo(elsewhere.filePath(".vexmora-vpn")).isDir());
}

void TestConfig::app_dir_fallback_that_fails_too_stops_startup()
{
    QTemporaryDir home;
    QVERIFY(write_file(home.filePath(".vexmora-vpn"), "a plain file in the way"));
    WorkingDirectory cwd(home.path());

    StdoutCapture log;
    QVERIFY_EXCEPTION_THROWN(config::prepare_app_dir(home.path()), config::StartupError);
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith("[Config] ❌ CRITICAL: "));
    QVERIFY(lines[1].startsWith("[Config] ❌ Path attempted: "));
}

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
