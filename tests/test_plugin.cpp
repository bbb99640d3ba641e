// SIP003 plugins: the names a link may give, the programs they start (found in PATH as the tunnel
// program is, under upstream's and Debian's names), and their option text.
#include "config/plugin.h"
#include "config/server.h"
#include "process/tunnel_process.h"
#include "test_support.h"

#include <QTemporaryDir>
#include <QtTest>

// Checks two lookups of the plugin support through tables of rows. One feeds option text to
// config::plugin_options_problem and reads the sentence it returns, where an empty sentence means
// the text is usable. The other plants small scripts in a temporary directory, makes that
// directory the PATH and asks TunnelProcess::find_plugin which of them a plugin name leads to. No
// plugin is started in either test.
class TestPlugin : public QObject {
    Q_OBJECT

private slots:
    void plugin_options_data();
    void plugin_options();
    void plugin_programs_found_data();
    void plugin_programs_found();
};

void TestPlugin::plugin_options_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("problem");  // a piece of the sentence; empty: usable
    QTest::newRow("none") << ""
                          << "";
    QTest::newRow("a flag and a pair") << "tls;host=vpn.example.org"
                                       << "";
    QTest::newRow("an equals sign in a value") << "path=/ws?ed=2048"
                                               << "";
    // The raw string keeps the backslashes as typed, so the text holds three escapes, of a
    // backslash, an equals sign and a semicolon; it is one pair, named a\b with the value c=d;e.
    QTest::newRow("every escape") << R"(a\\b=c\=d\;e)"
                                  << "";
    QTest::newRow("a backslash at the end") << R"(host=a\\)"
                                            << "";
    QTest::newRow("a lone backslash at the end") << R"(host=a\)"
                                                 << "escapes nothing";
    QTest::newRow("a backslash before a letter") << R"(cert=C:\path)"
                                                 << "escapes nothing";
    QTest::newRow("a semicolon at the end") << "tls;"
                                            << "empty entry";
    QTest::newRow("a semicolon at the start") << ";tls"
                                              << "empty entry";
    QTest::newRow("no name before the equals sign") << "tls;=x"
                                                    << "no name before";
}

void TestPlugin::plugin_options()
{
    QFETCH(QString, options);
    QFETCH(QString, problem);
    const QString found = config::plugin_options_problem(options);
    // The sentence found is also the failure message, so a usable row that is refused shows why.
    if (problem.isEmpty())
        QVERIFY2(found.isEmpty(), qPrintable(found));
    else
        QVERIFY2(found.startsWith("the plugin options hold") && found.contains(problem), qPrintable(found));
}

void TestPlugin::plugin_programs_found_data()
{
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("found");  // empty: none
    QTest::newRow("upstream's name") << "v2ray-plugin" << QStringList{"v2ray-plugin"} << "v2ray-plugin";
    QTest::newRow("Debian's ss- name") << "v2ray-plugin" << QStringList{"ss-v2ray-plugin"} << "ss-v2ray-plugin";
    QTest::newRow("simple-obfs is obfs-local") << "simple-obfs" << QStringList{"obfs-local"} << "obfs-local";
    QTest::newRow("kcptun is kcptun-client") << "kcptun" << QStringList{"kcptun-client"} << "kcptun-client";
    QTest::newRow("a settings file's own program") << "my-plugin" << QStringList{"my-plugin"} << "my-plugin";
    // A program named sh is planted, so the empty result shows that a path is refused as a name,
    // not that nothing was there to find.
    QTest::newRow("a path, even to a program there") << "/bin/sh" << QStringList{"sh"} << "";
    QTest::newRow("not installed") << "ck-client" << QStringList{"v2ray-plugin"} << "";
}

void TestPlugin::plugin_programs_found()
{
    QFETCH(QString, plugin);
    QFETCH(QStringList, installed);
    QFETCH(QString, found);
    if (!config::tunnel_has_plugins())
        QSKIP("this system's tunnel program starts no plugins");
    QTemporaryDir bin;
    for (const QString& program : installed)
        QVERIFY(testsupport::plant_program(bin.filePath(program), "#!/bin/sh\nexit 0\n"));
    // With only the temporary directory in PATH, plugins installed on this machine cannot change a
    // result.
    const testsupport::PathOverride path(bin.path(), testsupport::PathOverride::Replace);
    // The empty case needs its own branch: filePath of an empty name gives the directory itself,
    // not an empty string.
    QCOMPARE(TunnelProcess::find_plugin(plugin), found.isEmpty() ? QString() : bin.filePath(found));
}

QTEST_GUILESS_MAIN(TestPlugin)
#include "test_plugin.moc"
