#include "config/config.h"
#include "setting_in_use.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::REFUSED;
using testsupport::setting_in_use;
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

// Sets the process's umask for as long as it lives.
class Umask {
public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }

private:
    mode_t saved_;
};

mode_t mode_of(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

uid_t owner_of(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : 0;
}

// Another local user's: the account "nobody". Only root can hand a file to someone else.
constexpr uid_t NOBODY = 65534;
bool give_to_another_user(const QString& path)
{
    return ::lchown(QFile::encodeName(path).constData(), NOBODY, NOBODY) == 0;
}

bool set_mode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// The ways an application directory can be there without being ours to use.
enum class Planted { OtherUsersDirectory, SymlinkToOurDirectory, DanglingSymlink, InSharedNonStickyParent };

// Puts `planted` at `path`; `spare` is a directory of ours to point a symlink at.
bool plant(Planted planted, const QString& path, const QString& spare)
{
    switch (planted) {
    case Planted::OtherUsersDirectory: return QDir().mkpath(path) && give_to_another_user(path);
    case Planted::SymlinkToOurDirectory: return QDir().mkpath(spare) && QFile::link(spare, path);
    case Planted::DanglingSymlink: return QFile::link(spare + "/nowhere", path);
    case Planted::InSharedNonStickyParent: return QDir().mkpath(path) && set_mode(QFileInfo(path).absolutePath(), 0777);
    }
    return false;
}

}  // namespace

Q_DECLARE_METATYPE(Planted)
Q_DECLARE_METATYPE(config::RawVariable)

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
    void environment_that_is_not_text_is_refused_data();
    void environment_that_is_not_text_is_refused();
    void existing_app_dir_is_closed_to_others_data();
    void existing_app_dir_is_closed_to_others();
    void app_dir_not_ours_is_never_used_data();
    void app_dir_not_ours_is_never_used();
    void fallback_in_a_shared_directory_only_when_ours_data();
    void fallback_in_a_shared_directory_only_when_ours();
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
        << QByteArray() << "vpn.example.org"
        << "EnvPassword";
    QTest::newRow("environment host that is no name")
        << QStringList{"VEXMORA_VPN_HOST=vpn_example!org", "VEXMORA_VPN_PASSWORD=EnvPassword"} << QByteArray()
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
    QTest::newRow("IPv6 host") << QStringList() << QByteArray("host=::1\npassword=Secret99\n") << QByteArray() << "::1"
                               << "Secret99";
    QTest::newRow("IPv6 host in brackets")
        << QStringList() << QByteArray("host=[::1]\npassword=Secret99\n") << QByteArray() << ""
        << "";
    QTest::newRow("numeric last label") << QStringList() << QByteArray("host=10.1\npassword=Secret99\n") << QByteArray()
                                        << ""
                                        << "";
    QTest::newRow("port and method") << QStringList()
                                     << QByteArray(
                                            "host=vpn.example.org\nport=443\nmethod=aes-256-gcm\npassword=Secret99\n")
                                     << QByteArray() << "vpn.example.org"
                                     << "Secret99";
    QTest::newRow("port out of range") << QStringList() << QByteArray("host=192.0.2.1\nport=65536\npassword=Secret99\n")
                                       << QByteArray() << ""
                                       << "";
    QTest::newRow("unknown method") << QStringList()
                                    << QByteArray("host=192.0.2.1\nmethod=rc4-md5\npassword=Secret99\n") << QByteArray()
                                    << ""
                                    << "";
    QTest::newRow("2022 method") << QStringList()
                                 << QByteArray("host=192.0.2.1\nmethod=2022-blake3-aes-256-gcm\npassword=Secret99\n")
                                 << QByteArray() << ""
                                 << "";
    // The keyring holds the password: none in the file, and that is no failure.
    QTest::newRow("password in the keyring")
        << QStringList() << QByteArray("host=192.0.2.1\npassword_store=keyring\n") << QByteArray() << "192.0.2.1"
        << "";
    QTest::newRow("password in the file wins over the keyring")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=Secret99\npassword_store=keyring\n") << QByteArray()
        << "192.0.2.1"
        << "Secret99";
    QTest::newRow("not text") << QStringList() << QByteArray("host=192.0.2.1\npassword=\xff\xfe\x00\x01\n", 26)
                              << QByteArray() << ""
                              << "";
    QTest::newRow("directory in place of the file")
        << QStringList() << QByteArray("<dir>") << QByteArray("host=198.51.100.1\npassword=System\n") << ""
        << "";
    QTest::newRow("nothing anywhere") << QStringList() << QByteArray() << QByteArray() << ""
                                      << "";
    // A password is kept exactly: the form writes one with spaces around it in double quotes.
    QTest::newRow("password in quotes keeps its spaces")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=\"  two spaces \"  \n") << QByteArray() << "192.0.2.1"
        << "  two spaces ";
    QTest::newRow("password that stands in quotes itself")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=\"\"Secret99\"\"\n") << QByteArray() << "192.0.2.1"
        << "\"Secret99\"";
    QTest::newRow("password with one quote")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=\"Secret99\n") << QByteArray() << "192.0.2.1"
        << "\"Secret99";
    QTest::newRow("password of two quotes")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=\"\"\n") << QByteArray() << ""
        << "";
    QTest::newRow("environment password with spaces and a tab, as it stands")
        << QStringList{"VEXMORA_VPN_HOST=192.0.2.7", "VEXMORA_VPN_PASSWORD= Env\tPassword "} << QByteArray()
        << QByteArray() << "192.0.2.7"
        << " Env\tPassword ";
    // The file's writer may name any plugin program, by its name alone.
    QTest::newRow("a plugin program of the file's own")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=Secret99\nplugin=my-own-plugin\nplugin_opts=a=1;b\n")
        << QByteArray() << "192.0.2.1"
        << "Secret99";
    QTest::newRow("a plugin by its path")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=Secret99\nplugin=/tmp/plugin\n") << QByteArray() << ""
        << "";
    QTest::newRow("plugin options that are no SIP003 options")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=Secret99\nplugin=v2ray-plugin\nplugin_opts=tls;;x\n")
        << QByteArray() << ""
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
    const auto [url, reason] = setting_in_use("VEXMORA_VPN_CHECK_URL", environment, file,
                                              [](const QProcessEnvironment& env, const config::Deployment& deployment) {
                                                  return config::check_url(env, deployment);
                                              });
    QVERIFY2(url == used, qPrintable(url + " " + reason));
    if (used == REFUSED) {
        QVERIFY2(reason.contains("http://"), qPrintable(reason));
        QVERIFY2(!reason.contains("secret"), qPrintable(reason));
    }
}

void TestConfig::app_dir_created_and_found_again()
{
    QTemporaryDir home;
    const QString expected = QDir(home.path()).filePath(".vexmora-vpn");
    const Umask usual_umask(022);
    for (int start = 0; start < 2; ++start) {
        StdoutCapture log;
        QCOMPARE(config::prepare_app_dir(home.path()), expected);
        QCOMPARE(log.lines(), (QStringList{"[Config] ✅ Application directory initialized: " + expected,
                                           "[Config] ✅ Config file path: " + expected + "/config.json"}));
        QVERIFY(QFileInfo(expected).isDir());
        QCOMPARE(mode_of(expected), mode_t(0700));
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

void TestConfig::environment_that_is_not_text_is_refused_data()
{
    QTest::addColumn<config::RawVariable>("host");
    QTest::addColumn<config::RawVariable>("password");
    QTest::addColumn<bool>("refused");
    const config::RawVariable unset;
    QTest::newRow("plain ASCII") << config::RawVariable("192.0.2.1") << config::RawVariable("Secret12") << false;
    QTest::newRow("UTF-8 beyond ASCII") << config::RawVariable("192.0.2.1") << config::RawVariable("Gr\xc3\xbc\xc3\x9f")
                                        << false;
    QTest::newRow("unset") << unset << unset << false;
    QTest::newRow("password in Latin-1") << config::RawVariable("192.0.2.1") << config::RawVariable("Gr\xfc\xdf")
                                         << true;
    QTest::newRow("password cut inside a character")
        << config::RawVariable("192.0.2.1") << config::RawVariable("Secret\xc3") << true;
    QTest::newRow("host with a stray byte") << config::RawVariable("192.0.2.1\xff") << unset << true;
}

void TestConfig::environment_that_is_not_text_is_refused()
{
    QFETCH(config::RawVariable, host);
    QFETCH(config::RawVariable, password);
    QFETCH(bool, refused);
    const QStringList files{"/nonexistent/vexmora-vpn/deployment.conf"};
    try {
        config::require_text_variables(host, password, files);
        QVERIFY2(!refused, "bytes that are not UTF-8 were accepted");
    } catch (const config::StartupError& failure) {
        const QByteArray message(failure.what());
        QVERIFY2(refused, message.constData());
        QVERIFY2(message.contains("not UTF-8") &&
                     message.contains(password && refused ? "VEXMORA_VPN_PASSWORD" : "VEXMORA_VPN_HOST"),
                 message.constData());
        if (password)
            QVERIFY2(!message.contains(*password), "the password leaked into the error");
    }
}

void TestConfig::existing_app_dir_is_closed_to_others_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("readable by all") << 0755;
    QTest::newRow("writable by all") << 0777;
    QTest::newRow("group may enter") << 0710;
    QTest::newRow("owner cannot list it") << 0300;
}

void TestConfig::existing_app_dir_is_closed_to_others()
{
    QFETCH(int, mode);
    QTemporaryDir home;
    const QString app_dir = home.filePath(".vexmora-vpn");
    QVERIFY(QDir().mkpath(app_dir));
    QVERIFY(set_mode(app_dir, mode_t(mode)));
    StdoutCapture log;
    QCOMPARE(config::prepare_app_dir(home.path()), app_dir);
    QCOMPARE(mode_of(app_dir), mode_t(0700));
    QVERIFY(log.lines().first().startsWith("[Config] ✅ Application directory initialized: "));
}

void TestConfig::app_dir_not_ours_is_never_used_data()
{
    QTest::addColumn<Planted>("planted");
    QTest::addColumn<QString>("reason");
    QTest::newRow("directory of another user") << Planted::OtherUsersDirectory << "another user";
    QTest::newRow("symbolic link to a directory of ours") << Planted::SymlinkToOurDirectory << "symbolic link";
    QTest::newRow("symbolic link to nowhere") << Planted::DanglingSymlink << "symbolic link";
    QTest::newRow("in a home every user may change") << Planted::InSharedNonStickyParent << "every user";
}

void TestConfig::app_dir_not_ours_is_never_used()
{
    QFETCH(Planted, planted);
    QFETCH(QString, reason);
    if (planted == Planted::OtherUsersDirectory && ::geteuid() != 0)
        QSKIP("only root can give a directory to another user");
    QTemporaryDir root;
    const QString home = root.filePath("home");
    const QString spare = root.filePath("spare");
    const QString elsewhere = root.filePath("elsewhere");
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(elsewhere));
    const QString primary = home + "/.vexmora-vpn";
    QVERIFY(plant(planted, primary, spare));
    const mode_t mode_before = mode_of(primary);
    const mode_t spare_mode_before = mode_of(spare);
    WorkingDirectory cwd(elsewhere);

    StdoutCapture log;
    QCOMPARE(config::prepare_app_dir(home), QString(".vexmora-vpn"));
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith("[Config] ❌ CRITICAL: Failed to create application directory: ") &&
                 lines[0].contains(reason),
             qPrintable(lines[0]));
    QCOMPARE(lines[1], "[Config] ❌ Path attempted: " + primary);
    QCOMPARE(lines[2], QString("[Config] ⚠️  Using fallback directory: .vexmora-vpn"));
    QCOMPARE(mode_of(elsewhere + "/.vexmora-vpn"), mode_t(0700));
    // What was refused is left exactly as it was.
    QCOMPARE(mode_of(primary), mode_before);
    if (planted == Planted::OtherUsersDirectory)
        QCOMPARE(owner_of(primary), NOBODY);
    if (planted == Planted::SymlinkToOurDirectory) {
        QCOMPARE(mode_of(spare), spare_mode_before);
        QVERIFY(QDir(spare).isEmpty());
    }
}

void TestConfig::fallback_in_a_shared_directory_only_when_ours_data()
{
    QTest::addColumn<QString>("found");  // what .vexmora-vpn in the shared directory is
    QTest::addColumn<int>("shared_mode");
    QTest::addColumn<bool>("used");
    QTest::newRow("sticky like /tmp, nothing there yet") << "nothing" << 01777 << true;
    QTest::newRow("sticky, ours already") << "ours" << 01777 << true;
    QTest::newRow("sticky, another user's") << "another user's" << 01777 << false;
    QTest::newRow("sticky, a symbolic link") << "symbolic link" << 01777 << false;
    QTest::newRow("writable by all without the sticky bit") << "ours" << 0777 << false;
}

void TestConfig::fallback_in_a_shared_directory_only_when_ours()
{
    QFETCH(QString, found);
    QFETCH(int, shared_mode);
    QFETCH(bool, used);
    if (found == "another user's" && ::geteuid() != 0)
        QSKIP("only root can give a directory to another user");
    QTemporaryDir root;
    const QString home = root.filePath("home");
    const QString shared = root.filePath("shared");
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(shared));
    QVERIFY(write_file(home + "/.vexmora-vpn", "a plain file in the way"));
    const QString fallback = shared + "/.vexmora-vpn";
    if (found == "ours")
        QVERIFY(QDir().mkpath(fallback));
    else if (found == "another user's")
        QVERIFY(plant(Planted::OtherUsersDirectory, fallback, QString()));
    else if (found == "symbolic link")
        QVERIFY(plant(Planted::SymlinkToOurDirectory, fallback, root.filePath("spare")));
    QVERIFY(set_mode(shared, mode_t(shared_mode)));
    WorkingDirectory cwd(shared);

    StdoutCapture log;
    if (used) {
        QCOMPARE(config::prepare_app_dir(home), QString(".vexmora-vpn"));
        QCOMPARE(log.lines().last(), QString("[Config] ⚠️  Using fallback directory: .vexmora-vpn"));
        QCOMPARE(owner_of(fallback), ::geteuid());
        QCOMPARE(mode_of(fallback), mode_t(0700));
        return;
    }
    try {
        config::prepare_app_dir(home);
        QFAIL("a fallback directory that is not ours was used");
    } catch (const config::StartupError& failure) {
        const QString message = QString::fromUtf8(failure.what());
        QVERIFY2(message.contains(".vexmora-vpn") && message.contains("refusing") && !message.contains('\n'),
                 qPrintable(message));
    }
    QCOMPARE(log.lines().size(), 2);
}

QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
