/*
 * Checks the JSON configuration written for ss-local: its exact bytes, its file mode, and how text
 * is escaped in it. The settings are read once, so initTestCase puts host and password into the
 * environment before a slot touches them. VPNManager writes its file on construction and again on
 * server_changed(), and the tests read it back after either step. The plugin test changes the
 * process-wide server and PATH and puts both back at its end. The last tests call json_string and
 * write_private_file directly, without a manager.
 */
#include "base/json_string.h"
#include "base/private_file.h"
#include "config/config.h"
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using testsupport::read_all;
using testsupport::write_file;

namespace {

// Uses lstat so that a symbolic link reports its own mode, not that of its target. The mask drops
// the file type bits: 0100600 becomes 0600. For a missing file the zeroed struct gives 0, which
// fails a comparison with 0600.
mode_t permissions(const QString& path)
{
    struct stat info {};
    lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

}  // namespace

class TestTunnelConfig : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void written_at_construction_byte_for_byte();
    void plugin_after_timeout_by_absolute_path();
    void escaping_data();
    void escaping();
    void private_from_the_first_instant();
    void planted_symlink_is_replaced_not_followed();
};

void TestTunnelConfig::initTestCase()
{
    // Read once, at the first use of the settings.
    qputenv("VEXMORA_VPN_HOST", "192.0.2.1");
    qputenv("VEXMORA_VPN_PASSWORD", "Quote\"Back\\slash\xc3\xa9");
}

void TestTunnelConfig::written_at_construction_byte_for_byte()
{
    const QString path = QDir(config::settings().APP_DIR).filePath("ss-config.json");
    QFile::remove(path);
    QVERIFY(write_file(path, "stale contents of an earlier run, much longer than the new file will be ..........."));
    // Nothing is called on the manager before the file is read, so its constructor alone must
    // replace the stale text.
    VPNManager manager;
    QCOMPARE(manager.config_file, path);
    // The comparison covers key order, the two-space indent and the absence of a line break after
    // the closing brace.
    const QByteArray expected = "{\n"
                                "  \"server\": \"192.0.2.1\",\n"
                                "  \"server_port\": 17943,\n"
                                "  \"local_address\": \"127.0.0.1\",\n"
                                "  \"local_port\": 1080,\n"
                                "  \"password\": \"Quote\\\"Back\\\\slash\\u00e9\",\n"
                                "  \"method\": \"chacha20-ietf-poly1305\",\n"
                                "  \"timeout\": 300\n"
                                "}";
    QCOMPARE(read_all(path), expected);
    QCOMPARE(permissions(path), mode_t(0600));
    // CONFIG_FILE is a different path from the one written, and constructing a manager must not
    // create it.
    QVERIFY(!QFile::exists(config::settings().CONFIG_FILE));
}

// The plugin is found as ss-local is (absolute PATH entries only) and written after "timeout"; one
// that is nowhere fails the connect before any ss-local starts and leaves no "plugin" behind.
void TestTunnelConfig::plugin_after_timeout_by_absolute_path()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("bin") && QDir(dir.path()).mkpath("rel"));
    const QString program = dir.filePath("bin/fake-plugin");
    QVERIFY(write_file(program, "#!/bin/sh\n"));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    // Executable and of the same name, this copy comes first in PATH through "rel". Choosing it
    // would put another path into the file.
    QVERIFY(write_file(dir.filePath("rel/fake-plugin"), "#!/bin/sh\n"));
    QVERIFY(QFile::setPermissions(dir.filePath("rel/fake-plugin"), QFile::ReadOwner | QFile::ExeOwner));
    const QByteArray old_path = qgetenv("PATH");
    QVERIFY(QDir::setCurrent(dir.path()));
    // The old PATH stays at the end, so programs outside the test folder can still be found.
    qputenv("PATH", "rel:" + QFile::encodeName(dir.filePath("bin")) + ":" + old_path);

    // A copy, because use_server changes the live settings and the old values are needed at the
    // end.
    const config::Settings before = config::settings();
    // The options contain quotes on purpose: plugin_opts must be escaped just as the password is.
    config::Server server{"192.0.2.1", 8388, "aes-256-gcm", "pw", "fake-plugin", "obfs=http;obfs-host=\"a\""};
    config::use_server(server, config::ServerSource::UserFile, false);
    VPNManager manager;
    const QByteArray expected = "{\n"
                                "  \"server\": \"192.0.2.1\",\n"
                                "  \"server_port\": 8388,\n"
                                "  \"local_address\": \"127.0.0.1\",\n"
                                "  \"local_port\": 1080,\n"
                                "  \"password\": \"pw\",\n"
                                "  \"method\": \"aes-256-gcm\",\n"
                                "  \"timeout\": 300,\n"
                                "  \"plugin\": \"" +
                                QFile::encodeName(program) +
                                "\",\n"
                                "  \"plugin_opts\": \"obfs=http;obfs-host=\\\"a\\\"\"\n"
                                "}";
    QCOMPARE(read_all(manager.config_file), expected);

    // Named by its path, even an existing program's, it is not looked for: the name may come from a link.
    server.plugin = program;
    config::use_server(server, config::ServerSource::UserFile, false);
    // use_server only changes the settings; this call makes the manager write its file again from
    // them.
    manager.server_changed();
    QVERIFY(!read_all(manager.config_file).contains("plugin"));

    server.plugin = "no-such-plugin";
    config::use_server(server, config::ServerSource::UserFile, false);
    manager.server_changed();
    // The word "plugin" is also part of "plugin_opts", so one search rules out both keys.
    QVERIFY(!read_all(manager.config_file).contains("plugin"));
    // The file is read again after this call, so a failed connect must not put the plugin in
    // either.
    QVERIFY(!manager.connect());
    QVERIFY(!read_all(manager.config_file).contains("plugin"));

    qputenv("PATH", old_path);
    // Fields go by position: host, port, method, password. Plugin and options are left out and so
    // end up empty again.
    config::use_server({before.VPN_HOST, before.VPN_PORT, before.VPN_METHOD, before.VPN_PASSWORD}, before.server_source,
                       false);
}

void TestTunnelConfig::escaping_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");  // empty: only checked by parsing it back
    QTest::newRow("letters and digits") << "Abc123Def456Ghi789Jkl0"
                                        << "\"Abc123Def456Ghi789Jkl0\"";
    QTest::newRow("quote and backslash") << "a\"b\\c"
                                         << "\"a\\\"b\\\\c\"";
    QTest::newRow("short escapes") << "\n\r\t\b\f"
                                   << "\"\\n\\r\\t\\b\\f\"";
    // Control characters without a short form get four hex digits. 0x7f is escaped too, though
    // JSON allows it raw, because the test accepts nothing above 0x7e.
    QTest::newRow("other control characters") << QString("\x01\x1f") + QChar(0x7f) << "\"\\u0001\\u001f\\u007f\"";
    // Built from a QChar, since a C string literal would end at the NUL and give an empty text.
    QTest::newRow("NUL") << QString(QChar(0)) << "\"\\u0000\"";
    QTest::newRow("slash stays") << "a/b"
                                 << "\"a/b\"";
    QTest::newRow("non-ASCII") << QString::fromUtf8("pässwörd€") << "\"p\\u00e4ssw\\u00f6rd\\u20ac\"";
    // U+1F511 lies beyond 16 bits and is written as a surrogate pair: 0x1F511 - 0x10000 = 0xF511,
    // whose upper bits give d83d and lower ten bits dd11.
    QTest::newRow("beyond U+FFFF") << QString::fromUtf8("key\xf0\x9f\x94\x91") << "\"key\\ud83d\\udd11\"";
    QTest::newRow("empty") << ""
                           << "\"\"";
    QTest::newRow("long") << QString(5000, 'x') + "\""
                          << "";
}

void TestTunnelConfig::escaping()
{
    QFETCH(QString, password);
    QFETCH(QString, expected);
    const QString quoted = json_string(password);
    if (!expected.isEmpty())
        QCOMPARE(quoted, expected);
    for (const QChar c : quoted)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() <= 0x7e, "the JSON text is not printable ASCII");
    QJsonParseError error{};
    // toLatin1 loses nothing here, because the loop above has already shown that the text is plain
    // ASCII.
    const QJsonDocument parsed = QJsonDocument::fromJson("{\"password\": " + quoted.toLatin1() + "}", &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(parsed.object().value("password").toString(), password);
}

void TestTunnelConfig::private_from_the_first_instant()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("ss-config.json");
    QVERIFY(write_file(path, "old"));
    // Mode 0644, so a file reused in place would stay readable to others.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup));
    // With an empty umask no permission bit is masked out, so the 0600 found below is the
    // function's own doing. The old mask returns before a check can leave the slot.
    const mode_t saved_umask = umask(0);
    write_private_file(path, "secret");
    umask(saved_umask);
    QCOMPARE(read_all(path), QByteArray("secret"));
    QCOMPARE(permissions(path), mode_t(0600));
    // Hidden files are listed too, so a temporary file left behind by the write would show up.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"ss-config.json"});
}

void TestTunnelConfig::planted_symlink_is_replaced_not_followed()
{
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim.txt");
    QVERIFY(write_file(victim, "keep me"));
    const QString path = dir.filePath("ss-config.json");
    // The second argument is the link: ss-config.json points to victim.txt.
    QVERIFY(QFile::link(victim, path));
    write_private_file(path, "secret");
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(read_all(path), QByteArray("secret"));
    // Writing through the link would have put the secret here.
    QCOMPARE(read_all(victim), QByteArray("keep me"));
    QCOMPARE(permissions(path), mode_t(0600));
}

QTEST_GUILESS_MAIN(TestTunnelConfig)
#include "test_tunnel_config.moc"
