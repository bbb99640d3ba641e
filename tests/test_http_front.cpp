// The HTTP proxy front, through the real ss-local and ss-server on loopback (and, for what ss-local
// cannot be made to do, a small SOCKS5 server of the test's own in support/far_side.py).
#include "front/http_front.h"
#include "front_clients.h"
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace testsupport;

namespace {

constexpr quint16 FRONT_PORT = 1081;
// Resolves for ss-server alone: it runs with a hosts file of its own.
const QString FAR_NAME = QStringLiteral("far-side.vexmora.test");
const QByteArray PAGE = "hello through the front\n";
constexpr int BIG_SIZE = 64 << 20;
const QByteArray ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";

struct Reply {
    QByteArray bytes;
    bool closed = false;  // the front closed the connection (rather than the wait running out)

    int status() const
    {
        const QByteArrayList words = bytes.left(bytes.indexOf('\n')).split(' ');
        return words.size() > 1 && words[0].startsWith("HTTP/1.") ? words[1].toInt() : 0;
    }
    QByteArray body() const { return bytes.mid(bytes.indexOf("\r\n\r\n") + 4); }
};

Reply read_until_closed(QTcpSocket& socket, int msecs = WAIT_MS)
{
    Reply reply;
    const QDeadlineTimer deadline(msecs);
    for (;;) {
        reply.bytes += socket.readAll();
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            reply.bytes += socket.readAll();
            reply.closed = true;
            return reply;
        }
        if (deadline.hasExpired())
            return reply;
        socket.waitForReadyRead(50);
    }
}

// What `socket` receives until it holds `size` bytes, or WAIT_MS have passed.
QByteArray read_bytes(QTcpSocket& socket, int size)
{
    QByteArray bytes;
    const QDeadlineTimer deadline(WAIT_MS);
    while (bytes.size() < size && !deadline.hasExpired()) {
        if (!socket.bytesAvailable())
            socket.waitForReadyRead(50);
        bytes += socket.read(size - bytes.size());
    }
    return bytes;
}

// Sends `request` to the front at `port` and reads what comes until the front closes.
Reply exchange(const QByteArray& request, quint16 port = FRONT_PORT, int msecs = WAIT_MS)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForConnected(WAIT_MS))
        return {};
    socket.write(request);
    return read_until_closed(socket, msecs);
}

QByteArray get_request(const QString& host, quint16 port, const QString& path)
{
    return QStringLiteral("GET http://%1:%2%3 HTTP/1.1\r\nHost: %1:%2\r\nUser-Agent: test\r\n\r\n")
        .arg(host)
        .arg(port)
        .arg(path)
        .toUtf8();
}

QByteArray connect_request(const QString& host, quint16 port)
{
    return QStringLiteral("CONNECT %1:%2 HTTP/1.1\r\nHost: %1:%2\r\n\r\n").arg(host).arg(port).toUtf8();
}

// A plain GET of `path` to send inside a tunnel.
QByteArray inner_request(const QString& path)
{
    return "GET " + path.toUtf8() + " HTTP/1.0\r\n\r\n";
}

struct CurlRun {
    int exit_code = -1;
    QByteArray output;
    QByteArray error;
};

CurlRun curl_through_front(const QStringList& arguments)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               QStringList{"--silent", "--show-error", "--max-time", QString::number(WAIT_MS / 1000), "--proxy",
                           QStringLiteral("http://127.0.0.1:%1").arg(FRONT_PORT)} +
                   arguments);
    if (!curl.waitForFinished(WAIT_MS + 10000))
        curl.kill();
    return {curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1, curl.readAllStandardOutput(),
            curl.readAllStandardError()};
}

int open_descriptors(qint64 pid)
{
    const QString folder = pid ? QStringLiteral("/proc/%1/fd").arg(pid) : QStringLiteral("/proc/self/fd");
    return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

QByteArray sha256_of_file(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray();
}

// Takes every descriptor this process has left (until destroyed): a shortage like a busy front's.
class DescriptorShortage {
public:
    DescriptorShortage()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(open_descriptors(0) + 32);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;)
            held_ << fd;
        exhausted_ = errno == EMFILE;
    }
    ~DescriptorShortage()
    {
        for (const int fd : held_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;
    bool exhausted() const { return exhausted_; }

private:
    rlimit saved_{};
    QList<int> held_;
    bool exhausted_ = false;
};

// Bytes a client sends, `at_ms` after it began to connect.
struct Step {
    int at_ms;
    QByteArray bytes;
};
using Script = QVector<Step>;

struct Played {
    Reply reply;
    qint64 closed_at_ms = -1;  // when the front closed the connection, from the start
};

// Plays `script` to the front at `port` and reads what comes until the front closes (30 s at most).
Played play(const Script& script, quint16 port)
{
    Played played;
    QElapsedTimer clock;
    clock.start();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForConnected(WAIT_MS))
        return played;
    int next = 0;
    while (clock.elapsed() < 30000) {
        for (; next < script.size() && clock.elapsed() >= script[next].at_ms; ++next)
            socket.write(script[next].bytes);
        played.reply.bytes += socket.readAll();
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            played.reply.bytes += socket.readAll();
            played.reply.closed = true;
            played.closed_at_ms = clock.elapsed();
            break;
        }
        socket.waitForReadyRead(10);
    }
    return played;
}

}  // namespace

Q_DECLARE_METATYPE(Script)

class TestHttpFront : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void starts_between_the_probe_and_the_proxy_switch();
    void ss_local_inherits_the_raised_descriptor_limit();
    void curl_through_the_front_data();
    void curl_through_the_front();
    void names_go_unresolved_to_the_socks_port_data();
    void names_go_unresolved_to_the_socks_port();
    void large_download_is_byte_exact_data();
    void large_download_is_byte_exact();
    void large_upload_is_byte_exact_data();
    void large_upload_is_byte_exact();
    void upload_and_download_at_once_through_a_tunnel();
    void many_connections_at_once();
    void bad_input_gets_its_status_data();
    void bad_input_gets_its_status();
    void socks_failures_data();
    void socks_failures();
    void dead_far_side_data();
    void dead_far_side();
    void half_close_data();
    void half_close();
    void request_head_has_30_s_from_the_connect();
    void deadlines_data();
    void deadlines();
    void client_that_never_reads_is_closed_at_the_lingering_limit_data();
    void client_that_never_reads_is_closed_at_the_lingering_limit();
    void client_vanishing_mid_transfer_data();
    void client_vanishing_mid_transfer();
    void no_descriptor_growth_over_1000_connections();
    void a_tool_started_meanwhile_inherits_none_of_its_sockets();
    void cap_answers_503_and_survives_a_descriptor_shortage();
    void every_road_out_closes_the_port_and_its_connections_data();
    void every_road_out_closes_the_port_and_its_connections();
    void port_1081_taken_is_a_warning_only();

    void cleanupTestCase();

private:
    std::unique_ptr<TunnelServer> server;
    QTemporaryDir web_folder;
    FarSide web;
    FarSide echo;
    std::unique_ptr<VPNManager> manager;
    QStringList connect_log;
    rlim_t hard_descriptor_limit = 0;

    QString big_file() const { return web_folder.filePath(QStringLiteral("big.bin")); }
    QString url(const QString& host, const QString& path) const
    {
        return QStringLiteral("http://%1:%2%3").arg(host).arg(web.port()).arg(path);
    }
    // Descriptors of this process (the front included) and of ss-local: now, and once they have settled.
    QPair<int, int> descriptors() const { return {open_descriptors(0), open_descriptors(manager->process_id())}; }
    QPair<int, int> settled_descriptors() const;
};

void TestHttpFront::initTestCase()
{
    QVERIFY2(port_free(FRONT_PORT), "port 1081 on 127.0.0.1 is held by another program; these tests need it free");
    // Start low, so that the raise for ss-local is seen (the default soft limit may already be the hard one).
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    hard_descriptor_limit = limit.rlim_max;
    QVERIFY2(hard_descriptor_limit > 2048, "the hard descriptor limit is too low for the cap test");
    limit.rlim_cur = 1024;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    server = std::make_unique<TunnelServer>();
    const QString server_error = server->start({FAR_NAME});
    QVERIFY2(server_error.isEmpty(), qPrintable(server_error));

    QVERIFY(web_folder.isValid());
    QVERIFY(write_file(web_folder.filePath(QStringLiteral("page.txt")), PAGE));
    QByteArray big(BIG_SIZE, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(big.data()), BIG_SIZE / 4);
    QVERIFY(write_file(big_file(), big));
    const QString web_error = web.start({QStringLiteral("http"), web_folder.path()});
    QVERIFY2(web_error.isEmpty(), qPrintable(web_error));
    const QString echo_error = echo.start({QStringLiteral("echo")});
    QVERIFY2(echo_error.isEmpty(), qPrintable(echo_error));

    manager = std::make_unique<VPNManager>();
    StdoutCapture log;
    QVERIFY(manager->connect());
    connect_log = log.lines();
    QVERIFY(manager->http_front_listening());
}

void TestHttpFront::cleanupTestCase()
{
    manager.reset();
}

QPair<int, int> TestHttpFront::settled_descriptors() const
{
    // Closing is asynchronous on both sides: wait until two readings 200 ms apart agree.
    QPair<int, int> last{-1, -1};
    for (int i = 0; i < 100; ++i) {
        const QPair<int, int> now = descriptors();
        if (now == last)
            return now;
        last = now;
        QTest::qWait(200);
    }
    return last;
}

void TestHttpFront::starts_between_the_probe_and_the_proxy_switch()
{
    const int probe = connect_log.indexOf(QStringLiteral("[DEBUG] SOCKS5 test passed!"));
    const int front = connect_log.indexOf(QStringLiteral("[DEBUG] HTTP proxy front listening on 127.0.0.1:1081"));
    const int proxy = connect_log.indexOf(QStringLiteral("[DEBUG] Enabling Linux system proxy..."));
    QVERIFY2(probe >= 0 && front == probe + 1 && proxy == front + 1, qPrintable(connect_log.join('\n')));
}

void TestHttpFront::ss_local_inherits_the_raised_descriptor_limit()
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(manager->process_id()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(limits.readAll());
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("Max open files\\s+(\\d+)\\s+(\\d+)")).match(text);
    QVERIFY2(match.hasMatch(), qPrintable(text));
    QCOMPARE(match.captured(1).toULongLong(), static_cast<qulonglong>(hard_descriptor_limit));
    QCOMPARE(match.captured(2).toULongLong(), static_cast<qulonglong>(hard_descriptor_limit));
}

void TestHttpFront::curl_through_the_front_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("host");
    QTest::newRow("plain http") << QStringList() << "127.0.0.1";
    QTest::newRow("CONNECT") << QStringList{"--proxytunnel"} << "127.0.0.1";
    // The name is in ss-server's hosts file only: an answer proves the far side resolved it.
    QTest::newRow("plain http, name resolved on the far side") << QStringList() << FAR_NAME;
    QTest::newRow("CONNECT, name resolved on the far side") << QStringList{"--proxytunnel"} << FAR_NAME;
}

void TestHttpFront::curl_through_the_front()
{
    QFETCH(QStringList, options);
    QFETCH(QString, host);
    if (host == FAR_NAME)
        QVERIFY2(QHostInfo::fromName(FAR_NAME).addresses().isEmpty(), "this side must not be able to resolve it");
    const CurlRun run = curl_through_front(options + QStringList{url(host, "/page.txt")});
    QVERIFY2(run.exit_code == 0, run.error.constData());
    QCOMPARE(run.output, PAGE);
}

void TestHttpFront::names_go_unresolved_to_the_socks_port_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("socks_request");
    // Version 5, CONNECT, reserved, then the address type and address, then the port (4433 = 0x1151).
    const auto name_request = [](const QByteArray& name) {
        return QString::fromLatin1("05010003" + QByteArray(1, char(name.size())).toHex() + name.toHex() + "1151");
    };
    QTest::newRow("CONNECT to a name: address type 3, the name as given")
        << connect_request(FAR_NAME, 4433) << name_request(FAR_NAME.toUtf8());
    QTest::newRow("absolute URI to a name") << get_request("Example.ORG", 4433, "/") << name_request("Example.ORG");
    QTest::newRow("IPv4 address: type 1") << connect_request("192.0.2.7", 4433) << "05010001c00002071151";
    QTest::newRow("IPv6 address: type 4") << connect_request("[2001:db8::1]", 4433)
                                          << "05010004"
                                             "20010db8000000000000000000000001"
                                             "1151";
}

void TestHttpFront::names_go_unresolved_to_the_socks_port()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, socks_request);
    FarSide socks;
    const QString error = socks.start({QStringLiteral("socks"), QStringLiteral("refuse")});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    HttpFront front(free_port(), socks.port());
    QVERIFY2(front.start(), qPrintable(front.error_string()));
    QCOMPARE(exchange(request, front.port()).status(), 502);
    QCOMPARE(socks.line_starting(QStringLiteral("REQUEST ")), "REQUEST " + socks_request);
}

void TestHttpFront::large_download_is_byte_exact_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("plain http") << QStringList();
    QTest::newRow("CONNECT") << QStringList{"--proxytunnel"};
}

void TestHttpFront::large_download_is_byte_exact()
{
    QFETCH(QStringList, options);
    const QString saved = QDir::current().filePath(QStringLiteral("downloaded.bin"));
    const CurlRun run = curl_through_front(options + QStringList{"--output", saved, url("127.0.0.1", "/big.bin")});
    QVERIFY2(run.exit_code == 0, run.error.constData());
    QCOMPARE(QFileInfo(saved).size(), qint64(BIG_SIZE));
    QCOMPARE(sha256_of_file(saved), sha256_of_file(big_file()));
    QFile::remove(saved);
}

void TestHttpFront::large_upload_is_byte_exact_data()
{
    QTest::addColumn<QStringList>("options");
    // curl asks "Expect: 100-continue" for a body this large: an interim response passes first.
    QTest::newRow("plain http") << QStringList();
    QTest::newRow("CONNECT") << QStringList{"--proxytunnel"};
}

// The body goes up while the far side streams it back: both directions full at once.
void TestHttpFront::large_upload_is_byte_exact()
{
    QFETCH(QStringList, options);
    const QString saved = QDir::current().filePath(QStringLiteral("echoed.bin"));
    const CurlRun run = curl_through_front(
        options + QStringList{"--data-binary", "@" + big_file(), "--output", saved, url("127.0.0.1", "/echo")});
    QVERIFY2(run.exit_code == 0, run.error.constData());
    QCOMPARE(QFileInfo(saved).size(), qint64(BIG_SIZE));
    QCOMPARE(sha256_of_file(saved), sha256_of_file(big_file()));
    QFile::remove(saved);
}

// Both directions full at once: each side's buffers fill and drain, and nothing is lost or reordered.
void TestHttpFront::upload_and_download_at_once_through_a_tunnel()
{
    QByteArray sent(16 << 20, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(sent.data()), sent.size() / 4);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), FRONT_PORT);
    QVERIFY(socket.waitForConnected(WAIT_MS));
    socket.write(connect_request("127.0.0.1", echo.port()));
    QCOMPARE(read_bytes(socket, ESTABLISHED.size()), ESTABLISHED);
    QByteArray received;
    socket.write(sent);
    const QDeadlineTimer deadline(WAIT_MS);
    while (received.size() < sent.size() && !deadline.hasExpired() &&
           socket.state() == QAbstractSocket::ConnectedState) {
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
}

void TestHttpFront::many_connections_at_once()
{
    // Plain requests and tunnels, the tunnels' inner requests sent at once behind the CONNECT.
    constexpr int COUNT = 200;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    std::vector<QByteArray> received(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QTcpSocket* raw = socket.get();
        connect(raw, &QTcpSocket::readyRead, this, [raw, &received, i] { received[i] += raw->readAll(); });
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), FRONT_PORT);
        socket->write(i % 2 ? get_request("127.0.0.1", web.port(), "/page.txt")
                            : connect_request(FAR_NAME, web.port()) + inner_request("/page.txt"));
        sockets.push_back(std::move(socket));
    }
    const auto all_closed = [&sockets] {
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto& socket) { return socket->state() == QAbstractSocket::UnconnectedState; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(all_closed(), WAIT_MS);
    for (int i = 0; i < COUNT; ++i) {
        received[i] += sockets[i]->readAll();
        const Reply reply{received[i], true};
        QVERIFY2(reply.status() == 200 && received[i].endsWith(PAGE), received[i].left(200).constData());
        QCOMPARE(received[i].startsWith(ESTABLISHED), i % 2 == 0);
    }
}

void TestHttpFront::bad_input_gets_its_status_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray head = "GET http://127.0.0.1:" + QByteArray::number(web.port()) + "/page.txt HTTP/1.1\r\n";
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n") << 400;
    QTest::newRow("origin form, as to a web server")
        << QByteArray("GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 400;
    QTest::newRow("CONNECT without a port") << QByteArray("CONNECT example.org HTTP/1.1\r\n\r\n") << 400;
    QTest::newRow("malformed header") << head + "Accept : */*\r\n\r\n" << 400;
    QTest::newRow("head over 16 KiB") << head + "X-Padding: " + QByteArray(16 * 1024, 'a') + "\r\n\r\n" << 400;
    QTest::newRow("head over 16 KiB, never ended") << head + "X-Padding: " + QByteArray(20 * 1024, 'a') << 400;
    QTest::newRow("head just under 16 KiB is served")
        << head + "X-Padding: " + QByteArray(16 * 1024 - head.size() - 16, 'a') + "\r\n\r\n"
        << 200;
    QTest::newRow("nothing listens at the target: closed before any response byte")
        << get_request("127.0.0.1", free_port(), "/") << 502;
    // ss-local answers a CONNECT before it reaches the far side: a dead target shows only as a close.
    QTest::newRow("CONNECT to a dead target: established, then closed")
        << connect_request("127.0.0.1", free_port()) << 200;
}

void TestHttpFront::bad_input_gets_its_status()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    const Reply reply = exchange(request);
    QVERIFY2(reply.closed, reply.bytes.constData());
    QCOMPARE(reply.status(), status);
    if (status == 200 && request.startsWith("CONNECT")) {
        QCOMPARE(reply.bytes, ESTABLISHED);
    } else if (status == 200) {
        QVERIFY(reply.bytes.endsWith(PAGE));
    } else {
        // A whole answer with its reason, then the close.
        const QRegularExpressionMatch length = QRegularExpression("Content-Length: (\\d+)").match(reply.bytes);
        QVERIFY2(length.hasMatch() && reply.body().size() == length.captured(1).toInt() && reply.body().size() > 1,
                 reply.bytes.constData());
        QVERIFY(reply.bytes.contains("\r\nConnection: close\r\n"));
    }
}

void TestHttpFront::socks_failures_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray get = get_request("example.org", 80, "/");
    const QByteArray tunnel = connect_request("example.org", 443);
    QTest::newRow("SOCKS5 port refuses the connection") << "" << get << 502;
    QTest::newRow("SOCKS5 port refuses the connection, CONNECT") << "" << tunnel << 502;
    QTest::newRow("no acceptable method") << "no-method" << get << 502;
    QTest::newRow("closed without a reply") << "hang-up" << tunnel << 502;
    QTest::newRow("CONNECT reply is a failure") << "refuse" << tunnel << 502;
    QTest::newRow("no SOCKS5 answer in 10 s") << "silent" << get << 504;
}

void TestHttpFront::socks_failures()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    FarSide socks;
    quint16 socks_port = free_port();  // nothing listens there
    if (!mode.isEmpty()) {
        const QString error = socks.start({QStringLiteral("socks"), mode});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        socks_port = socks.port();
    }
    HttpFront front(free_port(), socks_port);
    QVERIFY2(front.start(), qPrintable(front.error_string()));
    QElapsedTimer clock;
    clock.start();
    const Reply reply = exchange(request, front.port(), 15000);
    QVERIFY2(reply.closed, reply.bytes.constData());
    QCOMPARE(reply.status(), status);
    if (status == 504)
        QVERIFY2(clock.elapsed() >= 9900, "the front gave up before 10 s");
}

void TestHttpFront::dead_far_side_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("plain http: 502") << get_request("127.0.0.1", 8080, "/") << QByteArray("HTTP/1.1 502 Bad Gateway");
    QTest::newRow("CONNECT: established, then closed") << connect_request("127.0.0.1", 8080) << ESTABLISHED;
}

void TestHttpFront::dead_far_side()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    server->stop();  // ss-local stays up; the server it reaches is gone
    const Reply got = exchange(request);
    const QString restarted = server->restart();
    QVERIFY2(restarted.isEmpty(), qPrintable(restarted));
    QVERIFY(got.closed);
    QVERIFY2(got.bytes.startsWith(reply), got.bytes.constData());
    if (reply == ESTABLISHED)
        QCOMPARE(got.bytes, ESTABLISHED);
}

void TestHttpFront::half_close_data()
{
    QTest::addColumn<QString>("mode");
    // ss-local drops a whole connection at its client's FIN, so the FIN of a plain-http request
    // (whose end is in its head) is not passed on: the response still comes.
    QTest::newRow("plain http, the client's FIN after its request, real tunnel") << "";
    // A tunnel passes the FIN on in each direction; a SOCKS5 server that keeps half-open connections
    // stands in for ss-local, which does not.
    QTest::newRow("CONNECT, the client's FIN first") << "client-fin-first";
    QTest::newRow("CONNECT, the far side's FIN first") << "far-fin-first";
}

void TestHttpFront::half_close()
{
    QFETCH(QString, mode);
    FarSide socks;
    std::unique_ptr<HttpFront> front;
    quint16 port = FRONT_PORT;
    if (!mode.isEmpty()) {
        const QString error = socks.start({QStringLiteral("socks"), mode});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        front = std::make_unique<HttpFront>(free_port(), socks.port());
        QVERIFY2(front->start(), qPrintable(front->error_string()));
        port = front->port();
    }
    RawClient client;
    QVERIFY(client.connect_to(port));
    bool ended = false;
    if (mode.isEmpty()) {
        QVERIFY(client.send(get_request("127.0.0.1", web.port(), "/page.txt")));
        client.shutdown_sending();
        const QByteArray reply = client.read_to_end(ended);
        QVERIFY(ended);
        QVERIFY2(reply.startsWith("HTTP/1.1 200 OK") && reply.endsWith(PAGE), reply.constData());
    } else if (mode == "client-fin-first") {
        QVERIFY(client.send(connect_request("example.org", 443)));
        QCOMPARE(client.read_exactly(ESTABLISHED.size()), ESTABLISHED);
        QVERIFY(client.send("ping"));
        client.shutdown_sending();
        QCOMPARE(client.read_to_end(ended), QByteArray("far side received: ping"));
        QVERIFY(ended);
    } else {
        QVERIFY(client.send(connect_request("example.org", 443)));
        QCOMPARE(client.read_to_end(ended), ESTABLISHED + "hello from the far side\n");
        QVERIFY(ended);
        // Our direction is still open.
        QVERIFY(client.send("still here"));
        client.shutdown_sending();
        QCOMPARE(socks.line_starting(QStringLiteral("RECEIVED")), QStringLiteral("RECEIVED still here"));
    }
}

// The whole head within 30 s of the connect, however its bytes come: each byte used to restart the
// wait, so a client sending one now and then kept its place for good.
void TestHttpFront::request_head_has_30_s_from_the_connect()
{
    QElapsedTimer clock;
    clock.start();
    QTcpSocket silent;
    QTcpSocket stalled;  // began its request, then stopped
    QTcpSocket slow;     // sends a byte now and then, the last one just before the time is up
    for (QTcpSocket* socket : {&silent, &stalled, &slow}) {
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), FRONT_PORT);
        QVERIFY(socket->waitForConnected(WAIT_MS));
    }
    stalled.write("GET http://127.0.0.1/ HTTP/1.1\r\n");
    for (const Step& step : Script{{0, "G"}, {10000, "E"}, {20000, "T"}, {29000, " "}}) {
        QTest::qWait(qMax(0, step.at_ms - static_cast<int>(clock.elapsed())));
        slow.write(step.bytes);
        QVERIFY(slow.waitForBytesWritten(1000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(silent.state() == QAbstractSocket::UnconnectedState &&
                                 stalled.state() == QAbstractSocket::UnconnectedState &&
                                 slow.state() == QAbstractSocket::UnconnectedState,
                             15000);
    QVERIFY2(clock.elapsed() >= 29900 && clock.elapsed() < 31500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(silent.readAll().isEmpty());  // asked nothing, told nothing
    for (QTcpSocket* socket : {&stalled, &slow}) {
        const Reply reply{socket->readAll(), true};
        QCOMPARE(reply.status(), 400);
        QVERIFY2(reply.body().startsWith("the request head did not come whole within 30 s"), reply.bytes.constData());
    }
}

void TestHttpFront::deadlines_data()
{
    QTest::addColumn<QString>("far_side");
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("status");  // 0: closed without a byte
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<int>("earliest_ms");
    QTest::addColumn<int>("latest_ms");
    // Every deadline of these rows is 2 s.
    const QByteArray answer = "\r\n\r\nok";  // behind the far side's head, as the front passes it on
    const QByteArray tunnel = connect_request("far.example", 443);
    const QByteArray post = "POST http://far.example/ HTTP/1.1\r\nHost: far.example\r\nContent-Length: 7\r\n\r\n";
    QTest::newRow("a silent client is closed unanswered when the head's time is up")
        << "answer-at-end" << Script{} << 0 << QByteArray() << 2000 << 2500;
    QTest::newRow("a byte now and then: 400 when the head's time is up")
        << "answer-at-end" << Script{{0, "G"}, {600, "E"}, {1200, "T"}, {1800, " "}} << 400
        << QByteArray("the request head did not come whole within 2 s\n") << 2000 << 2500;
    QTest::newRow("a head whole in time is served, past the head's time")
        << "answer-at-end" << Script{{0, tunnel.left(10)}, {1700, tunnel.mid(10)}, {3000, "END"}} << 200 << answer
        << 3000 << 5000;
    QTest::newRow("the far side silent: 504 when the answer's time is up")
        << "answer-at-end" << Script{{0, get_request("far.example", 80, "/")}} << 504
        << QByteArray("no answer from the far side in 2 s\n") << 2000 << 2500;
    // Its wait counts from the request's last byte: a far side may answer only once it has all.
    QTest::newRow("a body still going up holds the 504 off")
        << "answer-at-end" << Script{{0, post + "ab"}, {1500, "cd"}, {3000, "E"}, {4500, "ND"}} << 200 << answer << 4500
        << 6000;
    // In TLS the client speaks first; other protocols leave the far side silent for long.
    QTest::newRow("a tunnel's far side may stay silent")
        << "answer-at-end" << Script{{0, tunnel}, {3500, "END"}} << 200 << answer << 3500 << 5000;
    QTest::newRow("no SOCKS5 answer: 504 when its time is up")
        << "silent" << Script{{0, tunnel}} << 504 << QByteArray("no answer from the tunnel's SOCKS5 port in 2 s\n")
        << 2000 << 2500;
}

void TestHttpFront::deadlines()
{
    QFETCH(QString, far_side);
    QFETCH(Script, script);
    QFETCH(int, status);
    QFETCH(QByteArray, ending);
    QFETCH(int, earliest_ms);
    QFETCH(int, latest_ms);
    FarSide socks;
    const QString error = socks.start({QStringLiteral("socks"), far_side});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    FrontDeadlines deadlines;
    deadlines.head_ms = deadlines.socks_answer_ms = deadlines.first_byte_ms = 2000;
    HttpFront front(free_port(), socks.port(), deadlines);
    QVERIFY2(front.start(), qPrintable(front.error_string()));

    const Played played = play(script, front.port());
    QVERIFY2(played.reply.closed, played.reply.bytes.constData());
    QCOMPARE(played.reply.status(), status);
    QVERIFY2(played.reply.bytes.endsWith(ending) && (status != 0 || played.reply.bytes.isEmpty()),
             played.reply.bytes.constData());
    QVERIFY2(played.closed_at_ms >= earliest_ms && played.closed_at_ms <= latest_ms,
             qPrintable(QStringLiteral("closed at %1 ms").arg(played.closed_at_ms)));
}

void TestHttpFront::client_that_never_reads_is_closed_at_the_lingering_limit_data()
{
    QTest::addColumn<QString>("far_side");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("after_reset");  // sent once the far side has reset, if it does
    QTest::newRow("the front's own answer") << "" << QByteArray("BREW coffee HTCPCP/1.0\r\n\r\n") << QByteArray();
    // Every buffer on the way is full, the front's own among them, when the far side resets. The
    // client's next byte makes the front meet the reset: the rest of the answer is all it has left.
    QTest::newRow("the rest of the far side's answer, the tunnel reset under it")
        << "flood-then-reset"
        << QByteArray("POST http://far.example/ HTTP/1.1\r\nHost: far.example\r\nContent-Length: 2\r\n\r\na")
        << QByteArray("b");
}

// The closing stage used to end only after the answer had gone out and then 2 s more: a client that
// never reads, nor closes, kept its place for good. Its whole time is bounded now. (The 20 s wait
// after the flush, longer than the limit here, shows the limit holds over all of the stage.)
void TestHttpFront::client_that_never_reads_is_closed_at_the_lingering_limit()
{
    QFETCH(QString, far_side);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, after_reset);
    FarSide socks;
    if (!far_side.isEmpty()) {
        const QString error = socks.start({QStringLiteral("socks"), far_side});
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    FrontDeadlines deadlines;
    deadlines.linger_ms = 20000;
    deadlines.linger_limit_ms = 3000;
    HttpFront front(free_port(), far_side.isEmpty() ? free_port() : socks.port(), deadlines);
    QVERIFY2(front.start(), qPrintable(front.error_string()));

    RawClient client;  // reads nothing, ever
    QVERIFY(client.connect_to(front.port()));
    QVERIFY(client.send(request));
    if (!after_reset.isEmpty()) {
        QCOMPARE(socks.line_starting(QStringLiteral("RESET")), QStringLiteral("RESET"));
        QVERIFY(clients_held_by(front.port()).contains(client.local_port()));
        QVERIFY(client.send(after_reset));
    }
    QElapsedTimer clock;
    clock.start();
    // Until the front has accepted it, the connection is in the kernel's queue, held by no descriptor.
    QTRY_VERIFY_WITH_TIMEOUT(clients_held_by(front.port()).contains(client.local_port()), 2000);
    while (clients_held_by(front.port()).contains(client.local_port()) && clock.elapsed() < 6000)
        QTest::qWait(20);
    QVERIFY2(clock.elapsed() >= 2900 && clock.elapsed() < 4000,
             qPrintable(QStringLiteral("closed after %1 ms").arg(clock.elapsed())));
}

void TestHttpFront::client_vanishing_mid_transfer_data()
{
    QTest::addColumn<bool>("tunnel");
    QTest::newRow("plain http") << false;
    QTest::newRow("CONNECT") << true;
}

void TestHttpFront::client_vanishing_mid_transfer()
{
    QFETCH(bool, tunnel);
    const QPair<int, int> before = settled_descriptors();
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), FRONT_PORT);
        QVERIFY(socket.waitForConnected(WAIT_MS));
        socket.write(tunnel ? connect_request("127.0.0.1", web.port()) + inner_request("/big.bin")
                            : get_request("127.0.0.1", web.port(), "/big.bin"));
        qint64 received = 0;
        QTRY_VERIFY_WITH_TIMEOUT((received += socket.readAll().size()) > (1 << 20), WAIT_MS);
        socket.abort();  // unread data: a reset, as when a program is killed
    }
    // Both ends of its relay closed here, and the tunnel's connection in ss-local with them (closing
    // is asynchronous on both sides: a busy machine may take a while).
    QTRY_COMPARE_WITH_TIMEOUT(descriptors(), before, WAIT_MS);
    QCOMPARE(exchange(get_request("127.0.0.1", web.port(), "/page.txt")).body(), PAGE);
}

void TestHttpFront::no_descriptor_growth_over_1000_connections()
{
    QCOMPARE(exchange(get_request("127.0.0.1", web.port(), "/page.txt")).body(), PAGE);  // warmed up
    const QPair<int, int> before = settled_descriptors();
    constexpr int BATCH = 50;
    int served = 0;
    for (int batch = 0; batch < 1000 / BATCH; ++batch) {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < BATCH; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress(QHostAddress::LocalHost), FRONT_PORT);
            // Served plain and tunnelled, refused, and left: every way a connection ends.
            switch (i % 5) {
            case 0: socket->write(get_request("127.0.0.1", web.port(), "/page.txt")); break;
            case 1: socket->write(connect_request("127.0.0.1", web.port()) + inner_request("/page.txt")); break;
            case 2: socket->write("BREW coffee HTCPCP/1.0\r\n\r\n"); break;
            case 3: socket->write(connect_request("127.0.0.1", echo.port()) + "echo"); break;
            case 4: break;
            }
            sockets.push_back(std::move(socket));
        }
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            QTcpSocket& socket = *sockets[i];
            if (i % 5 == 3) {
                QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() >= ESTABLISHED.size() + 4, WAIT_MS);
                socket.abort();
            } else if (i % 5 == 4) {
                QVERIFY(socket.waitForConnected(WAIT_MS));
                socket.disconnectFromHost();
            } else {
                const Reply reply = read_until_closed(socket);
                QVERIFY(reply.closed);
                served += reply.bytes.endsWith(PAGE);
            }
        }
    }
    QCOMPARE(served, 400);
    QTRY_COMPARE_WITH_TIMEOUT(descriptors(), before, WAIT_MS);
}

// The GUI thread starts tools (gsettings, kreadconfig) while the front serves: one that inherited a
// client's socket would hold the connection open after the front has closed it.
void TestHttpFront::a_tool_started_meanwhile_inherits_none_of_its_sockets()
{
    QTcpSocket tunnel;  // the listener, an accepted client and its way to ss-local, all open
    tunnel.connectToHost(QHostAddress(QHostAddress::LocalHost), FRONT_PORT);
    tunnel.write(connect_request("127.0.0.1", echo.port()) + "ping");
    QCOMPARE(read_bytes(tunnel, ESTABLISHED.size() + 4), ESTABLISHED + "ping");
    QProcess tool;
    tool.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(tool.waitForStarted(WAIT_MS));
    const QString folder = QStringLiteral("/proc/%1/fd").arg(tool.processId());
    QStringList sockets;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[256] = {};
        ::readlink(QFile::encodeName(folder + '/' + name).constData(), target, sizeof target - 1);
        if (QByteArray(target).startsWith("socket:"))
            sockets << name + " -> " + target;
    }
    tool.kill();
    tool.waitForFinished(WAIT_MS);
    QVERIFY2(sockets.isEmpty(), qPrintable(sockets.join(", ")));
}

void TestHttpFront::cap_answers_503_and_survives_a_descriptor_shortage()
{
    constexpr int CAP = 256;
    // The tests before this one closed their clients, but the front counts each until it has seen
    // the close (on its own thread, later on a busy machine): the cap is for this test's alone.
    QTRY_VERIFY_WITH_TIMEOUT(clients_held_by(FRONT_PORT).isEmpty(), WAIT_MS);
    std::vector<std::unique_ptr<QTcpSocket>> tunnels;
    for (int i = 0; i < CAP; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), FRONT_PORT);
        socket->write(connect_request("127.0.0.1", echo.port()));
        tunnels.push_back(std::move(socket));
    }
    for (auto& tunnel : tunnels)
        QCOMPARE(read_bytes(*tunnel, ESTABLISHED.size()), ESTABLISHED);
    tunnels.back()->write("still carried");
    QCOMPARE(read_bytes(*tunnels.back(), 13), QByteArray("still carried"));

    const Reply over = exchange(connect_request("127.0.0.1", echo.port()));
    QVERIFY(over.closed);
    QCOMPARE(over.status(), 503);

    settled_descriptors();  // the refused client's descriptor is closed: none will come free now
    StdoutCapture log;
    RawClient waiting;  // its socket exists before the shortage
    {
        DescriptorShortage shortage;
        QVERIFY(shortage.exhausted());
        QVERIFY(waiting.connect_to(FRONT_PORT));  // the kernel takes it; the front cannot accept it
        QVERIFY(waiting.send(connect_request("127.0.0.1", echo.port())));
        QTRY_VERIFY_WITH_TIMEOUT(log.text().contains("[WARNING] HTTP proxy front out of descriptors"), WAIT_MS);
    }
    // Descriptors again: the front takes the waiting client, still at its cap.
    bool ended = false;
    const QByteArray answer = waiting.read_to_end(ended);
    QVERIFY2(ended && answer.startsWith("HTTP/1.1 503 "), answer.constData());
    QVERIFY(log.text().contains("[DEBUG] HTTP proxy front accepting again"));

    // One ends: the next client is served.
    tunnels.front()->abort();
    // (Tried until it is served: a client counts until the front has seen its close.)
    QByteArray served;
    for (const QDeadlineTimer deadline(WAIT_MS); !served.startsWith(ESTABLISHED) && !deadline.hasExpired();)
        served = exchange(connect_request("127.0.0.1", web.port()) + inner_request("/page.txt")).bytes;
    QVERIFY2(served.startsWith(ESTABLISHED) && served.endsWith(PAGE), served.constData());

    // The front counts a client until it has seen its close: the tests after this one find room
    // only once these clients are closed on both ends (one descriptor here, two in the front).
    const int open_with_clients = open_descriptors(0);
    const auto clients = std::count_if(tunnels.begin(), tunnels.end(), [](const auto& tunnel) {
        return tunnel->state() == QAbstractSocket::ConnectedState;
    });
    tunnels.clear();
    QTRY_VERIFY_WITH_TIMEOUT(open_descriptors(0) <= open_with_clients - 3 * static_cast<int>(clients), WAIT_MS);
}

void TestHttpFront::every_road_out_closes_the_port_and_its_connections_data()
{
    QTest::addColumn<bool>("destroyed");
    QTest::newRow("disconnect") << false;
    QTest::newRow("the manager's destructor") << true;
}

void TestHttpFront::every_road_out_closes_the_port_and_its_connections()
{
    QFETCH(bool, destroyed);
    if (!manager->http_front_listening())
        QVERIFY(manager->connect());
    QTcpSocket tunnel;
    tunnel.connectToHost(QHostAddress(QHostAddress::LocalHost), FRONT_PORT);
    tunnel.write(connect_request("127.0.0.1", echo.port()) + "ping");
    QCOMPARE(read_bytes(tunnel, ESTABLISHED.size() + 4), ESTABLISHED + "ping");

    StdoutCapture log;
    if (destroyed)
        manager.reset();
    else
        QVERIFY(manager->disconnect());
    QVERIFY(port_free(FRONT_PORT));
    QTRY_COMPARE_WITH_TIMEOUT(tunnel.state(), QAbstractSocket::UnconnectedState, WAIT_MS);
    // After the proxy switch-off, before ss-local stops.
    const QStringList lines = log.lines();
    const int switched_off = lines.indexOf(QStringLiteral("[DEBUG] System proxy disabled"));
    const int stopped = lines.indexOf(QStringLiteral("[DEBUG] HTTP proxy front stopped"));
    const int terminating = lines.indexOf(QRegularExpression(QStringLiteral("\\[DEBUG\\] Terminating ss-local .*")));
    QVERIFY2(switched_off >= 0 && stopped == switched_off + 1 && terminating == stopped + 1,
             qPrintable(lines.join('\n')));
    if (destroyed)
        manager = std::make_unique<VPNManager>();
    else
        QVERIFY(!manager->http_front_listening());
}

void TestHttpFront::port_1081_taken_is_a_warning_only()
{
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress(QHostAddress::LocalHost), FRONT_PORT));
    {
        StdoutCapture log;
        QVERIFY(manager->connect());
        const QStringList warnings =
            log.lines().filter(QRegularExpression("^\\[WARNING\\] HTTP proxy front not started"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(!manager->http_front_listening());
        QVERIFY(manager->is_connected());
        QCOMPARE(fetch_through_tunnel(url("127.0.0.1", "/page.txt")), PAGE);
        QVERIFY(manager->disconnect());
        QVERIFY(!log.text().contains("HTTP proxy front stopped"));
    }
    squatter.close();
    // The next connect has the port again.
    QVERIFY(manager->connect());
    QVERIFY(manager->http_front_listening());
    QCOMPARE(curl_through_front({url("127.0.0.1", "/page.txt")}).output, PAGE);
    QVERIFY(manager->disconnect());
}

QTEST_GUILESS_MAIN(TestHttpFront)
#include "test_http_front.moc"
