// What a later launch hands to the running program, and what the running program takes from
// whatever connects to its socket. Links of every accepted length arrive whole (UTF-8 beyond ASCII
// too); a longer one is refused by the later launch, which says why. Requests that come while the
// program starts are answered and held until its window takes them. Hostile clients: a silent one
// and one whose line never ends are closed (at the deadline, at the size bound), and a burst costs
// no more than the cap of connections at once, while a real request is still answered. The real
// program: a later launch whose settings are unusable hands its link over all the same.
#include "app/single_instance.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <future>
#include <vector>

using namespace testsupport;

namespace {

template <typename T> bool ready(const std::future<T>& future)
{
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A later launch on a thread of its own: the running side answers from this thread's event loop,
// which QTRY_* keeps turning meanwhile.
std::future<SingleInstance::HandOff> hand_over_in_background(const QString& app_dir, const QString& link)
{
    return std::async(std::launch::async, [app_dir, link] { return SingleInstance(app_dir).hand_over(WAIT_MS, link); });
}

// A client that connects and sends `request`, then waits for the running side to close the
// connection (at most `wait_ms`). Returns how long that took, -1 when it did not happen.
qint64 closed_after(const QString& name, const QByteArray& request, int wait_ms)
{
    QLocalSocket client;
    client.connectToServer(name);
    if (!client.waitForConnected(WAIT_MS))
        return -1;
    QElapsedTimer clock;
    clock.start();
    client.write(request);
    client.waitForBytesWritten(WAIT_MS);
    while (client.state() == QLocalSocket::ConnectedState && clock.elapsed() < wait_ms)
        client.waitForDisconnected(wait_ms - static_cast<int>(clock.elapsed()));
    return client.state() == QLocalSocket::ConnectedState ? -1 : clock.elapsed();
}

// A client whose one line never ends: it writes until the running side closes the connection, or
// `limit` bytes have gone. Returns what it wrote before the close; -1 when none came (the line was
// left to stall, or read to the limit).
qint64 endless_line(const QString& name, qint64 limit)
{
    QLocalSocket client;
    client.connectToServer(name);
    if (!client.waitForConnected(WAIT_MS))
        return -1;
    const QByteArray chunk(64 * 1024, 'x');
    qint64 written = 0;
    while (written < limit && client.state() == QLocalSocket::ConnectedState) {
        if (client.write(chunk) < 0)
            break;
        if (!client.waitForBytesWritten(WAIT_MS))
            break;
        written += chunk.size();
    }
    while (client.state() == QLocalSocket::ConnectedState && client.waitForDisconnected(WAIT_MS)) {
    }
    return client.state() == QLocalSocket::ConnectedState ? -1 : written;
}

int open_descriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

}  // namespace

class TestHandOff : public QObject {
    Q_OBJECT

private slots:
    void links_of_every_accepted_length_arrive_whole_data();
    void links_of_every_accepted_length_arrive_whole();
    void a_longer_link_is_refused_with_its_reason();
    void requests_wait_until_the_window_takes_them();
    void a_silent_client_is_closed_at_the_deadline();
    void an_endless_line_is_cut_at_the_bound();
    void a_burst_costs_no_more_than_the_cap();
    void a_launch_with_unusable_settings_hands_its_link_over();
};

void TestHandOff::links_of_every_accepted_length_arrive_whole_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("short") << "ss://YWVzLTI1Ni1nY206U2VjcmV0@192.0.2.1:8388#Home";
    QTest::newRow("past 8 KiB") << "ss://" + QString(8 * 1024, 'a');
    QTest::newRow("16 KiB exactly") << "ss://" + QString(SingleInstance::MAX_LINK_CHARACTERS - 5, 'b');
    // Three UTF-8 bytes each: the request is three times the link's length.
    QTest::newRow("16 KiB beyond ASCII") << "ss://" + QString(SingleInstance::MAX_LINK_CHARACTERS - 5, QChar(0x20ac));
}

void TestHandOff::links_of_every_accepted_length_arrive_whole()
{
    QFETCH(QString, link);
    QTemporaryDir root;
    SingleInstance running(root.path());
    QCOMPARE(running.claim(), SingleInstance::Claim::Acquired);
    running.deliver_requests();
    QSignalSpy shown(&running, &SingleInstance::show_requested);
    QSignalSpy received(&running, &SingleInstance::link_received);
    auto answer = hand_over_in_background(root.path(), link);
    QTRY_VERIFY_WITH_TIMEOUT(ready(answer), WAIT_MS);
    QCOMPARE(answer.get(), SingleInstance::HandOff::Shown);
    QCOMPARE(shown.count(), 1);
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toString(), link);
}

void TestHandOff::a_longer_link_is_refused_with_its_reason()
{
    QTemporaryDir root;
    SingleInstance running(root.path());
    QCOMPARE(running.claim(), SingleInstance::Claim::Acquired);
    running.deliver_requests();
    QSignalSpy shown(&running, &SingleInstance::show_requested);
    QString why;
    const QString link = "ss://" + QString(SingleInstance::MAX_LINK_CHARACTERS, 'c');
    QCOMPARE(SingleInstance(root.path()).hand_over(WAIT_MS, link, &why), SingleInstance::HandOff::LinkTooLong);
    QVERIFY2(why.contains("16389 characters") && why.contains("16384"), qPrintable(why));
    QCOMPARE(shown.count(), 0);
}

void TestHandOff::requests_wait_until_the_window_takes_them()
{
    QTemporaryDir root;
    SingleInstance running(root.path());
    QCOMPARE(running.claim(), SingleInstance::Claim::Acquired);
    QSignalSpy shown(&running, &SingleInstance::show_requested);
    QSignalSpy received(&running, &SingleInstance::link_received);
    for (const QString& link : {QString("ss://first"), QString(), QString("ss://last")}) {
        auto answer = hand_over_in_background(root.path(), link);
        QTRY_VERIFY_WITH_TIMEOUT(ready(answer), WAIT_MS);
        QCOMPARE(answer.get(), SingleInstance::HandOff::Shown);
    }
    QCOMPARE(shown.count(), 0);
    running.deliver_requests();
    QCOMPARE(shown.count(), 1);
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toString(), QString("ss://last"));
}

void TestHandOff::a_silent_client_is_closed_at_the_deadline()
{
    QTemporaryDir root;
    SingleInstance running(root.path());
    QCOMPARE(running.claim(), SingleInstance::Claim::Acquired);
    running.deliver_requests();
    QSignalSpy shown(&running, &SingleInstance::show_requested);
    const QString name = SingleInstance::socket_name(root.path());
    for (const QByteArray& request : {QByteArray(), QByteArray("show")}) {
        auto closed = std::async(std::launch::async, [&] { return closed_after(name, request, WAIT_MS); });
        QTRY_VERIFY_WITH_TIMEOUT(ready(closed), WAIT_MS);
        QVERIFY2(closed.get() >= 0, "the running side kept a connection without a request open");
    }
    QCOMPARE(shown.count(), 0);
    auto answer = hand_over_in_background(root.path(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(ready(answer), WAIT_MS);
    QCOMPARE(answer.get(), SingleInstance::HandOff::Shown);
}

void TestHandOff::an_endless_line_is_cut_at_the_bound()
{
    QTemporaryDir root;
    SingleInstance running(root.path());
    QCOMPARE(running.claim(), SingleInstance::Claim::Acquired);
    running.deliver_requests();
    QSignalSpy shown(&running, &SingleInstance::show_requested);
    const QString name = SingleInstance::socket_name(root.path());
    constexpr qint64 limit = qint64{64} * 1024 * 1024;
    QElapsedTimer clock;
    clock.start();
    auto written = std::async(std::launch::async, [&] { return endless_line(name, limit); });
    QTRY_VERIFY_WITH_TIMEOUT(ready(written), WAIT_MS);
    // Closed long before the client's own limit (the bound and the socket's buffers, no more), and
    // by the bound: before the deadline that ends a line that merely stalls.
    const qint64 sent = written.get();
    QVERIFY2(sent > 0 && sent < limit, qPrintable(QString::number(sent)));
    QVERIFY2(clock.elapsed() < SingleInstance::REQUEST_DEADLINE_MS, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(shown.count(), 0);
}

void TestHandOff::a_burst_costs_no_more_than_the_cap()
{
    QTemporaryDir root;
    SingleInstance running(root.path());
    QCOMPARE(running.claim(), SingleInstance::Claim::Acquired);
    running.deliver_requests();
    QSignalSpy shown(&running, &SingleInstance::show_requested);
    const QString name = SingleInstance::socket_name(root.path());
    const int descriptors_before = open_descriptors();
    constexpr int burst = 200;
    std::vector<std::future<qint64>> clients;
    for (int i = 0; i < burst; ++i)
        clients.push_back(std::async(std::launch::async, [&] { return closed_after(name, "sh", WAIT_MS); }));
    int most_held = 0;
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.begin(), clients.end(),
                                         [&](const auto& client) {
                                             most_held =
                                                 qMax<int>(most_held, running.findChildren<QLocalSocket*>().size());
                                             return ready(client);
                                         }),
                             WAIT_MS);
    QVERIFY2(most_held <= SingleInstance::MAX_CLIENTS, qPrintable(QString::number(most_held)));
    for (auto& client : clients)
        QVERIFY(client.get() >= 0);
    QCOMPARE(shown.count(), 0);
    // Still answering, and nothing of the burst is left open.
    auto answer = hand_over_in_background(root.path(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(ready(answer), WAIT_MS);
    QCOMPARE(answer.get(), SingleInstance::HandOff::Shown);
    QTRY_COMPARE_WITH_TIMEOUT(running.findChildren<QLocalSocket*>().size(), 0, WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(open_descriptors() <= descriptors_before, WAIT_MS);
}

// The running program from its usual environment; the later launch with a server that is no
// address and a link past the old 8 KiB limit.
void TestHandOff::a_launch_with_unusable_settings_hands_its_link_over()
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    QProcess running;
    running.setProcessEnvironment(env);
    running.setWorkingDirectory(home.path());
    running.setProcessChannelMode(QProcess::MergedChannels);
    running.start(qEnvironmentVariable("VEXMORA_BINARY"), QStringList());
    const QString up = "[DEBUG] VPN will disconnect gracefully even if killed";
    QVERIFY2(read_output_until(running, up).contains(up), "the running program did not come up");

    const QString link = "ss://" + QByteArray("aes-256-gcm:" + QByteArray(9000, 'p')).toBase64() + "@192.0.2.1:8388";
    env.insert("VEXMORA_VPN_HOST", "not a host!");
    QProcess later;
    later.setProcessEnvironment(env);
    later.setWorkingDirectory(home.path());
    later.start(qEnvironmentVariable("VEXMORA_BINARY"), {link});
    QVERIFY(later.waitForFinished(WAIT_MS));
    const QString said = QString::fromUtf8(later.readAllStandardOutput() + later.readAllStandardError());
    QCOMPARE(later.exitCode(), 0);
    QVERIFY2(said.contains("[DEBUG] Vexmora VPN is already running: its window was brought forward"), qPrintable(said));
    const QString opened = "An ss:// link was opened";
    QVERIFY(read_output_until(running, opened).contains(opened));
    running.terminate();
    QVERIFY(running.waitForFinished(WAIT_MS));
    QCOMPARE(running.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestHandOff)
#include "test_hand_off.moc"
