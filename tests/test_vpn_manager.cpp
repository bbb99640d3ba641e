/*
 * Drives VPNManager through connect, probe and disconnect, with fake ss-local programs for the
 * failures and a working tunnel for the rest. initTestCase starts the tunnel server and the page
 * server once; a page fetched through the tunnel proves that traffic flows. The tunnel slots share
 * local port 1080, so cleanup waits after each test until no ss-local child is left and the port
 * is free. Results are judged by log lines, process ids and thread counts. Managers are mostly
 * created before the log capture, so that the lines compared come from the calls under test.
 */
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>

using namespace testsupport;

namespace {

// The lines of `log` from the first that starts with `first` on.
QStringList from_line(const QStringList& log, const QString& first)
{
    // The match is by prefix. Without one the result is an empty list, which fails the comparisons
    // below.
    for (int i = 0; i < log.size(); ++i)
        if (log[i].startsWith(first))
            return log.mid(i);
    return {};
}

// Takes the process id from the log, for cases where the manager no longer holds the process. The
// last matching line wins, and 0 means that none was logged.
qint64 started_pid(const QStringList& log)
{
    static const QRegularExpression pattern(QStringLiteral("^\\[DEBUG\\] Process started, PID=(\\d+)$"));
    qint64 pid = 0;
    for (const QString& line : log)
        if (const QRegularExpressionMatch match = pattern.match(line); match.hasMatch())
            pid = match.captured(1).toLongLong();
    return pid;
}

// A program planted by someone who can write to the working directory: it leaves a mark when run.
bool plant(const QString& path)
{
    // The mark goes to $HOME, where the test looks for it whatever the working directory was. With
    // exit status 1 a planted program would also spoil the connect.
    return plant_program(path, "#!/bin/sh\ntouch \"$HOME/planted-ss-local-ran\"\nexit 1\n");
}

// Bit n-1 of a /proc "SigIgn:" mask stands for signal n.
bool ignores(const QByteArray& sig_ign_line, int signal_number)
{
    // For example, "SigIgn: 0000000000001000" gives the mask 0x1000. SIGPIPE is 13, so bit 12 is
    // tested, which is 0x1000: ignored. The shifted 1 is 64 bits wide because signal numbers go up
    // to 64.
    const quint64 mask = sig_ign_line.mid(sig_ign_line.indexOf(':') + 1).trimmed().toULongLong(nullptr, 16);
    return mask & (quint64{1} << (signal_number - 1));
}

QStringList thread_names()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    // Each thread of this process has a folder here, with its name in "comm". A thread that ends
    // between the listing and the open is left out.
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(name.readAll().trimmed());
    }
    return names;
}

// A thread names itself (Qt: after its object name) only once it runs, and a joined one can stay
// listed for a moment: the checks below wait for the count to settle.
int threads()
{
    return thread_names().size();
}

int front_threads()
{
    // Compares the whole name. The kernel cuts thread names to 15 characters, and this one fits.
    return thread_names().count(QStringLiteral("http-front"));
}

}  // namespace

class TestVpnManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void missing_program();
    void planted_ss_local_in_the_working_directory_never_runs_data();
    void planted_ss_local_in_the_working_directory_never_runs();
    void ss_local_starts_without_the_password_in_its_environment();
    void dies_at_once_is_reported_with_its_output();
    void output_that_is_not_utf8_fails_the_attempt();
    void alive_but_never_listening_data();
    void alive_but_never_listening();
    void disconnect_without_process();

    void real_tunnel_carries_traffic();
    void probe_needs_a_socks5_answer_data();
    void probe_needs_a_socks5_answer();
    void stopped_ss_local_fails_the_probe_and_ends_gracefully();
    void second_connect_while_up_starts_nothing();
    void dead_process_under_a_set_flag_is_rebuilt();
    void failed_start_leaves_no_process_behind();
    void killed_program_takes_its_ss_local_along();

private:
    // Both are started once in initTestCase and stay up for all slots, so a slot must not stop
    // them.
    std::unique_ptr<TunnelServer> server;
    std::unique_ptr<PageServer> page;
};

void TestVpnManager::initTestCase()
{
    server = std::make_unique<TunnelServer>();
    // start() returns an error text, and an empty one means success. A failure here makes QtTest
    // skip the test slots.
    const QString server_error = server->start();
    QVERIFY2(server_error.isEmpty(), qPrintable(server_error));
    page = std::make_unique<PageServer>();
    const QString page_error = page->start();
    QVERIFY2(page_error.isEmpty(), qPrintable(page_error));
}

void TestVpnManager::cleanup()
{
    // Whatever a failed check left behind must not disturb the next test.
    QTRY_VERIFY_WITH_TIMEOUT(child_processes("ss-local").isEmpty(), WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(port_free(1080), WAIT_MS);
}

void TestVpnManager::missing_program()
{
    // Replace, unlike the default used elsewhere, takes the usual PATH away, so an installed
    // ss-local cannot step in for the missing one.
    PathOverride path(fake_bin("missing"), PathOverride::Replace);
    VPNManager manager;
    StdoutCapture log;
    QVERIFY(!manager.connect());
    const QStringList lines = log.lines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], "[DEBUG] Starting ss-local with config " + manager.config_file);
    // The prefix is 26 characters long, so a longer line means that a reason follows it.
    QVERIFY2(lines[1].startsWith("[ERROR] Connection error: ") && lines[1].size() > 26, qPrintable(lines[1]));
    QVERIFY(!manager.holds_process());
    QVERIFY(!manager.is_connected());
}

void TestVpnManager::planted_ss_local_in_the_working_directory_never_runs_data()
{
    QTest::addColumn<QByteArray>("search_path");  // "<real>": this test's own PATH
    QTest::addColumn<bool>("connects");
    QTest::newRow("relative entry first") << QByteArray("bin:<real>") << true;
    QTest::newRow("empty entry first") << QByteArray(":<real>") << true;
    QTest::newRow("only relative and empty entries") << QByteArray("bin::.") << false;
}

void TestVpnManager::planted_ss_local_in_the_working_directory_never_runs()
{
    QFETCH(QByteArray, search_path);
    QFETCH(bool, connects);
    QTemporaryDir cwd;
    QVERIFY(plant(cwd.filePath("ss-local")) && plant(cwd.filePath("bin/ss-local")));
    // Created before the surroundings change, so its configuration file is written under the
    // normal ones.
    VPNManager manager;
    {
        // qgetenv is evaluated before the constructor runs, so "<real>" becomes the PATH from
        // before the change. The inner block ends this object before the page is fetched.
        const Surroundings surroundings(cwd.path(), search_path.replace("<real>", qgetenv("PATH")));
        StdoutCapture log;
        QCOMPARE(manager.connect(), connects);
        // In the row without an absolute entry the log has two lines: the start message, then the
        // lookup error.
        if (!connects) {
            const QStringList lines = log.lines();
            QCOMPARE(lines.size(), 2);
            QVERIFY2(lines[1].startsWith("[ERROR] Connection error: ") && lines[1].contains("not found"),
                     qPrintable(lines[1]));
        }
    }
    QVERIFY(!QFile::exists(QDir::home().filePath("planted-ss-local-ran")));
    if (connects) {
        // Fetching the page shows that the ss-local found past the skipped entries is a working
        // one.
        QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));
        QVERIFY(manager.disconnect());
    }
}

void TestVpnManager::ss_local_starts_without_the_password_in_its_environment()
{
    PathOverride path(fake_bin("reports-environment"));
    const QString report_path = QDir::home().filePath("ss-local-started-with");
    VPNManager manager;
    // The fake writes down its environment and never becomes a tunnel, so connect has to fail. The
    // report file proves that it ran.
    QVERIFY(!manager.connect());
    QFile report(report_path);
    QVERIFY2(report.open(QIODevice::ReadOnly), "the fake ss-local did not run");
    const QList<QByteArray> lines = report.readAll().split('\n');
    QVERIFY(lines.contains("HOME=" + qgetenv("HOME")));
    for (const QByteArray& line : lines) {
        QVERIFY2(!line.startsWith("VEXMORA_VPN_PASSWORD=") && !line.startsWith("VEXMORA_VPN_HOST="), line.constData());
        QVERIFY2(!line.contains(qgetenv("VEXMORA_VPN_PASSWORD")), "the password reached ss-local");
    }
    // This program ignores SIGPIPE; ss-local must not start with it ignored.
    const auto sig_ign =
        std::find_if(lines.cbegin(), lines.cend(), [](const QByteArray& line) { return line.startsWith("SigIgn:"); });
    // A signal ignored by the parent stays ignored across exec, so the launch has to reset it.
    // Without the line in the report there would be nothing to dereference below.
    QVERIFY(sig_ign != lines.cend());
    QVERIFY2(!ignores(*sig_ign, SIGPIPE), sig_ign->constData());
}

void TestVpnManager::dies_at_once_is_reported_with_its_output()
{
    PathOverride path(fake_bin("dies-at-once"));
    VPNManager manager;
    StdoutCapture log;
    // Counted before the connect, so threads started for the attempt show up as a difference if
    // they outlive it.
    const int threads_before = threads();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!manager.connect());
    // The death is reported when it happens, not after the whole start-up wait.
    QVERIFY2(clock.elapsed() < 2500, "connect waited out the start-up wait for a process that had died");
    // Each stream is shown as it came, its final line break included.
    const QString text = log.text();
    // Each stream ends in two line breaks: one from the fake's own output and one from the log
    // line that carries it.
    QCOMPARE(text.mid(text.indexOf("[ERROR]")), "[ERROR] ss-local died immediately!\n"
                                                "[ERROR] stdout: fake ss-local: reading config " +
                                                    manager.config_file +
                                                    "\n\n"
                                                    "[ERROR] stderr: fake ss-local: invalid password\n\n");
    // The system proxy comes after a passed probe, so a process that died earlier must not lead to
    // a word about it.
    QVERIFY(!log.text().contains("proxy"));
    // The dead process is kept, not released: its id can still be asked for, and the next connect
    // clears it away.
    QVERIFY(manager.holds_process());
    QVERIFY(!manager.is_connected());
    QTRY_COMPARE_WITH_TIMEOUT(threads(), threads_before, WAIT_MS);
}

void TestVpnManager::output_that_is_not_utf8_fails_the_attempt()
{
    PathOverride path(fake_bin("invalid-utf8"));
    VPNManager manager;
    StdoutCapture log;
    QVERIFY(!manager.connect());
    const QStringList errors = from_line(log.lines(), "[ERROR]");
    // The bad bytes turn up when the output is read for the report, so the conversion error takes
    // the place of the stdout and stderr lines.
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors[0], QString("[ERROR] ss-local died immediately!"));
    QVERIFY2(errors[1].startsWith("[ERROR] Connection error: ") && errors[1].contains("UTF-8"), qPrintable(errors[1]));
}

void TestVpnManager::alive_but_never_listening_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("release_lines");
    QTest::newRow("quiet") << "never-listens" << QStringList{"[DEBUG] Process terminated gracefully"};
    // Even for the fake that floods its output, the stdout line is expected to be empty when the
    // probe fails.
    QTest::newRow("flooding its output") << "endless-output" << QStringList{"[DEBUG] Process terminated gracefully"};
    // SIGTERM has no effect on this one, so the release takes two steps: a warning, then the
    // forced kill.
    QTest::newRow("ignoring SIGTERM") << "ignores-sigterm"
                                      << QStringList{"[WARNING] Process didn't terminate, force killing...",
                                                     "[DEBUG] Process force killed"};
}

void TestVpnManager::alive_but_never_listening()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, release_lines);
    PathOverride path(fake_bin(scenario));
    VPNManager manager;
    StdoutCapture log;
    const int threads_before = threads();
    QVERIFY(!manager.connect());
    const QStringList lines = log.lines();
    // Read from the log, because a failed probe releases the process before connect returns.
    const qint64 pid = started_pid(lines);
    QVERIFY(pid > 0);
    // The order matters: the failed probe is reported first, then the same steps as in a
    // disconnect follow, with the proxy handled before the process is ended.
    const QStringList expected =
        QStringList{"[ERROR] SOCKS5 test failed!", "[ERROR] stdout: ", "[ERROR] stderr: ", "[DEBUG] Disconnecting...",
                    // The proxy was never switched on: nothing to put back.
                    "[DEBUG] System proxy disabled", QString("[DEBUG] Terminating ss-local (PID=%1)...").arg(pid)} +
        release_lines + QStringList{"[DEBUG] Disconnected successfully"};
    QCOMPARE(from_line(lines, "[ERROR]"), expected);
    QVERIFY(process_gone(pid));
    QVERIFY(!manager.holds_process());
    QTRY_COMPARE_WITH_TIMEOUT(threads(), threads_before, WAIT_MS);
}

void TestVpnManager::disconnect_without_process()
{
    VPNManager manager;
    StdoutCapture log;
    // With nothing running, disconnect still succeeds and logs its usual frame, without any line
    // about terminating a process.
    QVERIFY(manager.disconnect());
    QCOMPARE(log.lines(), (QStringList{"[DEBUG] Disconnecting...", "[DEBUG] System proxy disabled",
                                       "[DEBUG] Disconnected successfully"}));
}

void TestVpnManager::real_tunnel_carries_traffic()
{
    VPNManager manager;
    // With nothing listening yet the probe must fail, so its success after the connect means
    // something.
    QVERIFY(!manager._test_connection());
    const int threads_before = threads();
    {
        StdoutCapture log;
        QVERIFY(manager.connect());
        // The proxy is switched on last, after the SOCKS5 probe has passed and the front listens
        // on 1081. Otherwise the system would be pointed at a port that does not answer.
        QCOMPARE(from_line(log.lines(), "[DEBUG] Testing"),
                 (QStringList{"[DEBUG] Testing SOCKS5 connection...", "[DEBUG] SOCKS5 test passed!",
                              "[DEBUG] HTTP proxy front listening on 127.0.0.1:1081",
                              "[DEBUG] Enabling Linux system proxy...", "[DEBUG] Linux proxy enabled successfully"}));
    }
    QVERIFY(manager.is_connected());
    QVERIFY(manager._test_connection());
    const VPNManager::Status status = manager.get_status();
    QVERIFY(status.connected && status.process_alive);
    QCOMPARE(status.server, QString("127.0.0.1"));
    QCOMPARE(status.local_port, 1080);
    QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));
    // One front thread is expected to remain after the fetch. The count is polled because a thread
    // takes its name only once it runs.
    QTRY_COMPARE_WITH_TIMEOUT(front_threads(), 1, WAIT_MS);

    // Taken now, because after the disconnect the manager has no process left to ask about.
    const qint64 pid = manager.process_id();
    StdoutCapture log;
    QVERIFY(manager.disconnect());
    QVERIFY(log.lines().contains("[DEBUG] Process terminated gracefully"));
    QVERIFY(process_gone(pid));
    // Checked without waiting: the port must already be free when disconnect returns.
    QVERIFY(port_free(1080));
    QVERIFY(!manager.is_connected());
    QVERIFY(!manager.get_status().process_alive);
    QTRY_COMPARE_WITH_TIMEOUT(threads(), threads_before, WAIT_MS);
}

void TestVpnManager::probe_needs_a_socks5_answer_data()
{
    // Listeners on the local port that accept connections (the kernel completes them into the
    // backlog) but are no SOCKS5 server that would take our requests.
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("accepts, never answers") << QByteArray();
    // In SOCKS5, version 5 with method 0xff means that no offered method is accepted.
    QTest::newRow("refuses every method") << QByteArray("\x05\xff", 2);
    // The length is given because the text begins with a NUL byte, at which a plain C string would
    // end. The first byte is 0 where a SOCKS5 answer has 5.
    QTest::newRow("a SOCKS4 reply") << QByteArray("\x00\x5a", 2);
    // Not sent as an answer: the script takes this word as an order to close the connection.
    QTest::newRow("closes at once") << QByteArray("close");
}

void TestVpnManager::probe_needs_a_socks5_answer()
{
    QFETCH(QByteArray, answer);
    QProcess listener;
    listener.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The answer travels as hex, since a program argument cannot hold a NUL byte. The script reads
    // 3 bytes, the size of a SOCKS5 greeting that offers one method, and then answers, closes or
    // stays silent. It flushes "listening" because Python would otherwise hold the line back in
    // the pipe.
    listener.start("python3", {"-c",
                               "import socket, sys, time\n"
                               "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind(('127.0.0.1', 1080)); s.listen(); print('listening', flush=True)\n"
                               "answer = bytes.fromhex(sys.argv[1])\n"
                               "while True:\n"
                               "    c, _ = s.accept(); c.recv(3)\n"
                               "    if answer == b'close': c.close()\n"
                               "    elif answer: c.sendall(answer)\n"
                               "    else: time.sleep(60)\n",
                               QString::fromLatin1(answer.toHex())});
    // The probe may start only once the port is bound; a refused connection would make it fail for
    // the wrong reason.
    QVERIFY(read_output_until(listener, "listening").contains("listening"));
    VPNManager manager;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!manager._test_connection());
    // Limits the silent row above all: the probe has to give up by itself, long before the
    // script's 60 s sleep ends.
    QVERIFY2(clock.elapsed() < 3500, qPrintable(QString::number(clock.elapsed())));
    listener.kill();
    listener.waitForFinished(WAIT_MS);
}

void TestVpnManager::stopped_ss_local_fails_the_probe_and_ends_gracefully()
{
    VPNManager manager;
    QVERIFY(manager.connect());
    const qint64 pid = manager.process_id();
    ::kill(static_cast<pid_t>(pid), SIGSTOP);
    // Connections still complete into its backlog; only the SOCKS5 answer is missing.
    QVERIFY(!manager._test_connection());
    StdoutCapture log;
    // A stopped process does not act on a SIGTERM until it is continued, so without that the
    // release would end in a forced kill.
    QVERIFY(manager.disconnect());
    // Told to go on after the SIGTERM, it ends by itself instead of waiting for the kill.
    QVERIFY2(log.lines().contains("[DEBUG] Process terminated gracefully"), qPrintable(log.text()));
    QVERIFY(process_gone(pid));
}

void TestVpnManager::second_connect_while_up_starts_nothing()
{
    VPNManager manager;
    QVERIFY(manager.connect());
    const qint64 pid = manager.process_id();
    StdoutCapture log;
    QVERIFY(manager.connect());
    // This is the whole log of the second call: no new start, no probe and no proxy change.
    QCOMPARE(log.lines(), QStringList{"[DEBUG] Already connected"});
    QCOMPARE(manager.process_id(), pid);
    QVERIFY(manager.disconnect());
}

void TestVpnManager::dead_process_under_a_set_flag_is_rebuilt()
{
    VPNManager manager;
    QVERIFY(manager.connect());
    const qint64 dead = manager.process_id();
    ::kill(static_cast<pid_t>(dead), SIGKILL);
    // The signal is delivered asynchronously, so the death is polled for.
    QTRY_VERIFY_WITH_TIMEOUT(!manager.is_connected(), WAIT_MS);
    // The flag only records that a connect succeeded, while is_connected() also looks at the
    // process. This mismatch is the state that the next connect has to repair.
    QVERIFY(manager.connected_flag());
    QVERIFY(!manager.get_status().connected);

    StdoutCapture log;
    QVERIFY(manager.connect());
    const QStringList lines = log.lines();
    QVERIFY(!lines.contains("[DEBUG] Already connected"));
    // Released like a disconnect, proxy first, before the new start.
    QVERIFY(lines.indexOf("[DEBUG] System proxy disabled") <
            lines.indexOf(QRegularExpression("^\\[DEBUG\\] Starting.*")));
    QVERIFY(manager.is_connected());
    QVERIFY(manager.process_id() != dead);
    // The killed process must have been reaped, not left as a zombie beside its successor.
    QVERIFY(process_gone(dead));
    QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));
    QVERIFY(manager.disconnect());
}

void TestVpnManager::failed_start_leaves_no_process_behind()
{
    VPNManager manager;
    // Declared outside the block, so that the id outlives the fake PATH and can be checked after
    // the second connect.
    qint64 failed = 0;
    {
        PathOverride path(fake_bin("dies-at-once"));
        QVERIFY(!manager.connect());
        failed = manager.process_id();
    }
    // The override has ended with its block, so the same manager now finds a working ss-local and
    // must recover from the failed start.
    QVERIFY(manager.connect());
    // The exited process was reaped when the new one started; only one ss-local runs.
    QVERIFY(process_gone(failed));
    QCOMPARE(child_processes("ss-local"), QList<qint64>{manager.process_id()});
    QVERIFY(manager.disconnect());
}

void TestVpnManager::killed_program_takes_its_ss_local_along()
{
    // The tunnel lives in a separate program, because the test has to kill its owner and cannot
    // kill itself.
    QProcess holder;
    const QString line = start_tunnel_holder(holder);
    QVERIFY2(line.contains("TUNNEL_UP"), qPrintable(line));
    const qint64 ss_local = QRegularExpression("TUNNEL_UP PID=(\\d+)").match(line).captured(1).toLongLong();
    // Without a match the conversion gives 0, which stops the test here before a meaningless id is
    // used.
    QVERIFY(ss_local > 0);
    QVERIFY(!process_gone(ss_local));

    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    // SIGKILL cannot be caught, so no destructor or disconnect runs in the holder, and its
    // ss-local has to end without help from it.
    QVERIFY(holder.waitForFinished(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(ss_local), WAIT_MS);
    // The port must come free as well, or the next start could not listen on it.
    QTRY_VERIFY_WITH_TIMEOUT(port_free(1080), WAIT_MS);
}

QTEST_GUILESS_MAIN(TestVpnManager)
#include "test_vpn_manager.moc"
