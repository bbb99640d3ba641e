// The ss:// links providers hand out: both forms read, everything else refused with a reason.
// A link comes from anyone: hostile links are refused with their exact sentence, and what is read
// is exactly what the link says.
#include "config/ss_link.h"

#include <QtTest>

// Lets whole servers serve as data columns for QFETCH.
Q_DECLARE_METATYPE(config::Server)

namespace {

// A SIP002 link: `credentials` as they stand (encoded by the row), then the rest.
QString sip002(const QString& credentials, const QString& rest = QStringLiteral("@192.0.2.1:8388"))
{
    // Nothing is encoded here. With the default rest, the link points at the host and port that
    // server() fills in.
    return QStringLiteral("ss://") + credentials + rest;
}

// The name comes before the plugin here but last in the struct, so the arguments are reordered
// below; most rows give a name or nothing more.
config::Server server(const QString& method, const QString& password, const QString& name = QString(),
                      const QString& plugin = QString(), const QString& plugin_opts = QString())
{
    return config::Server{QStringLiteral("192.0.2.1"), 8388, method, password, plugin, plugin_opts, name};
}

// A link of exactly `bytes` bytes, its name making up the length.
QString link_of_length(int bytes)
{
    // This start takes 41 characters, so a length of 16384 leaves 16343 for the name. It is plain
    // ASCII, so characters and bytes agree. `bytes` must not be less than the start's length.
    const QString start = sip002(QStringLiteral("aes-128-gcm:Secret99")) + QLatin1Char('#');
    return start + QString(bytes - start.size(), QLatin1Char('n'));
}

// The list as the refusal prints it; the rows compare whole sentences, so order and spacing
// matter.
const char KNOWN[] = "v2ray-plugin, xray-plugin, obfs-local, simple-obfs, kcptun, ck-client";

}  // namespace

// Each test function runs once per row of its _data partner. links() and plugins() look for a
// piece of the refusal, while hostile_links() compares the whole sentence. The last pair checks
// writing and masking against the reader.
class TestSsLink : public QObject {
    Q_OBJECT

private slots:
    void links_data();
    void links();
    void plugins_data();
    void plugins();
    void hostile_links_data();
    void hostile_links();
    void written_link_reads_back_and_masked_one_does_not_data();
    void written_link_reads_back_and_masked_one_does_not();
};

// Values are streamed into a row in the order of the columns, so a new column needs a value in
// each row. The link's name is not among the columns: plugins() and hostile_links() compare it.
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
    // The same credentials as above without the closing "==": padding is optional. The host may be
    // a name, not just an address.
    QTest::newRow("SIP002, no padding, host name")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@vpn.example.org:443"
        << "vpn.example.org" << 443 << chacha << "Secret99"
        << "";
    // Together with the next row: "-" here stands where "+" stands there, and both must give the
    // same password. The slash after the port is allowed and belongs to neither host nor port.
    QTest::newRow("SIP002, base64url alphabet") << "ss://YWVzLTI1Ni1nY206fn5-Pz4-@192.0.2.1:17943/"
                                                << "192.0.2.1" << 17943 << "aes-256-gcm"
                                                << "~~~?>>"
                                                << "";
    QTest::newRow("SIP002, standard alphabet") << "ss://YWVzLTI1Ni1nY206fn5+Pz4+@192.0.2.1:17943"
                                               << "192.0.2.1" << 17943 << "aes-256-gcm"
                                               << "~~~?>>"
                                               << "";
    // The escaped "@" is part of the password and must not be taken for the divider before the
    // host; likewise the escaped ":" does not end the cipher's name.
    QTest::newRow("SIP002, percent-encoded credentials") << "ss://aes-128-gcm:pa%3Ass%40w%2Frd@192.0.2.1:8388"
                                                         << "192.0.2.1" << 8388 << "aes-128-gcm"
                                                         << "pa:ss@w/rd"
                                                         << "";
    // The brackets only set the address apart from the port, and the host is stored without them.
    // The unknown query parameter is ignored.
    QTest::newRow("SIP002, IPv6 in brackets")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@[2001:db8::1]:8388/?outline=1#x"
        << "2001:db8::1" << 8388 << chacha << "Secret99"
        << "";
    QTest::newRow("SIP002, query without plugin")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:8388/?outline=1"
        << "192.0.2.1" << 8388 << chacha << "Secret99"
        << "";
    // The expected password is made with fromUtf8(), as the credentials' bytes are to be read as
    // UTF-8 and not as Latin-1.
    QTest::newRow("SIP002, UTF-8 password") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpQw6Rzc3fDtnJk@192.0.2.1:8388"
                                            << "192.0.2.1" << 8388 << chacha << QString::fromUtf8("Pässwörd") << "";
    // In this older form the address and port are inside the base64 too, and only the "#" part
    // stays outside. There is thus no "@" to be seen before decoding.
    QTest::newRow("whole base64, with name")
        << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OUAxOTIuMC4yLjE6ODM4OA==#Old"
        << "192.0.2.1" << 8388 << chacha << "Secret99"
        << "";
    // The brackets are needed inside the encoded text as well, and are again absent from the host
    // that is read.
    QTest::newRow("whole base64, IPv6, no padding") << "ss://YWVzLTEyOC1nY206U2VjcmV0OTlAWzIwMDE6ZGI4OjoxXTo0NDM"
                                                    << "2001:db8::1" << 443 << "aes-128-gcm"
                                                    << "Secret99"
                                                    << "";
    // Space around the link, such as a pasted line break, is dropped. Whitespace within the link
    // is another matter: a tab there is refused in hostile_links_data().
    QTest::newRow("surrounding spaces, upper-case scheme")
        << "  SS://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:8388\n"
        << "192.0.2.1" << 8388 << chacha << "Secret99"
        << "";

    // From here on the rows are refusals: the empty host selects that branch in links(), and port,
    // method and password are fillers that are not compared.
    QTest::newRow("not a link") << "https://example.org/"
                                << "" << 0 << ""
                                << ""
                                << "not an ss:// link";
    QTest::newRow("plain text") << "hello"
                                << "" << 0 << ""
                                << ""
                                << "not an ss:// link";
    // A name alone makes no link, so the "#" part has to be split off before the rest is found
    // empty.
    QTest::newRow("nothing after the scheme") << "ss://#name"
                                              << "" << 0 << ""
                                              << ""
                                              << "empty";
    // "*" belongs to neither the standard nor the URL-safe base64 alphabet.
    QTest::newRow("bad base64 before @") << "ss://Y2hh*Y2hh@192.0.2.1:8388"
                                         << "" << 0 << ""
                                         << ""
                                         << "not valid base64";
    QTest::newRow("bad whole base64") << "ss://!!!notbase64"
                                      << "" << 0 << ""
                                      << ""
                                      << "not valid base64";
    // The first two slashes end the scheme; the next two are base64 characters. The text uses only
    // characters of that alphabet, but its bytes are no text, and the same reason is given for
    // that.
    QTest::newRow("base64 that is not text") << "ss:////46YWJj@192.0.2.1:8388"
                                             << "" << 0 << ""
                                             << ""
                                             << "not valid base64";
    QTest::newRow("no colon in the credentials") << "ss://bm9jb2xvbg==@192.0.2.1:8388"
                                                 << "" << 0 << ""
                                                 << ""
                                                 << "no cipher";
    // The colon is there but nothing follows it, which is told apart from the row above, where the
    // missing colon leaves no cipher.
    QTest::newRow("empty password") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTo=@192.0.2.1:8388"
                                    << "" << 0 << ""
                                    << ""
                                    << "no password";
    // Three gaps with three reasons: here neither colon nor port, in the next row a colon with
    // nothing after it, and then a port with no host before it.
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
    // 0 and 65536 are the nearest values outside the range, so an error of one at either end would
    // show.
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
    // Without brackets it cannot be told whether 8388 is the port or the last group of the
    // address, so the link is refused and the reason asks for brackets.
    QTest::newRow("IPv6 without brackets") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@2001:db8::1:8388"
                                           << "" << 0 << ""
                                           << ""
                                           << "brackets";
    // Both "_" and "!" are characters that a host name may not hold.
    QTest::newRow("host that is no name") << "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@bad_host!:8388"
                                          << "" << 0 << ""
                                          << ""
                                          << "not an IPv4 or IPv6 address or a host name";
    // The credentials are read without trouble here; it is the cipher that is refused, and the
    // reason quotes its name.
    QTest::newRow("stream cipher") << "ss://cmM0LW1kNTpTZWNyZXQ5OQ==@192.0.2.1:8388"
                                   << "" << 0 << ""
                                   << ""
                                   << "\"rc4-md5\" is not one this system's tunnel program has";
    // The credentials are percent-encoded text, and the "=" signs at the end belong to the
    // password itself.
    QTest::newRow("2022 cipher") << "ss://2022-blake3-aes-256-gcm:YWJjZGVmZ2hpamtsbW5vcA%3D%3D@192.0.2.1:8388"
                                 << "" << 0 << ""
                                 << ""
                                 << "\"2022-blake3-aes-256-gcm\" is not one";
}

// Only the query changes from row to row; plugins() puts it into one fixed link.
void TestSsLink::plugins_data()
{
    // `plugin` empty: refused, and `problem` is a piece of the reason given.
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("problem");

    // Decoded, this is "obfs-local;obfs=http;obfs-host=example.com". The first ";" ends the name,
    // and the rest is kept whole as the options, with its own ";" and "=" signs.
    QTest::newRow("name and options") << "plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com"
                                      << "obfs-local"
                                      << "obfs=http;obfs-host=example.com"
                                      << "";
    // With no ";" the whole value is the name, and the options are empty, which is no error.
    QTest::newRow("name alone") << "plugin=v2ray-plugin"
                                << "v2ray-plugin"
                                << ""
                                << "";
    // The value ends at the "&", so "x=2" must not slip into the options.
    QTest::newRow("among other parameters") << "outline=1&plugin=v2ray-plugin%3Bpath%3D%2Fws%3Bhost%3Da.example&x=2"
                                            << "v2ray-plugin"
                                            << "path=/ws;host=a.example"
                                            << "";
    // A bare ";" does not separate query parameters here: it stays in the plugin's value and is
    // read as if it were encoded.
    QTest::newRow("unencoded separators") << "plugin=v2ray-plugin;tls;host=a.example"
                                          << "v2ray-plugin"
                                          << "tls;host=a.example"
                                          << "";
    // The value starts with the separator. This has to be refused rather than read as a server
    // without a plugin.
    QTest::newRow("no name") << "plugin=%3Bobfs%3Dhttp"
                             << ""
                             << ""
                             << "plugin has no name";
    QTest::newRow("an absolute path") << "plugin=%2Ftmp%2Fx%3Bopts"
                                      << ""
                                      << ""
                                      << "is a path";
    // Decoded this is "../../tmp/x": a relative path counts as a path just as "/tmp/x" does.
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

    // A name follows the query, so the checks at the end also show that reading the plugin leaves
    // the password and the name intact.
    const config::LinkReading reading =
        config::read_ss_link("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ@192.0.2.1:8388/?" + query + "#n");
#ifdef Q_OS_WIN
    // The tunnel program bundled there starts no plugins: every plugin link is refused, saying so.
    if (!plugin.isEmpty())
        problem = "cannot start plugins";
    // Must come after the test above, which needs the row's own value. Emptying it sends each row
    // into the refusal branch; rows that were refusals already keep their own reason.
    plugin.clear();
#endif
    if (plugin.isEmpty()) {
        QVERIFY2(!reading.server, "a bad link was accepted");
        // Case is ignored, so that a piece may match whether it begins the sentence or stands
        // within it.
        QVERIFY2(reading.problem.contains(problem, Qt::CaseInsensitive), qPrintable(reading.problem));
        return;
    }
    QVERIFY2(reading.server, qPrintable(reading.problem));
    QCOMPARE(reading.server->plugin, plugin);
    QCOMPARE(reading.server->plugin_opts, options);
    QCOMPARE(reading.server->password, QStringLiteral("Secret99"));
    QCOMPARE(reading.server->name, QStringLiteral("n"));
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
    // A refusal has to leave no server at all and give a reason; both are checked, as a form needs
    // the reason to show.
    if (host.isEmpty()) {
        QVERIFY2(!reading.server, "a bad link was accepted");
        QVERIFY2(reading.problem.contains(problem, Qt::CaseInsensitive), qPrintable(reading.problem));
        return;
    }
    // On an unexpected refusal the reader's own reason is printed as the failure message.
    QVERIFY2(reading.server, qPrintable(reading.problem));
    QCOMPARE(reading.server->host, host);
    QCOMPARE(reading.server->port, port);
    QCOMPARE(reading.server->method, method);
    QCOMPARE(reading.server->password, password);
}

// Unlike in links_data(), `problem` is the full sentence, so the rows also fix which field is
// blamed and which check comes first when several would apply.
void TestSsLink::hostile_links_data()
{
    // `problem` empty: read, as `expected` exactly (its #name included); else the exact refusal.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<config::Server>("expected");
    // A filler for the refused rows. Its plugin is empty, so hostile_links() does not skip these
    // rows on systems without plugins.
    const config::Server refused;
    const QString aes = "aes-128-gcm";

    // A control character in each field, however it is encoded.
    QTest::newRow("tab in the password, base64")
        << sip002("Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWMJcmV0")
        << "There is a control character (U+0009) in the link's password." << refused;
    // "%0A" is a line feed, and the message gives the code point of the decoded character, not the
    // escape in the link.
    QTest::newRow("line break in the password, percent-encoded")
        << sip002("aes-128-gcm:pa%0Ass") << "There is a control character (U+000A) in the link's password." << refused;
    QTest::newRow("NUL in the password, base64")
        << sip002("YWGaFPAvDE1cT438aDMHm9I=") << "There is a control character (U+0000) in the link's password."
        << refused;
    // U+2028 lies far outside the ASCII control range, so a test for codes below 0x20 would miss
    // it. It still breaks lines in Unicode text and is refused alike, as is U+2029 below.
    QTest::newRow("line separator in the password")
        << sip002("aes-128-gcm:pa%E2%80%A8ss") << "There is a control character (U+2028) in the link's password."
        << refused;
    QTest::newRow("paragraph separator in the password")
        << sip002("aes-128-gcm:pa%E2%80%A9ss") << "There is a control character (U+2029) in the link's password."
        << refused;
    // DEL is 0x7F, above the block of low control codes, and so needs a row of its own. The
    // cipher's field is blamed, not the fact that no such cipher exists.
    QTest::newRow("DEL in the cipher") << sip002("aes-128-gcm%7F:pass")
                                       << "There is a control character (U+007F) in the link's cipher." << refused;
    // In the old form the host and port come out of the base64, so these characters cannot be seen
    // in the link as given. They have to be looked for after decoding.
    QTest::newRow("carriage return in the server address, old form")
        << "ss://YWVzLTEyOC1nY206cGFzc0AxOTIuMC4yLjENOjgzODg="
        << "There is a control character (U+000D) in the link's server address." << refused;
    QTest::newRow("tab in the port, old form")
        << "ss://YWVzLTEyOC1nY206cGFzc0AxOTIuMC4yLjE6ODMJODg="
        << "There is a control character (U+0009) in the link's port." << refused;
    // An unencoded tab is blamed on the link as a whole, as no field has been split off yet.
    QTest::newRow("tab standing in the link itself") << sip002("aes-128-gcm:pass", "@192.0.2.1\t:8388")
                                                     << "There is a control character (U+0009) in the link." << refused;
    // The line feed stands before the ";", so it belongs to the plugin's name. The name with it is
    // not on the list either, but the control character must be reported first.
    QTest::newRow("line break in the plugin's name")
        << sip002("aes-128-gcm:pass", "@192.0.2.1:8388/?plugin=v2ray-plugin%0A%3Btls")
        << "There is a control character (U+000A) in the link's plugin." << refused;
    QTest::newRow("line break in the plugin options, a line for the settings file")
        << sip002("aes-128-gcm:pass", "@192.0.2.1:8388/?plugin=v2ray-plugin%3Btls%0Ahost%3D203.0.113.1")
        << "There is a control character (U+000A) in the link's plugin options." << refused;
    // The options consist of the NUL alone, which must not be taken for empty options.
    QTest::newRow("NUL in the plugin options")
        << sip002("aes-128-gcm:pass", "@192.0.2.1:8388/?plugin=v2ray-plugin%3B%00")
        << "There is a control character (U+0000) in the link's plugin options." << refused;
    QTest::newRow("line break in the name") << sip002("aes-128-gcm:pass", "@192.0.2.1:8388#My%0AServer")
                                            << "There is a control character (U+000A) in the link's name." << refused;
    // Decodes to ESC "[31m", the sequence that turns a terminal's text red.
    QTest::newRow("escape character in the name")
        << sip002("aes-128-gcm:pass", "@192.0.2.1:8388#%1B%5B31m")
        << "There is a control character (U+001B) in the link's name." << refused;

    // Encodings that are not text.
    QTest::newRow("a bad percent escape in the name")
        << sip002("aes-128-gcm:pass", "@192.0.2.1:8388#100%ZZ") << "The link's name is not percent-encoded UTF-8 text."
        << refused;
    // "%4" lacks its second hex digit. The password must not be read as "pass%4" or "pass".
    QTest::newRow("a percent sign cut short")
        << sip002("aes-128-gcm:pass%4") << "The part before \"@\" is not percent-encoded UTF-8 text." << refused;
    // The escape is well formed, but the byte 0xFF occurs nowhere in UTF-8.
    QTest::newRow("percent-encoded bytes that are not UTF-8")
        << sip002("aes-128-gcm:pass%FF") << "The part before \"@\" is not percent-encoded UTF-8 text." << refused;

    // Names are plain text: markup is kept as it stands, to be shown as such.
    QTest::newRow("rich-text name") << sip002("aes-128-gcm:pass",
                                              "@192.0.2.1:8388#%3Cb%3EBank%3C%2Fb%3E%3Cimg%20src%3Dx%3E")
                                    << "" << server(aes, "pass", "<b>Bank</b><img src=x>");

    // Plugins: only those a link may name, by name.
    QTest::newRow("unknown plugin")
        << sip002("aes-128-gcm:pass", "@192.0.2.1:8388/?plugin=evil-plugin%3Bx%3D1")
        << QString("The link's plugin \"evil-plugin\" is not one a link may name (%1).").arg(KNOWN) << refused;
    // Only the name "sh" is quoted in the reason; the options after it play no part in the
    // decision.
    QTest::newRow("a program name") << sip002("aes-128-gcm:pass", "@192.0.2.1:8388/?plugin=sh%3B-c%3Bcurl%20x")
                                    << QString("The link's plugin \"sh\" is not one a link may name (%1).").arg(KNOWN)
                                    << refused;
    // The last part is a name from the list, yet the link is refused: the path is not reduced to
    // its file name, and the reason given is the path.
    QTest::newRow("a path") << sip002("aes-128-gcm:pass", "@192.0.2.1:8388/?plugin=%2Fusr%2Fbin%2Fv2ray-plugin")
                            << "The link's plugin \"/usr/bin/v2ray-plugin\" is a path; a plugin is named by its "
                               "program's name."
                            << refused;
    // Decoded, the options are "path=\ws", where the backslash stands before a "w". The expected
    // text is a raw string, so its backslashes are meant literally.
    QTest::newRow("options that escape nothing")
        << sip002("aes-128-gcm:pass", "@192.0.2.1:8388/?plugin=v2ray-plugin%3Bpath%3D%5Cws")
        << R"(The link's plugin options hold a "\" that escapes nothing ("\\", "\=" and "\;" are their escapes).)"
        << refused;
    // Decoded, the options are "tls;;host=a.example", with nothing between the two separators.
    QTest::newRow("options with an empty entry")
        << sip002("aes-128-gcm:pass", "@192.0.2.1:8388/?plugin=v2ray-plugin%3Btls%3B%3Bhost%3Da.example")
        << "The link's plugin options hold an empty entry (\";\" at an end, or two in a row)." << refused;
    // The escape is checked but kept: the stored options still hold "a\;b.example", written with a
    // doubled backslash in C++. The "?" and the second "=" in the path's value are plain
    // characters.
    QTest::newRow("SIP003 options with escapes")
        << sip002("aes-128-gcm:pass", "@192.0.2.1:8388/?plugin=simple-obfs%3Bobfs%3Dhttp%3Bobfs-"
                                      "host%3Da%5C%3Bb.example%3Bpath%3D%2Fws%3Fed%3D2048")
        << "" << server(aes, "pass", "", "simple-obfs", "obfs=http;obfs-host=a\\;b.example;path=/ws?ed=2048");

    // Length: up to 16 KiB read, beyond it refused, never cut.
    const QString longest = link_of_length(16384);
    // section('#', 1) returns what follows the first "#", so the full name of 16343 characters has
    // to come back uncut.
    QTest::newRow("16 KiB exactly") << longest << "" << server(aes, "Secret99", longest.section('#', 1));
    QTest::newRow("one byte over 16 KiB")
        << link_of_length(16385) << "The link is longer than 16 KiB; no real link is that long." << refused;

    // Encodings that are fine.
    QTest::newRow("percent-encoded base64 padding") << sip002("Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpTZWNyZXQ5OQ%3D%3D") << ""
                                                    << server("chacha20-ietf-poly1305", "Secret99");
    // "%2B" must become "+", not a space as in form data. The credentials are those of the two
    // alphabet rows in links_data().
    QTest::newRow("percent-encoded + in base64")
        << sip002("YWVzLTI1Ni1nY206fn5%2BPz4%2B") << "" << server("aes-256-gcm", "~~~?>>");
    // The hex digits of the escape are lower-case here, which has to work as well.
    QTest::newRow("percent-encoded / in base64")
        << sip002("YWVzLTI1Ni1nY206Pz8%2f") << "" << server("aes-256-gcm", "???");
    // Spaces at the ends belong to the password. Only the link as a whole is trimmed, never a
    // field.
    QTest::newRow("password with spaces, base64") << sip002("YWNiYAGtSY7vP844WTKgc4Qb") << "" << server(aes, " pass ");
    QTest::newRow("password with spaces, percent-encoded")
        << sip002("aes-128-gcm:%20two%20spaces%20%20") << "" << server(aes, " two spaces  ");
    // "%23" is a "#" inside the password, so it must not start the link's name. Quote, markup,
    // backslash and the trailing space all have to arrive unchanged.
    QTest::newRow("password of printable oddities")
        << sip002("aes-128-gcm:%22%3Cb%3E%23%5C%27%C3%A4%20") << "" << server(aes, "\"<b>#\\'ä ");
}

void TestSsLink::hostile_links()
{
    QFETCH(QString, link);
    QFETCH(QString, problem);
    QFETCH(config::Server, expected);
    // Only rows that expect a plugin to be read are skipped; the refusals are checked on each
    // system.
    if (!expected.plugin.isEmpty() && !config::tunnel_has_plugins())
        QSKIP("this system's tunnel program starts no plugins");
    const config::LinkReading reading = config::read_ss_link(link);
    if (!problem.isEmpty()) {
        QVERIFY2(!reading.server, "a hostile link was read");
        QCOMPARE(reading.problem, problem);
        return;
    }
    QVERIFY2(reading.server, qPrintable(reading.problem));
    // All seven fields are compared, so text that strays from one into another, or a plugin where
    // none was named, is noticed.
    QCOMPARE(reading.server->host, expected.host);
    QCOMPARE(reading.server->port, expected.port);
    QCOMPARE(reading.server->method, expected.method);
    QCOMPARE(reading.server->password, expected.password);
    QCOMPARE(reading.server->plugin, expected.plugin);
    QCOMPARE(reading.server->plugin_opts, expected.plugin_opts);
    QCOMPARE(reading.server->name, expected.name);
}

void TestSsLink::written_link_reads_back_and_masked_one_does_not_data()
{
    QTest::addColumn<config::Server>("server");
    QTest::newRow("plain") << server("aes-128-gcm", "Secret99");
    // Built directly, as host and port differ from those of server(). Spaces at the ends, a quote,
    // a non-ASCII letter and a "#" within the name all have to be escaped so that the reader gets
    // them back.
    QTest::newRow("spaces, quotes and markup everywhere") << config::Server{
        "2001:db8::7", 443, "chacha20-ietf-poly1305", " \"pä ss\" ", "v2ray-plugin", "tls;host=a", "<i>Mine</i> #1 "};
}

// What the form shows in the link field once a link is read stands for no password: read back it
// is refused, so a masked link copied or edited can never save "••••••••" as the password.
void TestSsLink::written_link_reads_back_and_masked_one_does_not()
{
    // The fetched variable hides the helper function of the same name within this test.
    QFETCH(config::Server, server);
    // Writer and reader are checked against each other: what one escapes, the other has to
    // restore.
    const config::LinkReading reading = config::read_ss_link(config::write_ss_link(server));
    QVERIFY2(reading.server, qPrintable(reading.problem));
    QCOMPARE(reading.server->password, server.password);
    QCOMPARE(reading.server->name, server.name);
    QCOMPARE(reading.server->host, server.host);
    QCOMPARE(reading.server->plugin_opts, server.plugin_opts);

    const QString masked = config::masked_ss_link(server);
    QVERIFY2(!masked.contains(server.password), qPrintable(masked));
    // The dots stand for the whole part before the "@", so the cipher is not shown either.
    QVERIFY2(masked.startsWith("ss://••••••••@"), qPrintable(masked));
    const config::LinkReading masked_reading = config::read_ss_link(masked);
    QVERIFY(!masked_reading.server);
    // The dots are no base64 characters, and that is the reason the reader has to give.
    QCOMPARE(masked_reading.problem, QString("The part before \"@\" is not valid base64."));
}

QTEST_GUILESS_MAIN(TestSsLink)
#include "test_ss_link.moc"
