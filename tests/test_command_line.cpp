// The program's command line is its own: --minimized and one ss:// link, and on Windows the ss
// protocol's form, whose link is taken whole after --open-link whatever quotes it holds (the
// shell puts it in place of "%1" as it is). Qt is given the program's name alone: the real program
// started with Qt's own options (a platform that does not exist) runs all the same.
#include "app/command_line.h"
#include "test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace testsupport;

// QTest keeps each cell of a data table in a QVariant, and this lets one hold an optional string.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void protocol_link_data();
    void protocol_link();
    void qt_takes_no_option_from_the_command_line();
};

void TestCommandLine::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<QString>("link");
    QTest::newRow("none") << QStringList{} << false << QString();
    QTest::newRow("at login") << QStringList{"--minimized"} << true << QString();
    QTest::newRow("a link and --minimized") << QStringList{"ss://a@h:1", "--minimized"} << true << "ss://a@h:1";
    // The scheme matches in capitals too, the link is returned as it was typed, and a second link
    // is dropped.
    QTest::newRow("the first link") << QStringList{"SS://first", "ss://second"} << false << "SS://first";
    // The options' values, "minimal" and "/tmp", must not be taken for a link either.
    QTest::newRow("Qt's options are nothing here")
        << QStringList{"-platform", "minimal", "-platformpluginpath", "/tmp"} << false << QString();
}

void TestCommandLine::arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, minimized);
    QFETCH(QString, link);
    const command_line::Arguments parsed = command_line::parse(arguments);
    QCOMPARE(parsed.minimized, minimized);
    QCOMPARE(parsed.link, link);
}

void TestCommandLine::protocol_link_data()
{
    QTest::addColumn<QString>("command_line");
    // Two results look alike but differ: no value means the line is not in the protocol's form,
    // while an empty string means the form is there with no link after the option.
    QTest::addColumn<std::optional<QString>>("link");
    // The path holds blanks, so the program's name ends at its closing quote and not at the first
    // blank.
    const QString program = R"("C:\Program Files\Vexmora VPN\vexmora-vpn.exe")";
    QTest::newRow("the protocol's form") << program + R"( --open-link "ss://YWVz@192.0.2.1:8388#Home")"
                                         << std::optional<QString>("ss://YWVz@192.0.2.1:8388#Home");
    // Only the outer pair of quotes is removed. The link runs from the first quote after the
    // option to the last one on the line, so -platformpluginpath and --minimized stay text inside
    // it.
    QTest::newRow("a quote in the link adds no argument")
        << program + R"( --open-link "ss://x" -platformpluginpath "C:\planted" --minimized")"
        << std::optional<QString>(R"(ss://x" -platformpluginpath "C:\planted" --minimized)");
    QTest::newRow("blanks around") << program + "\t --open-link\t\"ss://x y\"  \t"
                                   << std::optional<QString>("ss://x y");
    QTest::newRow("an unquoted program and link")
        << R"(C:\vpn\vexmora-vpn.exe --open-link ss://x)" << std::optional<QString>("ss://x");
    QTest::newRow("nothing after the option") << program + " --open-link" << std::optional<QString>(QString());
    // Quotes go only as a pair, so a lone opening one stays in the result.
    QTest::newRow("a link with no closing quote")
        << program + R"( --open-link "ss://x)" << std::optional<QString>(R"("ss://x)");
    QTest::newRow("another form") << program + R"( "ss://x" --minimized)" << std::optional<QString>();
    QTest::newRow("the option run into the link") << program + " --open-linkss://x" << std::optional<QString>();
    QTest::newRow("the option not first") << program + " --minimized --open-link ss://x" << std::optional<QString>();
    // With no closing quote the name takes up the whole line, which leaves no option to find.
    QTest::newRow("a program name never closed")
        << R"("C:\vpn\vexmora-vpn.exe --open-link ss://x)" << std::optional<QString>();
}

void TestCommandLine::protocol_link()
{
    QFETCH(QString, command_line);
    QFETCH(std::optional<QString>, link);
    QCOMPARE(command_line::protocol_link(command_line), link);
}

void TestCommandLine::qt_takes_no_option_from_the_command_line()
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The program gets a temporary home, deleted at the end of the test, instead of the user's
    // own.
    env.insert("HOME", home.path());
    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(home.path());
    // read_output_until() reads standard output alone, so log lines on standard error have to be
    // merged into it.
    program.setProcessChannelMode(QProcess::MergedChannels);
    // Qt ends a program whose platform it cannot load, so reaching the start-up line below shows
    // that it never saw these options. The bad link shows that the program itself did read its
    // arguments.
    program.start(qEnvironmentVariable("VEXMORA_BINARY"),
                  {"-platform", "no-such-platform", "-platformpluginpath", home.path(), "ss://not-a-link"});
    const QString up = "[DEBUG] VPN will disconnect gracefully even if killed";
    // Reading stops at this line, so the warning about the link has to be printed before it or
    // arrive with it.
    const QString log = read_output_until(program, up);
    QVERIFY2(log.contains(up), qPrintable(log));
    QVERIFY2(log.contains("[WARNING] An ss:// link was opened and refused"), qPrintable(log));
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(WAIT_MS));
    // A process killed by an unhandled SIGTERM would be reported as CrashExit; a normal exit with
    // code 0 means the program caught the signal and shut down by itself.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
