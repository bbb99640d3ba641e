// The helper-program runner the proxy switch uses: exit statuses, signals, captured and shared
// output, a tool that never ends, one that leaves a process holding its output, one that is missing.
#include "test_support.h"
#include "vpn_manager/tool_process.h"

#include <QtTest>

#include <csignal>
#include <stdexcept>

Q_DECLARE_METATYPE(ToolRun::End)

using testsupport::StdoutCapture;

class TestToolProcess : public QObject {
    Q_OBJECT

private slots:
    void ends_are_reported_data();
    void ends_are_reported();
    void shared_output_goes_to_ours();
    void captured_output_is_bounded();
    void missing_program_cannot_start();
};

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
    QTest::newRow("killed by a signal") << "kill -TERM $$" << 10000 << ToolRun::End::Signalled << SIGTERM
                                        << QByteArray();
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
    const ToolRun run = run_tool("sh", {"-c", script}, true, timeout_ms);
    QTEST(run.end, "end");
    QTEST(run.code, "code");
    QTEST(run.output, "output");
    // Reaped, whatever the end: not even a zombie is left.
    QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(run.pid)));
}

void TestToolProcess::shared_output_goes_to_ours()
{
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
    QCOMPARE(run.output.size(), MAX_CAPTURED_BYTES);
}

void TestToolProcess::missing_program_cannot_start()
{
    try {
        run_tool("vexmora-no-such-tool", {}, true, 1000);
        QFAIL("a missing program was reported as started");
    } catch (const std::runtime_error& failure) {
        QVERIFY2(QByteArray(failure.what()).contains("vexmora-no-such-tool"), failure.what());
    }
}

QTEST_GUILESS_MAIN(TestToolProcess)
#include "test_tool_process.moc"
