// The ss:// links providers hand out: both forms read, everything else refused with a reason.
#include "config/ss_link.h"

#include <QtTest>

class TestSsLink : public QObject {
    Q_OBJECT

private slots:
    void links_data();
    void links();
    void plugins_data();
    void plugins();
};

void TestSsLink::links_data()
{
    // `host` empty: refused, and `problem` is a piece of the reason given.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("problem");

    const QString chacha = "chacha20-ietf-poly1305";
    QTest::newRow("SIP002, padded, with name")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ==@192.0.2.1:8388#My%20Server"
        << "192.0.2.1" << 8388 << chacha << "Secret99"
        << "";
    QTest::newRow("SIP002, no padding, host name")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@vpn.example.org:443"
        << "vpn.example.org" << 443 << chacha << "Secret99"
        << "";
    QTest::newRow("SIP002, base64url alphabet") << "ss://YWVzLTI1Ni1nY206fn5-Pz4-@192.0.2.1:17943/"
                                                << "192.0.2.1" << 17943 << "aes-256-gcm"
                                                << "~~~?>>"
                                                << "";
    QTest::newRow("SIP002, standard alphabet") << "ss://YWVzLTI1Ni1nY206fn5+Pz4+@192.0.2.1:17943"
                                               << "192.0.2.1" << 17943 << "aes-256-gcm"
                                               << "~~~?>>"
                                               << "";
    QTest::newRow("SIP002, percent-encoded credentials") << "ss://aes-128-gcm:pa%3Ass%40w%2Frd@192.0.2.1:8388"
                                                         << "192.0.2.1" << 8388 << "aes-128-gcm"
                                                         << "pa:ss@w/rd"
                                                         << "";
    QTest::newRow("SIP002, IPv6 in brackets")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@[2001:db8::1]:8388/?outline=1#x"
        << "2001:db8::1" << 8388 << chacha << "Secret99"
        << "";
    QTest::newRow("SIP002, query without plugin")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:8388/?outline=1"
        << "192.0.2.1" << 8388 << chacha << "Secret99"
        << "";
    QTest::newRow("SIP002, UTF-8 password") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpQw6Rzc3fDtnJk@192.0.2.1:8388"
                                            << "192.0.2.1" << 8388 << chacha << QString::fromUtf8("Pässwörd") << "";
    QTest::newRow("whole base64, with name")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OUAxOTIuMC4yLjE6ODM4OA==#Old"
        << "192.0.2.1" << 8388 << chacha << "Secret99"
        << "";
    QTest::newRow("whole base64, IPv6, no padding") << "ss://YWVzLTEyOC1nY206U2VjcmV0OTlAWzIwMDE6ZGI4OjoxXTo0NDM"
                                                    << "2001:db8::1" << 443 << "aes-128-gcm"
                                                    << "Secret99"
                                                    << "";
    QTest::newRow("surrounding spaces, upper-case scheme")
        << "  SS://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:8388\n"
        << "192.0.2.1" << 8388 << chacha << "Secret99"
        << "";

    QTest::newRow("not a link") << "https://example.org/"
                                << "" << 0 << ""
                                << ""
                                << "not an ss:// link";
    QTest::newRow("plain text") << "hello"
                                << "" << 0 << ""
                                << ""
                                << "not an ss:// link";
    QTest::newRow("nothing after the scheme") << "ss://#name"
                                              << "" << 0 << ""
                                              << ""
                                              << "empty";
    QTest::newRow("bad base64 before @") << "ss://Y2hh*Y2hh@192.0.2.1:8388"
                                         << "" << 0 << ""
                                         << ""
                                         << "not valid base64";
    QTest::newRow("bad whole base64") << "ss://!!!notbase64"
                                      << "" << 0 << ""
                                      << ""
                                      << "not valid base64";
    QTest::newRow("base64 that is not text") << "ss:////46YWJj@192.0.2.1:8388"
                                             << "" << 0 << ""
                                             << ""
                                             << "not valid base64";
    QTest::newRow("no colon in the credentials") << "ss://bm9jb2xvbg==@192.0.2.1:8388"
                                                 << "" << 0 << ""
                                                 << ""
                                                 << "no cipher";
    QTest::newRow("empty password") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTo=@192.0.2.1:8388"
                                    << "" << 0 << ""
                                    << ""
                                    << "no password";
    QTest::newRow("no port") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1"
                             << "" << 0 << ""
                             << ""
                             << "no server address and port";
    QTest::newRow("empty port") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:"
                                << "" << 0 << ""
                                << ""
                                << "no port";
    QTest::newRow("no host") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@:8388"
                             << "" << 0 << ""
                             << ""
                             << "no server address";
    QTest::newRow("port 0") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:0"
                            << "" << 0 << ""
                            << ""
                            << "not a number from 1 to 65535";
    QTest::newRow("port 65536") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:65536"
                                << "" << 0 << ""
                                << ""
                                << "not a number from 1 to 65535";
    QTest::newRow("port not a number") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:http"
                                       << "" << 0 << ""
                                       << ""
                                       << "not a number from 1 to 65535";
    QTest::newRow("IPv6 without brackets") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@2001:db8::1:8388"
                                           << "" << 0 << ""
                                           << ""
                                           << "brackets";
    QTest::newRow("host that is no name") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@bad_host!:8388"
                                          << "" << 0 << ""
                                          << ""
                                          << "not an IPv4 or IPv6 address or a host name";
    QTest::newRow("stream cipher") << "ss://cmM0LW1kNTpTZWNyZXQ5OQ==@192.0.2.1:8388"
                                   << "" << 0 << ""
                                   << ""
                                   << "\"rc4-md5\" is not one this system's tunnel program has";
    QTest::newRow("2022 cipher") << "ss://2022-blake3-aes-256-gcm:YWJjZGVmZ2hpamtsbW5vcA%3D%3D@192.0.2.1:8388"
                                 << "" << 0 << ""
                                 << ""
                                 << "\"2022-blake3-aes-256-gcm\" is not one";
}

void TestSsLink::plugins_data()
{
    // `plugin` empty: refused, and `problem` is a piece of the reason given.
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("problem");

    QTest::newRow("name and options") << "plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com"
                                      << "obfs-local"
                                      << "obfs=http;obfs-host=example.com"
                                      << "";
    QTest::newRow("name alone") << "plugin=v2ray-plugin"
                                << "v2ray-plugin"
                                << ""
                                << "";
    QTest::newRow("among other parameters") << "outline=1&plugin=v2ray-plugin%3Bpath%3D%2Fws%3Bhost%3Da.example&x=2"
                                            << "v2ray-plugin"
                                            << "path=/ws;host=a.example"
                                            << "";
    QTest::newRow("unencoded separators") << "plugin=v2ray-plugin;tls;host=a.example"
                                          << "v2ray-plugin"
                                          << "tls;host=a.example"
                                          << "";
    QTest::newRow("no name") << "plugin=%3Bobfs%3Dhttp"
                             << ""
                             << ""
                             << "plugin has no name";
    QTest::newRow("an absolute path") << "plugin=%2Ftmp%2Fx%3Bopts"
                                      << ""
                                      << ""
                                      << "is a path";
    QTest::newRow("a relative path") << "plugin=..%2F..%2Ftmp%2Fx"
                                     << ""
                                     << ""
                                     << "is a path";
}

void TestSsLink::plugins()
{
    QFETCH(QString, query);
    QFETCH(QString, plugin);
    QFETCH(QString, options);
    QFETCH(QString, problem);

    const config::LinkReading reading =
        config::read_ss_link("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:8388/?" + query + "#n");
#ifdef Q_OS_WIN
    // The tunnel program bundled there starts no plugins: every plugin link is refused, saying so.
    if (!plugin.isEmpty())
        problem = "cannot start plugins";
    plugin.clear();
#endif
    if (plugin.isEmpty()) {
        QVERIFY2(!reading.server, "a bad link was accepted");
        QVERIFY2(reading.problem.contains(problem, Qt::CaseInsensitive), qPrintable(reading.problem));
        return;
    }
    QVERIFY2(reading.server, qPrintable(reading.problem));
    QCOMPARE(reading.server->plugin, plugin);
    QCOMPARE(reading.server->plugin_opts, options);
    QCOMPARE(reading.server->password, QStringLiteral("Secret99"));
    QCOMPARE(reading.name, QStringLiteral("n"));
}

void TestSsLink::links()
{
    QFETCH(QString, link);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, method);
    QFETCH(QString, password);
    QFETCH(QString, problem);

    const config::LinkReading reading = config::read_ss_link(link);
    if (host.isEmpty()) {
        QVERIFY2(!reading.server, "a bad link was accepted");
        QVERIFY2(reading.problem.contains(problem, Qt::CaseInsensitive), qPrintable(reading.problem));
        return;
    }
    QVERIFY2(reading.server, qPrintable(reading.problem));
    QCOMPARE(reading.server->host, host);
    QCOMPARE(reading.server->port, port);
    QCOMPARE(reading.server->method, method);
    QCOMPARE(reading.server->password, password);
}

QTEST_GUILESS_MAIN(TestSsLink)
#include "test_ss_link.moc"
