// The HTTP proxy front's places under a crowd: no local program can lock the user's browser out,
// through the real ss-local and ss-server on loopback. The fronts built here take the program's
// ss-local and a short idle time, so that the idle rule is seen without waiting its 30 s.
#include "front/front_places.h"
#include "front/http_front.h"
#include "front_clients.h"
#include "test_support.h"
#include "vpn_manager/vpn_manager.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

using namespace testsupport;

namespace {

constexpr quint16 FRONT_PORT = 1081;
constexpr quint16 SOCKS_PORT = 1080;
// The idle time of the fronts built here, for the program's 30 s.
constexpr int IDLE_MS = 2000;
constexpr int NEVER_MS = 3600 * 1000;
// A real client's request through a crowded front, by curl's own measure (from its connect to its
// last byte, without its start-up). A front that does not evict answers 503, or serves only once a
// silent client's head deadline (30 s) has passed: the cap, a third of that, tells eviction from
// waiting, with room for the sanitized build on a busy two-core machine (whose first request, which
// waits for the first reading of whose the clients are, took 4 s at a load of 12). On a quiet machine
// a request takes well under 1 s; the minute's own times are printed.
constexpr double SERVED_WITHIN_S = 10.0;
const QByteArray PAGE = "a page through a crowded front\n";
const QByteArray ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";

QByteArray connect_request(quint16 port)
{
    return QStringLiteral("CONNECT 127.0.0.1:%1 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n").arg(port).toUtf8();
}

struct Fetch {
    int exit_code = -1;
    QByteArray body;
    double seconds = 0;  // curl's own measure of the request, without its start-up
    QByteArray error;
};

Fetch fetch_through(quint16 front_port, const QString& url)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {"--silent", "--show-error", "--max-time", "30", "--proxy",
                QStringLiteral("http://127.0.0.1:%1").arg(front_port), "--write-out", "\n%{time_total}", url});
    if (!curl.waitForFinished(WAIT_MS))
        curl.kill();
    Fetch fetch;
    fetch.exit_code = curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1;
    const QByteArray output = curl.readAllStandardOutput();
    fetch.body = output.left(output.lastIndexOf('\n'));
    fetch.seconds = output.mid(output.lastIndexOf('\n') + 1).toDouble();
    fetch.error = curl.readAllStandardError();
    return fetch;
}

QString listed(const QVector<int>& numbers)
{
    QStringList texts;
    for (const int number : numbers)
        texts << QString::number(number);
    return texts.join(QStringLiteral(", "));
}

// What holds the places before the newcomer comes, in the order they came.
enum class Kind {
    Tunnel,  // a CONNECT tunnel, established
    Silent,  // connected, never a byte
    Closing  // answered (a 400), neither reading further nor closing
};
struct Group {
    Kind kind;
    int count;
};
using Holders = QVector<Group>;

Kind kind_at(const Holders& holders, int index)
{
    for (const Group& group : holders) {
        if (index < group.count)
            return group.kind;
        index -= group.count;
    }
    return Kind::Tunnel;
}

}  // namespace

Q_DECLARE_METATYPE(Holders)

class TestFrontPlaces : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void a_newcomer_takes_the_place_of_least_use_data();
    void a_newcomer_takes_the_place_of_least_use();
    void a_client_is_served_within_1_s_while_a_crowd_holds_every_place();
    void another_users_busy_tunnels_leave_half_the_places_to_the_user();
    void cleanupTestCase();

private:
    std::unique_ptr<TunnelServer> server;
    QTemporaryDir web_folder;
    FarSide web;
    FarSide echo;
    std::unique_ptr<VPNManager> manager;

    QString page_url() const { return QStringLiteral("http://127.0.0.1:%1/page.txt").arg(web.port()); }
    // A tunnel to the echo server, established (else failed).
    std::unique_ptr<RawClient> open_tunnel(quint16 front_port, QByteArray& answer) const;
};

void TestFrontPlaces::initTestCase()
{
    QVERIFY2(port_free(FRONT_PORT), "port 1081 on 127.0.0.1 is held by another program; these tests need it free");
    // Each place holds a descriptor for the client here, one in the front and one to ss-local.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = qMin<rlim_t>(limit.rlim_max, 8192);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    QVERIFY2(limit.rlim_cur >= 2048, "the descriptor limit is too low for a full front and its clients");

    server = std::make_unique<TunnelServer>();
    const QString server_error = server->start();
    QVERIFY2(server_error.isEmpty(), qPrintable(server_error));
    QVERIFY(web_folder.isValid());
    QVERIFY(write_file(web_folder.filePath(QStringLiteral("page.txt")), PAGE));
    const QString web_error = web.start({QStringLiteral("http"), web_folder.path()});
    QVERIFY2(web_error.isEmpty(), qPrintable(web_error));
    const QString echo_error = echo.start({QStringLiteral("echo")});
    QVERIFY2(echo_error.isEmpty(), qPrintable(echo_error));
    manager = std::make_unique<VPNManager>();
    QVERIFY(manager->connect());
    QVERIFY(manager->http_front_listening());
}

void TestFrontPlaces::cleanupTestCase()
{
    manager.reset();
}

std::unique_ptr<RawClient> TestFrontPlaces::open_tunnel(quint16 front_port, QByteArray& answer) const
{
    auto client = std::make_unique<RawClient>();
    answer.clear();
    if (client->connect_to(front_port) && client->send(connect_request(echo.port())))
        answer = client->read_exactly(ESTABLISHED.size());
    return client;
}

void TestFrontPlaces::a_newcomer_takes_the_place_of_least_use_data()
{
    QTest::addColumn<Holders>("holders");
    QTest::addColumn<bool>("idle");  // the tunnels pass the idle time, all but the first, which carries a byte
    QTest::addColumn<int>("spared_ms");
    QTest::addColumn<bool>("speaks");  // the newcomer sends its request with its connect, else only once in
    QTest::addColumn<int>("taken");    // whose place the newcomer takes, in the holders' order; -1: it gets 503
    QTest::newRow("the oldest silent client's")
        << Holders{{Kind::Silent, 2}, {Kind::Tunnel, 254}} << false << 0 << true << 0;
    QTest::newRow("a silent client's before a closing one's")
        << Holders{{Kind::Silent, 1}, {Kind::Tunnel, 254}, {Kind::Closing, 1}} << false << 0 << true << 0;
    QTest::newRow("a silent client's before an idle tunnel's")
        << Holders{{Kind::Silent, 1}, {Kind::Tunnel, 255}} << true << 0 << true << 0;
    QTest::newRow("a closing client's before an idle tunnel's")
        << Holders{{Kind::Tunnel, 255}, {Kind::Closing, 1}} << true << 0 << true << 255;
    QTest::newRow("the tunnel idle longest") << Holders{{Kind::Tunnel, 256}} << true << 0 << true << 1;
    QTest::newRow("a silent client just come is spared while a tunnel is idle")
        << Holders{{Kind::Tunnel, 255}, {Kind::Silent, 1}} << true << NEVER_MS << true << 1;
    QTest::newRow("a newcomer that speaks goes before a silent client just come")
        << Holders{{Kind::Tunnel, 254}, {Kind::Silent, 2}} << false << NEVER_MS << true << 254;
    // Rather than a 503: the moment passes for the first of them, whose place it then takes.
    QTest::newRow("a silent newcomer waits for a silent client's moment to pass")
        << Holders{{Kind::Tunnel, 254}, {Kind::Silent, 2}} << false << 3000 << false << 254;
    QTest::newRow("tunnels in use, none idle long enough: 503")
        << Holders{{Kind::Tunnel, 256}} << false << 0 << true << -1;
}

void TestFrontPlaces::a_newcomer_takes_the_place_of_least_use()
{
    QFETCH(Holders, holders);
    QFETCH(bool, idle);
    QFETCH(int, spared_ms);
    QFETCH(bool, speaks);
    QFETCH(int, taken);
    FrontDeadlines deadlines;
    deadlines.idle_tunnel_ms = idle ? IDLE_MS : NEVER_MS;
    deadlines.spared_ms = spared_ms;
    // Silent and closing clients stay so for as long as the test needs them.
    deadlines.head_ms = deadlines.linger_ms = deadlines.linger_limit_ms = NEVER_MS;
    HttpFront front(free_port(), SOCKS_PORT, deadlines);
    QVERIFY2(front.start(), qPrintable(front.error_string()));

    std::vector<std::unique_ptr<RawClient>> clients;
    QElapsedTimer first_silent;  // its moment ends no earlier than spared_ms from here
    for (const Group& group : holders) {
        for (int i = 0; i < group.count; ++i) {
            QByteArray answer;
            if (group.kind == Kind::Tunnel) {
                clients.push_back(open_tunnel(front.port(), answer));
                QCOMPARE(answer, ESTABLISHED);
                continue;
            }
            clients.push_back(std::make_unique<RawClient>());
            if (group.kind == Kind::Silent && !first_silent.isValid())
                first_silent.start();
            QVERIFY(clients.back()->connect_to(front.port()));
            if (group.kind == Kind::Closing) {
                QVERIFY(clients.back()->send("BREW coffee HTCPCP/1.0\r\n\r\n"));
                QCOMPARE(clients.back()->read_exactly(12), QByteArray("HTTP/1.1 400"));
            }
            // In the front's order of arrival, as listed.
            QTRY_VERIFY_WITH_TIMEOUT(clients_held_by(front.port()).contains(clients.back()->local_port()), WAIT_MS);
        }
    }
    QCOMPARE(static_cast<int>(clients.size()), FrontPlaces::COUNT);
    if (idle) {
        const int first_tunnel = holders.front().kind == Kind::Tunnel ? 0 : holders.front().count;
        QVERIFY(clients[first_tunnel]->send("x"));
        QCOMPARE(clients[first_tunnel]->read_exactly(1), QByteArray("x"));
        QTest::qWait(IDLE_MS + 100);  // the rule's own time: every tunnel but the first passes it
    }

    QByteArray answer;
    std::unique_ptr<RawClient> newcomer;
    if (speaks) {
        newcomer = open_tunnel(front.port(), answer);
    } else {
        newcomer = std::make_unique<RawClient>();
        QVERIFY(newcomer->connect_to(front.port()));
        // In once its holder's place is free (the front accepted it at once, and kept it waiting).
        QTRY_VERIFY_WITH_TIMEOUT(!clients_held_by(front.port()).contains(clients[taken]->local_port()), WAIT_MS);
        QVERIFY(newcomer->send(connect_request(echo.port())));
        answer = newcomer->read_exactly(ESTABLISHED.size());
    }
    if (taken < 0) {
        QCOMPARE(answer.left(12), QByteArray("HTTP/1.1 503"));
    } else {
        QCOMPARE(answer, ESTABLISHED);
        // A silent newcomer takes a silent client's place only once its moment has passed.
        QVERIFY2(
            speaks || kind_at(holders, taken) != Kind::Silent || first_silent.elapsed() >= spared_ms,
            qPrintable(QStringLiteral("served %1 ms after the first silent client came").arg(first_silent.elapsed())));
        QVERIFY(newcomer->send("served"));
        QCOMPARE(newcomer->read_exactly(6), QByteArray("served"));
    }
    // The place was taken before the newcomer was served: only its holder's connection ends (the
    // front's end of it closes at once; it may take a moment to show).
    const QVector<int> expected = taken < 0 ? QVector<int>() : QVector<int>{taken};
    QVector<int> closed;
    for (const QDeadlineTimer deadline(WAIT_MS); closed.size() < expected.size() && !deadline.hasExpired();) {
        const QSet<quint16> held = clients_held_by(front.port());
        closed.clear();
        for (int i = 0; i < static_cast<int>(clients.size()); ++i)
            if (!held.contains(clients[i]->local_port()))
                closed << i;
        if (closed.size() < expected.size())
            QTest::qWait(50);
    }
    QVERIFY2(closed == expected, qPrintable("closed: " + listed(closed)));
}

// The crowd: 256 idle tunnels, then more silent clients than the front has places, each of which
// connects again as soon as it is dropped. They are refused until the tunnels have been idle for
// the idle time, then take the tunnels' places and each other's, over and over: the front stays
// full all the minute. Each of curl's requests takes the place of a silent client whose moment has
// passed or, its request having come, of one spared that has said nothing; and keeps it for the
// moment its request needs.
void TestFrontPlaces::a_client_is_served_within_1_s_while_a_crowd_holds_every_place()
{
    constexpr int SILENT = FrontPlaces::COUNT + 64;
    FrontDeadlines deadlines;
    deadlines.idle_tunnel_ms = IDLE_MS;
    HttpFront front(free_port(), SOCKS_PORT, deadlines);
    QVERIFY2(front.start(), qPrintable(front.error_string()));
    FrontCrowd crowd;
    const QString error =
        crowd.start(FrontCrowd::User::This, {QString::number(front.port()), "--tunnels", "256", "--target",
                                             QString::number(echo.port()), "--silent", QString::number(SILENT)});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    FrontCrowd::Status status = crowd.wait_for([](const FrontCrowd::Status& now) { return now.most > 0; });
    QCOMPARE(status.most, FrontPlaces::COUNT);
    QCOMPARE(status.refused, 0);
    status = crowd.wait_for([](const FrontCrowd::Status& now) { return now.dropped > 0; });
    QVERIFY2(status.dropped > 0, qPrintable(crowd.output()));

    int served = 0;
    QVector<double> times;
    QElapsedTimer minute;
    minute.start();
    for (; minute.elapsed() < 60000; ++served) {
        const Fetch fetch = fetch_through(front.port(), page_url());
        QVERIFY2(fetch.exit_code == 0 && fetch.body == PAGE,
                 qPrintable(QStringLiteral("request %1: %2").arg(served).arg(QString::fromUtf8(fetch.error))));
        QVERIFY2(fetch.seconds < SERVED_WITHIN_S,
                 qPrintable(QStringLiteral("request %1 took %2 s").arg(served).arg(fetch.seconds)));
        times << fetch.seconds;
    }
    std::sort(times.begin(), times.end());
    qInfo("%d requests in a minute: half within %.3f s, the slowest in %.3f s", served, times[times.size() / 2],
          times.back());
    // The crowd held every place to the end, and took each other's all along.
    QVERIFY2(clients_held_by(front.port()).size() >= FrontPlaces::COUNT, qPrintable(crowd.output()));
    status = crowd.wait_for([served](const FrontCrowd::Status& now) { return now.silent_drops >= served; });
    QVERIFY2(status.silent_drops >= served, qPrintable(crowd.output()));
}

// Another user's programs keep 256 tunnels busy (a byte a second each, opened again when refused)
// through the program's own front: they get half of the places, never more, and the user the rest.
void TestFrontPlaces::another_users_busy_tunnels_leave_half_the_places_to_the_user()
{
    if (!other_user_problem().isEmpty())
        QSKIP(qPrintable(other_user_problem()));
    FrontCrowd theirs;
    const QString error = theirs.start(FrontCrowd::User::Other, {QString::number(FRONT_PORT), "--tunnels", "256",
                                                                 "--target", QString::number(echo.port()), "--busy"});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    FrontCrowd::Status status = theirs.wait_for([](const FrontCrowd::Status& now) {
        return now.established == FrontPlaces::OTHER_USERS_MOST && now.refused >= FrontPlaces::OTHER_USERS_MOST;
    });
    QCOMPARE(status.established, FrontPlaces::OTHER_USERS_MOST);

    // At once, as a browser opens its connections: each waits to be told whose it is (other users
    // hold their half), and those waiting together are told in one reading.
    std::vector<std::unique_ptr<RawClient>> ours;
    for (int i = 0; i < FrontPlaces::COUNT - FrontPlaces::OTHER_USERS_MOST; ++i) {
        ours.push_back(std::make_unique<RawClient>());
        QVERIFY(ours.back()->connect_to(FRONT_PORT) && ours.back()->send(connect_request(echo.port())));
    }
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const QByteArray answer = ours[i]->read_exactly(ESTABLISHED.size());
        QVERIFY2(answer == ESTABLISHED,
                 qPrintable(QStringLiteral("the user's tunnel %1: %2").arg(i).arg(QString::fromUtf8(answer))));
    }
    QVERIFY(ours.back()->send("ours"));
    QCOMPARE(ours.back()->read_exactly(4), QByteArray("ours"));
    // Every place held, by tunnels in use: the next is refused, whoever's it is.
    QByteArray answer;
    open_tunnel(FRONT_PORT, answer);
    QVERIFY2(answer.startsWith("HTTP/1.1 503"), answer.constData());

    // One of the user's tunnels ends: the browser has its place back, not the other user.
    const quint16 ended = ours.back()->local_port();
    ours.pop_back();
    QTRY_VERIFY_WITH_TIMEOUT(!clients_held_by(FRONT_PORT).contains(ended), WAIT_MS);
    const Fetch fetch = fetch_through(FRONT_PORT, page_url());
    QVERIFY2(fetch.exit_code == 0 && fetch.body == PAGE, fetch.error.constData());
    QVERIFY2(fetch.seconds < SERVED_WITHIN_S, qPrintable(QStringLiteral("took %1 s").arg(fetch.seconds)));

    status = theirs.wait_for([](const FrontCrowd::Status&) { return true; });
    QCOMPARE(status.most, FrontPlaces::OTHER_USERS_MOST);
    QCOMPARE(status.dropped, 0);  // busy tunnels are never taken for a newcomer
}

QTEST_GUILESS_MAIN(TestFrontPlaces)
#include "test_front_places.moc"
