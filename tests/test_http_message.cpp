/*
 * Feeds literal HTTP heads to the http_message functions and checks what a forwarding proxy needs
 * from them: where a head ends, where a request goes, what is sent on and which input is refused.
 * Qt Test runs each method that has a partner ending in _data once per row of the table that
 * partner fills, so every addColumn must agree in name and type with a QFETCH. The rows of
 * accepted input spell out the whole forwarded head, so a change in header order, spacing or line
 * endings fails them. The class keeps no state, so no test depends on another.
 */
#include "front/http_message.h"

#include <QtTest>

using http_message::Target;

// Lets QTest::addColumn and QFETCH carry the enum in a QVariant. It has to stand at global scope,
// ahead of the first use as a column type.
Q_DECLARE_METATYPE(Target::Kind)

class TestHttpMessage : public QObject {
    Q_OBJECT

private slots:
    void head_end_data();
    void head_end();
    void requests_data();
    void requests();
    void hop_by_hop_fields_stay_behind();
    void bad_requests_data();
    void bad_requests();
    void responses_data();
    void responses();
    void bad_responses_data();
    void bad_responses();
    void answers_are_whole_and_closing();
};

void TestHttpMessage::head_end_data()
{
    QTest::addColumn<QByteArray>("data");
    // The offset just past the blank line, which is also where the body starts, or -1 while no
    // complete head is there. For the first row that is 14 + 2 for the request line, 4 + 2 for the
    // field and 2 for the blank line: 24.
    QTest::addColumn<int>("end");
    QTest::newRow("CR LF") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n\r\nbody") << 24;
    QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.1\nA: b\n\nbody") << 21;
    // Each line may choose its own ending: 14 + 2, then 4 + 1, then 2 for the blank line make 23.
    QTest::newRow("mixed endings") << QByteArray("GET / HTTP/1.1\r\nA: b\n\r\n") << 23;
    // The last CR LF only ends the field line. Without a blank line after it the caller has to
    // read on.
    QTest::newRow("not yet whole") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n") << -1;
    // Leading empty lines do not end the head, but they count in the offset: 3 + 14 + 2 + 2 = 21.
    QTest::newRow("empty lines before the request line") << QByteArray("\r\n\nGET / HTTP/1.1\r\n\r\n") << 21;
    // A blank line ends a head only once a request line has come, so this is still waiting and not
    // an empty head.
    QTest::newRow("empty lines only") << QByteArray("\r\n\r\n\n") << -1;
    QTest::newRow("nothing") << QByteArray() << -1;
}

void TestHttpMessage::head_end()
{
    QFETCH(QByteArray, data);
    QFETCH(int, end);
    // Pointer and size go in separately, so the answer must rest on the size given and not on a
    // terminating NUL.
    QCOMPARE(http_message::head_end(data.constData(), data.size()), end);
}

void TestHttpMessage::requests_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("tunnel");
    QTest::addColumn<Target::Kind>("kind");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("port");
    // The exact bytes for the origin server; empty for CONNECT, where nothing of the head is
    // passed on.
    QTest::addColumn<QByteArray>("forward_head");

    const auto name = Target::Kind::Name;
    // The URI decides the destination and the client's own Host field is dropped, so the two
    // cannot disagree. The new Host comes first and carries the port because 8080 is not the
    // default; Connection: close goes last.
    QTest::newRow("absolute URI: port, path and query, Host replaced")
        << QByteArray("GET http://example.org:8080/a/b?c=d HTTP/1.1\r\nHost: elsewhere\r\nAccept: */*\r\n\r\n") << false
        << name << QByteArray("example.org") << 8080
        << QByteArray("GET /a/b?c=d HTTP/1.1\r\nHost: example.org:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    QTest::newRow("absolute URI without a path")
        << QByteArray("HEAD http://example.org HTTP/1.1\r\n\r\n") << false << name << QByteArray("example.org") << 80
        << QByteArray("HEAD / HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\n\r\n");
    // The path may be missing while a query is there. The slash has to be put in before the
    // question mark, since a request target in origin form starts with one.
    QTest::newRow("query without a path")
        << QByteArray("GET http://example.org?x=1 HTTP/1.1\r\n\r\n") << false << name << QByteArray("example.org") << 80
        << QByteArray("GET /?x=1 HTTP/1.1\r\nHost: example.org\r\nConnection: close\r\n\r\n");
    // The scheme is matched without regard to case, but the host keeps the spelling it came with.
    // A colon with nothing after it means port 80, which then stays out of the Host field.
    QTest::newRow("empty port is the default, scheme in capitals, HTTP/1.0 kept")
        << QByteArray("GET HTTP://Example.org:/ HTTP/1.0\r\n\r\n") << false << name << QByteArray("Example.org") << 80
        << QByteArray("GET / HTTP/1.0\r\nHost: Example.org\r\nConnection: close\r\n\r\n");
    // Whatever endings come in, CR LF goes out. Content-Length must survive, because the body
    // follows separately and the server needs it to find the end.
    QTest::newRow("bare LF endings and a body's framing")
        << QByteArray("POST http://example.org/f HTTP/1.1\nContent-Length: 3\nContent-Type: text/plain\n\n") << false
        << name << QByteArray("example.org") << 80
        << QByteArray("POST /f HTTP/1.1\r\nHost: example.org\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n"
                      "Connection: close\r\n\r\n");
    // The body is not decoded on the way, so the field describing its encoding has to stay word
    // for word.
    QTest::newRow("chunked body passes as it is")
        << QByteArray("PUT http://example.org/f HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n") << false << name
        << QByteArray("example.org") << 80
        << QByteArray(
               "PUT /f HTTP/1.1\r\nHost: example.org\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n");
    QTest::newRow("IPv4 address") << QByteArray("GET http://192.0.2.7:81/ HTTP/1.1\r\n\r\n") << false
                                  << Target::Kind::Ipv4 << QByteArray("192.0.2.7") << 81
                                  << QByteArray("GET / HTTP/1.1\r\nHost: 192.0.2.7:81\r\nConnection: close\r\n\r\n");
    // The leading zero in 07 rules out a strict dotted address, so the text is kept as a name for
    // a resolver to judge and is not silently read as 192.0.2.7.
    QTest::newRow("not quite an IPv4 address is a name")
        << QByteArray("GET http://192.0.2.07/ HTTP/1.1\r\n\r\n") << false << name << QByteArray("192.0.2.07") << 80
        << QByteArray("GET / HTTP/1.1\r\nHost: 192.0.2.07\r\nConnection: close\r\n\r\n");
    // The brackets belong to the URI syntax only: target.host is bare, while the Host field needs
    // them again to tell the port's colon from those of the address.
    QTest::newRow("IPv6 address") << QByteArray("GET http://[2001:db8::1]:8080/x HTTP/1.1\r\n\r\n") << false
                                  << Target::Kind::Ipv6 << QByteArray("2001:db8::1") << 8080
                                  << QByteArray(
                                         "GET /x HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\nConnection: close\r\n\r\n");
    // CONNECT takes host:port with no scheme or path, and its Host field plays no part in the
    // result.
    QTest::newRow("CONNECT to a name") << QByteArray(
                                              "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n")
                                       << true << name << QByteArray("example.org") << 443 << QByteArray();
    QTest::newRow("CONNECT to an IPv6 address") << QByteArray("CONNECT [::1]:22 HTTP/1.1\r\n\r\n") << true
                                                << Target::Kind::Ipv6 << QByteArray("::1") << 22 << QByteArray();
    // The same leniency as in head_end: a head that it reports with empty lines in front must also
    // be readable here.
    QTest::newRow("empty lines before the request line")
        << QByteArray("\r\n\r\nCONNECT example.org:443 HTTP/1.1\r\n\r\n") << true << name << QByteArray("example.org")
        << 443 << QByteArray();
}

void TestHttpMessage::requests()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, tunnel);
    QFETCH(Target::Kind, kind);
    QFETCH(QByteArray, host);
    QFETCH(int, port);
    QFETCH(QByteArray, forward_head);
    const http_message::RequestReading reading = http_message::read_request(head);
    // Stops the test when there is no request, so the dereferences below are reached only with one
    // present; the parser's own message becomes the failure text.
    QVERIFY2(reading.request, qPrintable(reading.error));
    QCOMPARE(reading.request->tunnel, tunnel);
    QCOMPARE(reading.request->target.kind, kind);
    QCOMPARE(reading.request->target.host, host);
    // Cast so that both sides of QCOMPARE have the type of the int column.
    QCOMPARE(int(reading.request->target.port), port);
    QCOMPARE(reading.request->forward_head, forward_head);
}

void TestHttpMessage::hop_by_hop_fields_stay_behind()
{
    // X-Trace goes only because Connection names it; Keep-Alive, Proxy-Connection, TE, Upgrade and
    // Proxy-Authorization go although it does not. Trailer and Cookie are meant for the far end
    // and keep their order.
    const QByteArray head = "GET http://example.org/ HTTP/1.1\r\n"
                            "Connection: keep-alive, X-Trace, Content-Length\r\n"
                            "X-Trace: 1\r\n"
                            "Keep-Alive: timeout=5\r\n"
                            "Proxy-Connection: keep-alive\r\n"
                            "TE: trailers\r\n"
                            "Upgrade: websocket\r\n"
                            "Proxy-Authorization: Basic dXNlcjpwdw==\r\n"
                            "Content-Length: 0\r\n"
                            "Trailer: X-Sum\r\n"
                            "Cookie: a=b\r\n"
                            "\r\n";
    const http_message::RequestReading reading = http_message::read_request(head);
    QVERIFY2(reading.request, qPrintable(reading.error));
    // Framing is never taken away (the body passes unchanged), even when Connection names it.
    QCOMPARE(reading.request->forward_head, QByteArray("GET / HTTP/1.1\r\nHost: example.org\r\nContent-Length: 0\r\n"
                                                       "Trailer: X-Sum\r\nCookie: a=b\r\nConnection: close\r\n\r\n"));
}

void TestHttpMessage::bad_requests_data()
{
    QTest::addColumn<QByteArray>("head");
    // A part of the expected message, not all of it. It ties each row to the check that should
    // refuse it, so a row cannot pass because some other rule happened to fail first.
    QTest::addColumn<QString>("reason");
    QTest::newRow("not a request line") << QByteArray("hello\r\n\r\n") << "malformed request line";
    QTest::newRow("two spaces") << QByteArray("GET  http://example.org/ HTTP/1.1\r\n\r\n") << "malformed request line";
    QTest::newRow("no version") << QByteArray("GET http://example.org/\r\n\r\n") << "malformed request line";
    QTest::newRow("HTTP/2") << QByteArray("GET http://example.org/ HTTP/2.0\r\n\r\n") << "malformed request line";
    QTest::newRow("method not a token") << QByteArray("G(T http://example.org/ HTTP/1.1\r\n\r\n")
                                        << "malformed request line";
    // A request meant for a web server itself. The Host field is not used as a fallback for the
    // missing destination.
    QTest::newRow("origin form") << QByteArray("GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n")
                                 << "GET needs an absolute http:// URL";
    QTest::newRow("asterisk form") << QByteArray("OPTIONS * HTTP/1.1\r\n\r\n")
                                   << "OPTIONS needs an absolute http:// URL";
    QTest::newRow("https URL") << QByteArray("GET https://example.org/ HTTP/1.1\r\n\r\n")
                               << "https goes through CONNECT";
    QTest::newRow("user information") << QByteArray("GET http://user:pw@example.org/ HTTP/1.1\r\n\r\n")
                                      << "user information";
    QTest::newRow("fragment") << QByteArray("GET http://example.org/#top HTTP/1.1\r\n\r\n") << "fragment";
    QTest::newRow("no host") << QByteArray("GET http:///x HTTP/1.1\r\n\r\n") << "invalid host name";
    QTest::newRow("host with a space") << QByteArray("GET http://exa%20mple.org\x01/ HTTP/1.1\r\n\r\n")
                                       << "invalid host name";
    // 256 bytes, one more than the longest name allowed.
    QTest::newRow("name over 255 bytes") << "GET http://" + QByteArray(256, 'a') + "/ HTTP/1.1\r\n\r\n"
                                         << "invalid host name";
    QTest::newRow("port 0") << QByteArray("GET http://example.org:0/ HTTP/1.1\r\n\r\n") << "invalid port";
    // 65536 is the first number that does not fit in 16 bits; cut down to them it would turn into
    // 0.
    QTest::newRow("port over 65535") << QByteArray("GET http://example.org:65536/ HTTP/1.1\r\n\r\n") << "invalid port";
    // Common number parsers take +443 as 443, so digits have to be checked for separately.
    QTest::newRow("port with a sign") << QByteArray("CONNECT example.org:+443 HTTP/1.1\r\n\r\n") << "invalid port";
    QTest::newRow("bad IPv6") << QByteArray("GET http://[::g]/ HTTP/1.1\r\n\r\n") << "invalid IPv6 address";
    QTest::newRow("unclosed IPv6") << QByteArray("CONNECT [::1:443 HTTP/1.1\r\n\r\n") << "unclosed IPv6";
    QTest::newRow("CONNECT without a port") << QByteArray("CONNECT example.org HTTP/1.1\r\n\r\n") << "host:port";
    QTest::newRow("CONNECT with a URL") << QByteArray("CONNECT http://example.org:443/ HTTP/1.1\r\n\r\n")
                                        << "host:port";
    QTest::newRow("header without a colon")
        << QByteArray("GET http://example.org/ HTTP/1.1\r\nAccept\r\n\r\n") << "malformed header line";
    QTest::newRow("space before the colon")
        << QByteArray("GET http://example.org/ HTTP/1.1\r\nAccept : */*\r\n\r\n") << "malformed header line";
    QTest::newRow("folded header") << QByteArray("GET http://example.org/ HTTP/1.1\r\nA: b\r\n  c\r\n\r\n")
                                   << "obsolete line folding";
    QTest::newRow("control character") << QByteArray("GET http://example.org/ HTTP/1.1\r\nA: b\x01\r\n\r\n")
                                       << "control character";
    // The length is given because QByteArray would otherwise stop at the NUL, and the row would
    // hold no such byte to refuse.
    QTest::newRow("NUL in a value") << QByteArray("GET http://example.org/ HTTP/1.1\r\nA: b\0c\r\n\r\n", 43)
                                    << "control character";
    QTest::newRow("bare CR") << QByteArray("GET http://example.org/ HTTP/1.1\r\nA: b\rc\r\n\r\n")
                             << "bare carriage return";
    // Two fields that each claim to say where the body ends; the next hop might follow the other
    // one.
    QTest::newRow("Transfer-Encoding and Content-Length")
        << QByteArray("POST http://example.org/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n")
        << "both Transfer-Encoding and Content-Length";
    // Only a final chunked coding marks the end of a request body, so with gzip last the length
    // cannot be known.
    QTest::newRow("chunked not last")
        << QByteArray("POST http://example.org/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n")
        << "does not end in chunked";
    QTest::newRow("Transfer-Encoding in HTTP/1.0")
        << QByteArray("POST http://example.org/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n") << "HTTP/1.0";
    // 3 and 4 cannot both be right, and picking either could leave a byte of the body to be read
    // as the next message.
    QTest::newRow("conflicting Content-Length")
        << QByteArray("POST http://example.org/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n")
        << "conflicting Content-Length";
    QTest::newRow("Content-Length not a number")
        << QByteArray("POST http://example.org/ HTTP/1.1\r\nContent-Length: -3\r\n\r\n") << "invalid Content-Length";
}

void TestHttpMessage::bad_requests()
{
    QFETCH(QByteArray, head);
    QFETCH(QString, reason);
    const http_message::RequestReading reading = http_message::read_request(head);
    // A refusal leaves request empty, so callers can test that alone before they look at error.
    QVERIFY(!reading.request);
    QVERIFY2(reading.error.contains(reason), qPrintable(reading.error));
}

void TestHttpMessage::responses_data()
{
    QTest::addColumn<QByteArray>("head");
    // True for a 1xx head, after which the real response is still to come on the same connection.
    QTest::addColumn<bool>("interim");
    QTest::addColumn<QByteArray>("forward_head");
    QTest::newRow("final, hop-by-hop fields removed")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
                      "Content-Length: 5\r\n\r\n")
        << false << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
    QTest::newRow("chunked passes as it is")
        << QByteArray("HTTP/1.1 404 Not Found\nTransfer-Encoding: chunked\n\n") << false
        << QByteArray("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    // The status line passes as it came: neither a reason phrase nor a trailing space is added.
    QTest::newRow("no reason phrase") << QByteArray("HTTP/1.0 204\r\n\r\n") << false
                                      << QByteArray("HTTP/1.0 204\r\nConnection: close\r\n\r\n");
    // No Connection: close here, unlike in the other rows, because the final response has yet to
    // follow.
    QTest::newRow("interim") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << true
                             << QByteArray("HTTP/1.1 100 Continue\r\n\r\n");
}

void TestHttpMessage::responses()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, interim);
    QFETCH(QByteArray, forward_head);
    const http_message::ResponseReading reading = http_message::read_response(head);
    QVERIFY2(reading.valid, qPrintable(reading.error));
    QCOMPARE(reading.interim, interim);
    QCOMPARE(reading.forward_head, forward_head);
}

void TestHttpMessage::bad_responses_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n\r\n");
    QTest::newRow("HTTP/2") << QByteArray("HTTP/2 200\r\n\r\n");
    QTest::newRow("status not three digits") << QByteArray("HTTP/1.1 20 OK\r\n\r\n");
    // Upgrade is taken out of requests before they are sent on, so a server has nothing to agree
    // to with a 101.
    QTest::newRow("protocol switch nobody asked for") << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    QTest::newRow("folded header") << QByteArray("HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n");
}

void TestHttpMessage::bad_responses()
{
    QFETCH(QByteArray, head);
    const http_message::ResponseReading reading = http_message::read_response(head);
    QVERIFY(!reading.valid);
    // Only the presence of a message is checked, so the wording for bad responses can change
    // freely.
    QVERIFY(!reading.error.isEmpty());
}

void TestHttpMessage::answers_are_whole_and_closing()
{
    const QByteArray answer = http_message::answer(503, QStringLiteral("full – try again"));
    // The dash takes three bytes in UTF-8, so the body is 19 bytes for 17 characters.
    // Content-Length has to count the bytes after encoding, including the newline that answer
    // adds.
    const QByteArray body = "full – try again\n";
    QCOMPARE(answer, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Needs only a QCoreApplication, so it runs without a display. The moc file is included below
// because the Q_OBJECT class lives in this source file.
QTEST_GUILESS_MAIN(TestHttpMessage)
#include "test_http_message.moc"
