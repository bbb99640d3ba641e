/*
 * Runs the VPN manager against a local tunnel server over many connects, under a tunnel that
 * floods its output, and after the process holding a tunnel was killed. The helpers read /proc to
 * count descriptors, find processes by parent or network namespace and sample memory. The server
 * and the page are started once and shared by the tests, while cleanup() ends leftover floods and
 * waits until no ss-local of this namespace runs and port 1080 is free. Each test needs that
 * state, since its own connect takes the same port.
 */
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <dirent.h>
#include <unistd.h>

using namespace testsupport;

namespace {

constexpr int CYCLES = 30;
// With 30 cycles, the page is fetched in cycles 10, 20 and 30; the others only connect and
// disconnect.
constexpr int FETCH_EVERY = 10;
constexpr int FLOOD_ROUNDS = 10;
constexpr int FLOOD_ROUND_MS = 3000;
constexpr qint64 RSS_GROWTH_LIMIT_KIB = 32 * 1024;
// The cast comes before the shift, so the arithmetic is done in 64 bits. Ten rounds at the
// per-round minimum give only about 10 MiB, so this total is a separate and stricter demand.
constexpr qint64 FLOOD_MIN_BYTES = qint64(100) << 20;
// Several times a pipe's buffer: a flood that wrote this much in one round was being read.
constexpr qint64 ROUND_MIN_BYTES = qint64(1) << 20;

// Returns -1 when /proc/self/fd cannot be opened. Opening the directory takes a descriptor that
// appears in its own listing, hence the subtraction at the end.
int open_fd_count()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count - 1;  // the listing's own descriptor
}

// The fields of /proc/<pid>/stat that follow the command name (which may hold spaces).
QList<QByteArray> stat_fields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // The last ")" is searched for because the name itself may hold one: "42 (a) b) S 7 ..."
    // yields fields[0] = "S" (the state) and fields[1] = "7" (the parent).
    const int after_name = text.lastIndexOf(')');
    if (after_name < 0)
        return {};
    return text.mid(after_name + 2).split(' ');
}

// Gives 0 for a process that has gone, which ends the climb in running_descendants().
qint64 parent_of(qint64 pid)
{
    const QList<QByteArray> fields = stat_fields(pid);
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

QList<qint64> all_pids()
{
    QList<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // /proc also holds directories such as "sys" and "net"; only the numeric names are
        // processes.
        if (numeric)
            pids << pid;
    }
    return pids;
}

// Children of this process that have ended but were never waited for. A pid that vanishes after
// the listing gives no fields and is passed over.
QList<qint64> zombie_children()
{
    QList<qint64> zombies;
    for (const qint64 pid : all_pids()) {
        const QList<QByteArray> fields = stat_fields(pid);
        if (fields.size() > 1 && fields[0] == "Z" && fields[1].toLongLong() == ::getpid())
            zombies << pid;
    }
    return zombies;
}

// "net:[inode]"; empty when the process is gone.
QByteArray network_namespace(const QString& who)
{
    char target[64];
    // readlink() writes no terminating NUL, so the array is built from the returned size.
    const ssize_t size =
        ::readlink(QStringLiteral("/proc/%1/ns/net").arg(who).toLocal8Bit().constData(), target, sizeof target);
    return size > 0 ? QByteArray(target, static_cast<int>(size)) : QByteArray();
}

// Other people's tunnels may run on this machine in network namespaces of their own.
QList<qint64> our_ss_locals()
{
    const QByteArray ours = network_namespace(QStringLiteral("self"));
    QList<qint64> pids;
    for (const qint64 pid : running_processes(QStringLiteral("ss-local")))
        if (network_namespace(QString::number(pid)) == ours)
            pids << pid;
    return pids;
}

QList<qint64> running_descendants(qint64 root, const QString& name)
{
    QList<qint64> found;
    for (const qint64 pid : running_processes(name)) {
        // The climb begins at the parent, so root itself is never reported. It stops at pid 1, at
        // a vanished process (0) or after eight ancestors, which bounds it even if pids change
        // meanwhile.
        qint64 ancestor = parent_of(pid);
        for (int depth = 0; depth < 8 && ancestor > 1; ++depth, ancestor = parent_of(ancestor))
            if (ancestor == root) {
                found << pid;
                break;
            }
    }
    return found;
}

// The number after `key:` in /proc/<who>/<file> (VmRSS in KiB, wchar in bytes); -1 when absent.
qint64 proc_value(const QString& who, const QString& file, const QByteArray& key)
{
    QFile source(QStringLiteral("/proc/%1/%2").arg(who, file));
    if (!source.open(QIODevice::ReadOnly))
        return -1;
    // The colon is part of the match, so a longer key with the same beginning is not taken. From
    // "VmRSS:   5120 kB" the rest is trimmed and split at the space, giving 5120.
    for (const QByteArray& line : source.readAll().split('\n'))
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

qint64 resident_kib()
{
    return proc_value(QStringLiteral("self"), QStringLiteral("status"), "VmRSS");
}

// wchar counts the bytes handed to write calls, pipes included, so it grows only as fast as the
// flood's pipe is drained.
qint64 bytes_written(qint64 pid)
{
    return proc_value(QString::number(pid), QStringLiteral("io"), "wchar");
}

}  // namespace

class TestSoak : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void repeated_cycles_leak_nothing();
    void flooding_tunnel_stays_usable_with_bounded_memory();
    void new_connect_right_after_the_program_was_killed();

private:
    std::unique_ptr<TunnelServer> server;
    std::unique_ptr<PageServer> page;
    // Pids of the flooding processes, kept in the fixture so that cleanup() can reach them when a
    // check has left the test early.
    QList<qint64> floods;
};

void TestSoak::initTestCase()
{
    server = std::make_unique<TunnelServer>();
    const QString server_error = server->start();
    QVERIFY2(server_error.isEmpty(), qPrintable(server_error));
    page = std::make_unique<PageServer>();
    const QString page_error = page->start();
    QVERIFY2(page_error.isEmpty(), qPrintable(page_error));
}

// Qt Test runs this after each test function, also after a failed one.
void TestSoak::cleanup()
{
    // A flood that outlived a failed check must not load the machine for the tests after it.
    for (const qint64 pid : floods)
        if (!process_gone(pid))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Cleared before the checks below, which return at once when they fail; otherwise old pids
    // could be signalled after a later test.
    floods.clear();
    QTRY_VERIFY_WITH_TIMEOUT(our_ss_locals().isEmpty(), WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(port_free(1080), WAIT_MS);
}

void TestSoak::repeated_cycles_leak_nothing()
{
    VPNManager manager;
    // Used for the log line only; the comparison is made with the count after the first cycle.
    const int fds_at_start = open_fd_count();
    int baseline = -1;
    for (int cycle = 1; cycle <= CYCLES; ++cycle) {
        QVERIFY2(manager.connect(), qPrintable(QStringLiteral("connect of cycle %1").arg(cycle)));
        const qint64 pid = manager.process_id();
        if (cycle % FETCH_EVERY == 0)
            QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));
        QVERIFY2(manager.disconnect(), qPrintable(QStringLiteral("disconnect of cycle %1").arg(cycle)));
        // Checked without waiting: disconnect() must not return before the process has ended.
        QVERIFY(process_gone(pid));
        // Whatever Qt opens once, on first use, is not a leak.
        if (cycle == 1)
            baseline = open_fd_count();
    }
    const int fds_at_end = open_fd_count();
    qInfo("open descriptors: %d before the first cycle, %d after it, %d after the last", fds_at_start, baseline,
          fds_at_end);
    // One descriptor lost per cycle would show here as a difference of 29.
    QCOMPARE(fds_at_end, baseline);
    QCOMPARE(zombie_children(), QList<qint64>());
    QCOMPARE(our_ss_locals(), QList<qint64>());
    QVERIFY(port_free(1080));
}

void TestSoak::flooding_tunnel_stays_usable_with_bounded_memory()
{
    // Declared before the manager, so the override is in place for connect() and outlives the
    // manager.
    PathOverride path(fake_bin(QStringLiteral("flooding-tunnel")));
    VPNManager manager;
    // Taken before connect: its start-up wait already reads the floods.
    const qint64 rss_before = resident_kib();
    // Rules out the -1 of a failed reading, which would distort the growth computed below.
    QVERIFY(rss_before > 0);
    QVERIFY(manager.connect());
    const qint64 tunnel = manager.process_id();
    QCOMPARE(our_ss_locals(), QList<qint64>{tunnel});
    // The floods start on their own time after connect(), so both are awaited before their pids
    // are recorded.
    QTRY_COMPARE_WITH_TIMEOUT(running_descendants(tunnel, QStringLiteral("yes")).size(), 2, WAIT_MS);
    floods = running_descendants(tunnel, QStringLiteral("yes"));

    const qint64 rss_after_connect = resident_kib();
    qint64 rss_peak = rss_after_connect;
    QList<qint64> written{bytes_written(floods[0]), bytes_written(floods[1])};
    for (int round = 1; round <= FLOOD_ROUNDS; ++round) {
        // The floods are read only while the event loop runs, as in the program's window. A round
        // is a stretch of the soak, measured by what the floods wrote in it: a fixed length.
        QTest::qWait(FLOOD_ROUND_MS);
        for (int i = 0; i < floods.size(); ++i) {
            // A flood that has died reads as -1, so the difference is negative and the check below
            // fails too.
            const qint64 now = bytes_written(floods[i]);
            QVERIFY2(now - written[i] > ROUND_MIN_BYTES,
                     qPrintable(QStringLiteral("flood %1 wrote only %2 bytes in round %3: its pipe is not read")
                                    .arg(floods[i])
                                    .arg(now - written[i])
                                    .arg(round)));
            // Moves the mark forward, so that the next round is judged by its own output alone.
            written[i] = now;
        }
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("--silent"), QStringLiteral("--max-time"), QStringLiteral("30"),
                    QStringLiteral("--socks5-hostname"), QStringLiteral("127.0.0.1:1080"), page->url()});
        // This wait keeps the event loop running, so the floods are still read while curl fetches.
        // If curl cannot start, the state is also NotRunning, and the empty output fails the
        // comparison.
        QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, WAIT_MS);
        QCOMPARE(curl.readAllStandardOutput(), QByteArray(PageServer::CONTENT));
        rss_peak = qMax(rss_peak, resident_kib());
    }
    qInfo("resident memory: %lld KiB before connect, %lld KiB after it, peak %lld KiB; floods wrote %lld and %lld MiB",
          rss_before, rss_after_connect, rss_peak, written[0] >> 20, written[1] >> 20);
    QVERIFY2(rss_peak - rss_before < RSS_GROWTH_LIMIT_KIB,
             qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(rss_peak - rss_before)));
    // These are the counters of the last round, counted from each flood's start, not sums of the
    // rounds.
    for (const qint64 written_by_one : written)
        QVERIFY(written_by_one > FLOOD_MIN_BYTES);
    QVERIFY(manager.is_connected());

    QVERIFY(manager.disconnect());
    QVERIFY(process_gone(tunnel));
    // The floods lose their reader with the tunnel; none may keep running after it.
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(floods[0]) && process_gone(floods[1]), WAIT_MS);
}

// A separate process holds a tunnel and is killed with SIGKILL, so none of its own clean-up can
// run. The tunnel must still end, and a fresh manager must then connect.
void TestSoak::new_connect_right_after_the_program_was_killed()
{
    QProcess holder;
    const QString line = start_tunnel_holder(holder);
    QVERIFY2(line.contains("TUNNEL_UP"), qPrintable(line));
    const qint64 orphan =
        QRegularExpression(QStringLiteral("TUNNEL_UP PID=(\\d+)")).match(line).captured(1).toLongLong();
    // Without a match the captured text is empty and converts to 0, which is caught here before
    // the pid is used.
    QVERIFY(orphan > 0);
    QVERIFY(!process_gone(orphan));

    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(orphan), WAIT_MS);

    VPNManager manager;
    QVERIFY(manager.connect());
    QVERIFY(manager.process_id() != orphan);
    // Exactly one ss-local may run in this namespace, and it must be the new manager's.
    QCOMPARE(our_ss_locals(), QList<qint64>{manager.process_id()});
    QCOMPARE(fetch_through_tunnel(page->url()), QByteArray(PageServer::CONTENT));
    QVERIFY(manager.disconnect());
}

QTEST_GUILESS_MAIN(TestSoak)
#include "test_soak.moc"
