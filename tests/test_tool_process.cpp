// The helper-program runner the proxy switch uses: exit statuses, signals, captured and shared
// output, a tool that never ends, one that leaves a process holding its output, one that is missing;
// how a helper program is found (absolute PATH entries only) and what environment it gets.
#include "process/child_launch.h"
#include "process/tool_process.h"
#include "test_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <stdexcept>

// The data tables carry both enums as column values, and QtTest stores columns through the
// meta-type system. The declaration has to stand at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(ToolRun::End)
Q_DECLARE_METATYPE(ToolStatus)

using testsupport::plant_program;
using testsupport::StdoutCapture;
using testsupport::Surroundings;
using testsupport::write_file;

namespace {

// A program planted by someone who can write to the working directory: it leaves a mark when run.
bool plant(const QString& path)
{
    // "$0" is the path of the planted script, so the mark lands beside it: a copy in bin/ marks
    // bin/planted-program-ran, not the folder above. The last planted-program check therefore
    // looks in both places.
    return plant_program(path, "#!/bin/sh\ntouch \"$(dirname \"$0\")/planted-program-ran\"\necho planted\n");
}

}  // namespace

// QtTest pairs a slot with the "_data" slot of the same name and runs it once for each row added
// there. The class has no fields, so the slots share nothing but the process itself: its
// environment, working directory and standard output.
class TestToolProcess : public QObject {
    Q_OBJECT

private slots:
    void ends_are_reported_data();
    void ends_are_reported();
    void shared_output_goes_to_ours();
    void captured_output_is_bounded();
    void missing_program_cannot_start();
    void failed_runs_are_told_data();
    void failed_runs_are_told();
    void programs_are_found_in_absolute_entries_only_data();
    void programs_are_found_in_absolute_entries_only();
    void planted_program_in_the_working_directory_never_runs_data();
    void planted_program_in_the_working_directory_never_runs();
    void tools_do_not_get_the_deployment_variables();
};

// What "code" means depends on "end": the exit status for Exited, the signal number for Signalled
// and TimedOut. The last row pits a 4000 ms limit against a 5 s background sleep, so a runner that
// waited for the pipe to close would run out of time before it saw the end of the output.
void TestToolProcess::ends_are_reported_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("timeout_ms");
    QTest::addColumn<ToolRun::End>("end");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("success with output") << "printf \"'none'\\n\"" << 10000 << ToolRun::End::Exited << 0
                                         << QByteArray("'none'\n");
    QTest::newRow("failure status") << "echo partial; exit 3" << 10000 << ToolRun::End::Exited << 3
                                    << QByteArray("partial\n");
    // "$$" is the shell's own process id, so the shell itself dies of the signal. Had a child died
    // instead, the shell would end normally with status 128 + 15 = 143 and the row would be
    // Exited.
    QTest::newRow("killed by a signal") << "kill -TERM $$" << 10000 << ToolRun::End::Signalled << SIGTERM
                                        << QByteArray();
    // "exec" puts sleep in the shell's place, so the kill at 300 ms hits the process that is
    // waiting and leaves no orphan. What was written before the deadline is still returned.
    QTest::newRow("never ends: killed at the deadline")
        << "echo waiting; exec sleep 60" << 300 << ToolRun::End::TimedOut << SIGKILL << QByteArray("waiting\n");
    // The tool has ended although a process it started still holds its output open.
    QTest::newRow("leaves a process holding the output")
        << "sleep 5 2>/dev/null & echo done" << 4000 << ToolRun::End::Exited << 0 << QByteArray("done\n");
}

void TestToolProcess::ends_are_reported()
{
    QFETCH(QString, script);
    QFETCH(int, timeout_ms);
    // The third argument asks for the output to be captured; with false, as in the next test, it
    // goes to our own standard output.
    const ToolRun run = run_tool("sh", {"-c", script}, true, timeout_ms);
    QTEST(run.end, "end");
    QTEST(run.code, "code");
    QTEST(run.output, "output");
    // Reaped, whatever the end: not even a zombie is left.
    QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(run.pid)));
}

void TestToolProcess::shared_output_goes_to_ours()
{
    // The capture must stand before the tool starts, because the child's line is expected in it
    // while run.output stays empty.
    StdoutCapture captured;
    const ToolRun run = run_tool("sh", {"-c", "echo shared-line"}, false, 10000);
    QCOMPARE(run.end, ToolRun::End::Exited);
    QVERIFY(run.output.isEmpty());
    QVERIFY2(captured.lines().contains("shared-line"), qPrintable(captured.text()));
}

void TestToolProcess::captured_output_is_bounded()
{
    // Far more than is kept: the tool still runs to its end instead of blocking on a full pipe.
    const ToolRun run = run_tool("sh", {"-c", "head -c 1000000 /dev/zero; exit 0"}, true, 10000);
    QCOMPARE(run.end, ToolRun::End::Exited);
    QCOMPARE(run.code, 0);
    // An exact match, not an upper bound: the script writes 1000000 bytes, so this holds as long
    // as the limit is no larger than that.
    QCOMPARE(run.output.size(), MAX_CAPTURED_BYTES);
}

void TestToolProcess::missing_program_cannot_start()
{
    // The exception is the one way to pass: a normal return runs into QFAIL. The message has to
    // name the program, so that a user can tell which tool is absent.
    try {
        run_tool("vexmora-no-such-tool", {}, true, 1000);
        QFAIL("a missing program was reported as started");
    } catch (const std::runtime_error& failure) {
        QVERIFY2(QByteArray(failure.what()).contains("vexmora-no-such-tool"), failure.what());
    }
}

// "failure" holds the whole message: program and arguments joined by spaces without quoting, a
// colon, then how the run ended.
void TestToolProcess::failed_runs_are_told_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<ToolStatus>("status");
    QTest::addColumn<QByteArray>("failure");  // empty: no failure, the output comes back

    QTest::newRow("success") << "echo out" << ToolStatus::Checked << QByteArray();
    // What the tool wrote to standard error is added in brackets, trimmed and with runs of blanks
    // reduced to one: "  cannot  write " becomes "cannot write". The "out" from standard output is
    // left out.
    QTest::newRow("failure status, with what it said")
        << "echo out; echo '  cannot  write ' >&2; exit 3" << ToolStatus::Checked
        << QByteArray("sh -c echo out; echo '  cannot  write ' >&2; exit 3: exit status 3 (cannot write)");
    QTest::newRow("killed by a signal") << "kill -TERM $$" << ToolStatus::Checked
                                        << QByteArray("sh -c kill -TERM $$: ended by signal 15");
    QTest::newRow("failure status, ignored") << "echo out; exit 3" << ToolStatus::Ignored << QByteArray();
    // ToolStatus::Ignored forgives an exit status but not a timeout. The "1 s" in the message is
    // the 1000 ms limit that the test passes in.
    QTest::newRow("no answer, even when the status is ignored")
        << "exec sleep 60" << ToolStatus::Ignored << QByteArray("sh -c exec sleep 60: no answer within 1 s");
}

void TestToolProcess::failed_runs_are_told()
{
    QFETCH(QString, script);
    QFETCH(ToolStatus, status);
    QFETCH(QByteArray, failure);
    try {
        const QByteArray output = run_tool_to_end("sh", {"-c", script}, true, status, 1000);
        // Reaching this line means nothing was thrown, which is right just for rows with an empty
        // "failure". In the other direction, a throw in such a row fails in the handler, where the
        // message is compared with an empty array.
        QVERIFY2(failure.isEmpty(), "a failed run was taken for a success");
        QCOMPARE(output, QByteArray("out\n"));
    } catch (const std::runtime_error& told) {
        QCOMPARE(QByteArray(told.what()), failure);
    }
}

void TestToolProcess::programs_are_found_in_absolute_entries_only_data()
{
    // In the search path, "<root>" stands for a folder of the test with these files:
    // bin/tool (executable), text/tool (not executable), dir/tool/ (a directory), and in the working
    // directory <root>: tool and bin/tool planted too.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("search_path");
    QTest::addColumn<QString>("found");  // relative to <root>; empty: not found
    QTest::newRow("absolute entry") << "tool"
                                    << "<root>/bin"
                                    << "bin/tool";
    // The slash must not be doubled: "<root>/bin/" and "tool" give "<root>/bin/tool", which is
    // compared as text.
    QTest::newRow("absolute entry with a trailing slash") << "tool"
                                                          << "<root>/bin/"
                                                          << "bin/tool";
    // The working directory is <root>, so "bin" would lead to an executable bin/tool. Not finding
    // it shows that the entry was refused, not that the file was absent.
    QTest::newRow("relative entry") << "tool"
                                    << "bin" << QString();
    // By shell custom an empty PATH entry means the working directory, where an executable "tool"
    // is waiting to be picked up by mistake.
    QTest::newRow("empty entry: the working directory") << "tool"
                                                        << ":/nonexistent" << QString();
    QTest::newRow("empty entry at the end") << "tool"
                                            << "/nonexistent:" << QString();
    QTest::newRow("dot entry") << "tool"
                               << "." << QString();
    QTest::newRow("relative entry before an absolute one") << "tool"
                                                           << "bin:.:<root>/bin"
                                                           << "bin/tool";
    QTest::newRow("not executable: skipped") << "tool"
                                             << "<root>/text:<root>/bin"
                                             << "bin/tool";
    QTest::newRow("a directory of that name: skipped") << "tool"
                                                       << "<root>/dir:<root>/bin"
                                                       << "bin/tool";
    // Joined to the entry, this name would give the existing <root>/bin/tool. A relative name with
    // a slash in it is refused before that.
    QTest::newRow("a name with a folder in it") << "bin/tool"
                                                << "<root>" << QString();
    // An absolute name needs no search, so it is found even with an empty search path.
    QTest::newRow("an absolute name") << "<root>/bin/tool"
                                      << ""
                                      << "bin/tool";
    QTest::newRow("nowhere") << "tool"
                             << "" << QString();
}

void TestToolProcess::programs_are_found_in_absolute_entries_only()
{
    QFETCH(QString, name);
    QFETCH(QString, search_path);
    QFETCH(QString, found);
    QTemporaryDir root;
    QVERIFY(plant(root.filePath("bin/tool")) && plant(root.filePath("tool")));
    QVERIFY(write_file(root.filePath("text/tool"), "not a program"));
    // Directories normally carry the execute bit, so a test of permissions alone would accept
    // dir/tool as a program.
    QVERIFY(QDir().mkpath(root.filePath("dir/tool")));
    // PATH keeps its value here, since the search path under test is passed as an argument.
    // Declared after root, this object is destroyed first, while the folder still exists.
    const Surroundings surroundings(root.path(), qgetenv("PATH"));

    const QString resolved = child_launch::find_program(QString(name).replace("<root>", root.path()),
                                                        QFile::encodeName(search_path.replace("<root>", root.path())));
    // The empty case is kept apart because joining an empty name to the root would still give a
    // path, not "not found".
    QCOMPARE(resolved, found.isEmpty() ? QString() : root.filePath(found));
}

void TestToolProcess::planted_program_in_the_working_directory_never_runs_data()
{
    QTest::addColumn<QByteArray>("search_path");  // "<real>": the folders that hold the real sh
    QTest::addColumn<bool>("starts");
    // "starts" tells whether an absolute entry remains that leads to the system's sh once the
    // others are skipped.
    QTest::newRow("relative entry first") << QByteArray("bin:<real>") << true;
    QTest::newRow("empty entry first") << QByteArray(":<real>") << true;
    QTest::newRow("only relative and empty entries") << QByteArray("bin::.") << false;
}

void TestToolProcess::planted_program_in_the_working_directory_never_runs()
{
    QFETCH(QByteArray, search_path);
    QFETCH(bool, starts);
    QTemporaryDir cwd;
    QVERIFY(plant(cwd.filePath("sh")) && plant(cwd.filePath("bin/sh")));
    // The second row, for example, becomes ":/usr/bin:/bin", with a planted sh in the working
    // directory that the empty entry stands for.
    const Surroundings surroundings(cwd.path(), search_path.replace("<real>", "/usr/bin:/bin"));

    // There are two ways to pass: the system's shell answers "real" where the planted one would
    // print "planted", or the lookup throws "not found" in the row without an absolute entry.
    try {
        const ToolRun run = run_tool("sh", {"-c", "echo real"}, true, 10000);
        QVERIFY2(starts, "a program was found where none may be");
        QCOMPARE(run.output, QByteArray("real\n"));
    } catch (const std::runtime_error& failure) {
        QVERIFY2(!starts, failure.what());
        QVERIFY2(QByteArray(failure.what()).contains("not found"), failure.what());
    }
    // Checked after either outcome, so a planted program that ran without its output being seen is
    // still caught.
    QVERIFY(!QFile::exists(cwd.filePath("planted-program-ran")));
    QVERIFY(!QFile::exists(cwd.filePath("bin/planted-program-ran")));
}

void TestToolProcess::tools_do_not_get_the_deployment_variables()
{
    // ctest's sandbox sets both; the check below needs them present in this process.
    QVERIFY(qEnvironmentVariableIsSet("VEXMORA_VPN_HOST") && qEnvironmentVariableIsSet("VEXMORA_VPN_PASSWORD"));
    // This name begins with VEXMORA_VPN_HOST, so removal by prefix would take it away too.
    qputenv("VEXMORA_VPN_HOSTNAME", "kept: only the exact names go");
    const ToolRun run = run_tool("sh", {"-c", "env"}, true, 10000);
    // Unset before the first check, because a failing QVERIFY leaves the slot at once and would
    // let the variable leak into later tests.
    qunsetenv("VEXMORA_VPN_HOSTNAME");
    const QList<QByteArray> variables = run.output.split('\n');
    QVERIFY(variables.contains("VEXMORA_VPN_HOSTNAME=kept: only the exact names go"));
    // Shows that the rest of the environment is passed on, not that the child starts with an empty
    // one.
    QVERIFY(variables.contains("HOME=" + qgetenv("HOME")));
    for (const QByteArray& variable : variables) {
        QVERIFY2(!variable.startsWith("VEXMORA_VPN_PASSWORD=") && !variable.startsWith("VEXMORA_VPN_HOST="),
                 variable.constData());
        // Looks for the value itself, so a copy of the password under another variable name fails
        // as well.
        QVERIFY2(!variable.contains(qgetenv("VEXMORA_VPN_PASSWORD")), "the password reached a child");
    }
}

// Runs the slots under a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestToolProcess)
#include "test_tool_process.moc"
