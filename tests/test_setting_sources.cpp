// Where each setting comes from, key by key: the environment, the user's file, the machine-wide
// file, the default; and the server, which travels whole from the first place that names it.
#include "config/config.h"
#include "config/setting_sources.h"
#include "test_support.h"

#include <QDir>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using config::Key;
using testsupport::write_file;

namespace {

// Lays out a user's and a machine-wide deployment file in a temporary folder, builds an
// environment by hand, and gives both to config::FoundSettings::read, so a row states its own
// inputs. A preference is judged key by key, by the text found and the place it came from. The
// server is judged as one block, by its source and by the fields that apply() fills in. The checks
// run before apply(), and where a row expects a refusal, the type or text of the exception tells
// which place is to blame.
constexpr char UNSET[] = "<unset>";
constexpr char NO_FILE[] = "<none>";

// The user's and the machine-wide deployment files of one case, in a folder of its own.
struct Places {
    // Removed with all its contents when the Places ends, so a case keeps its Places alive for as
    // long as it reads the files.
    QTemporaryDir root;
    // The part before vexmora-vpn has to stay the same folder that environment() puts in
    // XDG_CONFIG_HOME; otherwise this path would no longer be the user's own file.
    QString user() const { return root.filePath("user/vexmora-vpn/deployment.conf"); }
    QString machine() const { return root.filePath("etc/vexmora-vpn/deployment.conf"); }
    // The user's file goes first; the rows expect it to win over the machine-wide one.
    QStringList files() const { return {user(), machine()}; }
    // The environment in which user() is the user's own file.
    QProcessEnvironment environment(const QStringList& assignments = {}) const
    {
        // Starts empty rather than as a copy of the process environment, so a variable set on the
        // developer's machine cannot decide a case.
        QProcessEnvironment env;
        env.insert("XDG_CONFIG_HOME", root.filePath("user"));
        // Splits at the first "=" only, so a value may hold more of them: "A=b=c" gives the name A
        // and the value "b=c".
        for (const QString& assignment : assignments)
            env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
        return env;
    }
    // NO_FILE: absent; "<dir>": a directory in its place.
    bool write(const QByteArray& user_text, const QByteArray& machine_text) const
    {
        // Stops at the first file that cannot be placed; callers wrap the result in QVERIFY, as a
        // case with half its files would test something else.
        return place(user(), user_text) && place(machine(), machine_text);
    }

private:
    static bool place(const QString& path, const QByteArray& text)
    {
        // An absent file and an empty one are different cases: empty text goes on to write_file.
        if (text == NO_FILE)
            return true;
        // A directory cannot be read as a file even by root, whereas taking away read permission
        // would not stop a test run as root.
        if (text == "<dir>")
            return QDir().mkpath(path);
        return write_file(path, text);
    }
};

// Takes the variable's name from the settings table, so that one test can serve each preference;
// the rows for connect_at_start further down spell theirs out and so pin the name itself.
QString variable_of(Key key)
{
    return QLatin1String(config::setting_row(key).variable);
}

// Turns an origin into the word used in the rows. A file other than the user's counts as the
// machine's, since read() is given just those two.
QString origin_of(const config::Found& found, const Places& places)
{
    switch (found.origin.kind) {
    case config::Origin::Default: return QStringLiteral("default");
    case config::Origin::Environment: return QStringLiteral("environment");
    case config::Origin::File:
        return found.origin.name == places.user() ? QStringLiteral("user") : QStringLiteral("machine");
    }
    // Reached only by a value outside the enumeration. The switch has no default branch, so a
    // compiler can warn when a new kind of origin is added.
    return QString();
}

// The port and the method differ from the 17943 and chacha20-ietf-poly1305 expected where none is
// named, so a machine value that slips into another server shows. The closing line break lets a
// row append further lines.
const QByteArray MACHINE_SERVER = "host=198.51.100.7\nport=8388\nmethod=aes-256-gcm\npassword=MachineSecret12\n";

}  // namespace

// Lets QtTest carry a ServerSource in a data column, which stores its values as QVariant.
Q_DECLARE_METATYPE(config::ServerSource)

class TestSettingSources : public QObject {
    Q_OBJECT

private slots:
    void table_declares_each_setting_once();
    // QtTest calls a slot ending in _data first, then runs its namesake once for each row added
    // there; the pairs below all work this way.
    void preference_precedence_data();
    void preference_precedence();
    void server_travels_whole_data();
    void server_travels_whole();
    void bad_connect_at_start_refuses_start_data();
    void bad_connect_at_start_refuses_start();
    void user_file_at_fault_data();
    void user_file_at_fault();
};

// Walks the table once, checking each row by itself while collecting keys and defaults, then
// checks that the keys are complete and that the defaults agree with a fresh Settings.
void TestSettingSources::table_declares_each_setting_once()
{
    QSet<QString> names;
    QSet<int> keys;
    config::Settings from_defaults;
    for (const config::SettingRow& row : config::setting_table()) {
        QVERIFY2(!names.contains(row.name), row.name);
        names << row.name;
        // The set swallows a repeated key without a word; the address comparison below is what
        // catches one.
        keys << int(row.key);
        // Compares addresses, not contents: the lookup must lead back to this very row. If two
        // rows shared a key, the one that the lookup does not return would fail here.
        QCOMPARE(&config::setting_row(row.key), &row);
        // An empty problem text means the value is accepted, so a preference's own default has to
        // pass the check that a written value must pass.
        if (row.scope == config::Scope::Preference)
            QVERIFY2(config::setting_problem(row.key, row.default_text, config::Origin()).isEmpty(), row.name);
        row.apply(from_defaults, row.default_text);
    }
    // Holds while Key counts up from 0 without gaps and HttpFrontPort is its last value: were that
    // value 3, four distinct keys would be due. A key added after it has to take its place here.
    QCOMPARE(keys.size(), int(Key::HttpFrontPort) + 1);
    // The fields' own initial values say the same as the table.
    const config::Settings fresh;
    QCOMPARE(from_defaults.VPN_PORT, fresh.VPN_PORT);
    QCOMPARE(from_defaults.BYPASS_LOCAL, fresh.BYPASS_LOCAL);
    QCOMPARE(from_defaults.CONNECT_AT_START, fresh.CONNECT_AT_START);
    QCOMPARE(from_defaults.LOCAL_PORT, fresh.LOCAL_PORT);
    QCOMPARE(from_defaults.HTTP_FRONT_PORT, fresh.HTTP_FRONT_PORT);
    // Measured against the named constant, not against the fresh object as the fields above are.
    QCOMPARE(from_defaults.CHECK_URL, QString(config::DEFAULT_CHECK_URL));
    // The fixed ones are read from nowhere yet.
    QVERIFY(!config::key_in_files("local_port"));
    QVERIFY(!config::key_in_files("http_front_port"));
}

// Makes five rows for each of the three preferences, taking one place away at a time, and one more
// row for an empty value.
void TestSettingSources::preference_precedence_data()
{
    QTest::addColumn<Key>("key");
    QTest::addColumn<QString>("variable");  // UNSET: not in the environment
    QTest::addColumn<QString>("user");      // UNSET: not in the user's file
    QTest::addColumn<QString>("machine");   // UNSET: not in the machine-wide file
    QTest::addColumn<QString>("used");
    QTest::addColumn<QString>("origin");

    struct Values {
        Key key;
        const char* name;
        QString environment, user, machine, fallback;
    };
    // A boolean has two values for four places, so some places must share one: for bypass_local
    // the machine's value and the default are both true. Neighbours there are told apart by the
    // origin column, so keep that column when changing values.
    const Values keys[] = {
        {Key::CheckUrl, "check_url", "http://env.example/", "http://user.example/", "http://machine.example/",
         config::DEFAULT_CHECK_URL},
        {Key::BypassLocal, "bypass_local", "true", "false", "true", "true"},
        {Key::ConnectAtStart, "connect_at_start", "false", "true", "false", "false"},
    };
    for (const Values& v : keys) {
        QTest::addRow("%s: the environment over both files", v.name)
            << v.key << v.environment << v.user << v.machine << v.environment << "environment";
        QTest::addRow("%s: the user's file over the machine's", v.name)
            << v.key << QString(UNSET) << v.user << v.machine << v.user << "user";
        QTest::addRow("%s: the machine's file alone", v.name)
            << v.key << QString(UNSET) << QString(UNSET) << v.machine << v.machine << "machine";
        QTest::addRow("%s: nowhere, the default", v.name)
            << v.key << QString(UNSET) << QString(UNSET) << QString(UNSET) << v.fallback << "default";
        // Puts the user's value in the variable because, for the booleans, the environment's own
        // value equals the machine's. With bypass_local, " false " must come out as "false" from
        // the environment, while a fall-through to the file would give "true".
        QTest::addRow("%s: spaces around the variable", v.name)
            << v.key << " " + v.user + " " << QString(UNSET) << v.machine << v.user << "environment";
    }
    // A key that is present but empty is a value like another: the search ends at the user's file
    // and does not go on to the machine's address.
    QTest::newRow("check_url: empty in the user's file turns the check off") << Key::CheckUrl << QString(UNSET) << ""
                                                                             << "http://machine.example/"
                                                                             << ""
                                                                             << "user";
}

void TestSettingSources::preference_precedence()
{
    QFETCH(Key, key);
    QFETCH(QString, variable);
    QFETCH(QString, user);
    QFETCH(QString, machine);
    QFETCH(QString, used);
    QFETCH(QString, origin);

    // The table's name for the key is also how the files spell it, so one body can write the line
    // for whichever preference the row names.
    const QByteArray name = config::setting_row(key).name;
    Places places;
    // The comment line is written in either case, so an UNSET row has a user's file that exists
    // but does not name the key, rather than no file.
    const QByteArray user_text = "# my own\n" + (user == UNSET ? QByteArray() : name + '=' + user.toUtf8() + '\n');
    // Written with spaces around "=" and no line break at the end, unlike the user's line, so both
    // spellings are read: "bypass_local = true" as the last bytes of the file must still give
    // "true".
    const QByteArray machine_text =
        MACHINE_SERVER + (machine == UNSET ? QByteArray() : name + " = " + machine.toUtf8());
    QVERIFY(places.write(user_text, machine_text));
    QProcessEnvironment env = places.environment();
    // Compared with UNSET rather than tested for emptiness, because a variable set to nothing is a
    // case of its own.
    if (variable != UNSET)
        env.insert(variable_of(key), variable);

    const config::FoundSettings found = config::FoundSettings::read(env, places.files());
    QCOMPARE(found[key].text, used);
    QCOMPARE(origin_of(found[key], places), origin);
    // Throws on a value that is not accepted; nothing here catches it, so such an exception fails
    // the row.
    found.check_preferences();
    // The server stays the machine's whatever the preference.
    QCOMPARE(found.server_source(), config::ServerSource::MachineFile);
    // Applied to a fresh object, so the host compared below can only have come through apply().
    config::Settings settings;
    found.apply(settings);
    QCOMPARE(settings.VPN_HOST, QString("198.51.100.7"));
}

void TestSettingSources::server_travels_whole_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("machine");
    // "host:port method password" in use, or the start of the refusal ("<no server>": none named).
    QTest::addColumn<QString>("server");
    QTest::addColumn<config::ServerSource>("source");
    QTest::addColumn<QString>("check_url");

    // The plugin is the telltale: no other place in these rows names one, so it may turn up only
    // when the machine's server is in use.
    const QByteArray machine = MACHINE_SERVER + "plugin=obfs-local\ncheck_url=http://machine.example/\n";
    const QString machine_server = "198.51.100.7:8388 aes-256-gcm MachineSecret12";
    QTest::newRow("a preference of the user's beside the machine's server")
        << QStringList() << QByteArray("connect_at_start=true\ncheck_url=http://user.example/\n") << machine
        << machine_server << config::ServerSource::MachineFile << "http://user.example/";
    // The user's file names neither port nor method. The defaults 17943 and chacha20-ietf-poly1305
    // fill the gaps, not the machine's 8388 and aes-256-gcm, while check_url, being a preference,
    // still comes from the machine's file.
    QTest::newRow("the user's host: the whole server from the user's file")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=UserSecret12\n") << machine
        << "192.0.2.1:17943 chacha20-ietf-poly1305 UserSecret12" << config::ServerSource::UserFile
        << "http://machine.example/";
    // The user's port=443 must be ignored, as the server belongs to the environment, yet check_url
    // from the same file is used.
    QTest::newRow("the environment's server: no file's port or method")
        << QStringList{"VEXMORA_VPN_HOST=192.0.2.9", "VEXMORA_VPN_PASSWORD=EnvSecret12"}
        << QByteArray("port=443\ncheck_url=http://user.example/\n") << machine
        << "192.0.2.9:17943 chacha20-ietf-poly1305 EnvSecret12" << config::ServerSource::Environment
        << "http://user.example/";
    // One server key is enough to claim the server for a file. The lack of a host is then refused
    // instead of being made good from the machine's complete server.
    QTest::newRow("a password without a host in the user's file")
        << QStringList() << QByteArray("password=UserSecret12\n") << machine << "no host in <user>"
        << config::ServerSource::UserFile << "";
    // password_store counts as a server key too; bypass_local beside it does not, as the rows with
    // preferences alone show.
    QTest::newRow("the keyring named in the user's file")
        << QStringList() << QByteArray("password_store=keyring\nbypass_local=false\n") << machine << "no host in <user>"
        << config::ServerSource::UserFile << "";
    QTest::newRow("preferences alone, no machine file")
        << QStringList() << QByteArray("connect_at_start=true\n") << QByteArray(NO_FILE) << "<no server>"
        << config::ServerSource::None << "";
    // Its server being complete in the user's file, an unreadable machine file does no harm;
    // check_url then falls to the default.
    QTest::newRow("a machine file that cannot be read, the server in the user's")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=UserSecret12\n") << QByteArray("<dir>")
        << "192.0.2.1:17943 chacha20-ietf-poly1305 UserSecret12" << config::ServerSource::UserFile
        << config::DEFAULT_CHECK_URL;
    // The user's file holds only a preference, so the search for a server has to go on to the
    // machine's file, and there the same directory does stop start-up.
    QTest::newRow("a machine file that cannot be read, sought for the server")
        << QStringList() << QByteArray("check_url=\n") << QByteArray("<dir>") << "<machine> is not a regular file"
        << config::ServerSource::None << "";
}

void TestSettingSources::server_travels_whole()
{
    QFETCH(QStringList, environment);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, machine);
    QFETCH(QString, server);
    QFETCH(config::ServerSource, source);
    QFETCH(QString, check_url);

    Places places;
    QVERIFY(places.write(user, machine));
    // The paths are known only once the temporary folder exists, so the rows carry marks that are
    // filled in here.
    const QString expected = QString(server).replace("<user>", places.user()).replace("<machine>", places.machine());
    // Needs no separate failure for a refusal that does not come: the expected text is then a
    // reason such as "no host in ...", which the comparison of host, port, method and password
    // cannot match.
    try {
        const config::FoundSettings found =
            config::FoundSettings::read(places.environment(environment), places.files());
        // Compared before check_server(), which may throw, so that rows ending in a refusal have
        // their source checked as well.
        QCOMPARE(found.server_source(), source);
        found.check_server();
        found.check_preferences();
        config::Settings settings;
        found.apply(settings);
        QCOMPARE(QString("%1:%2 %3 %4")
                     .arg(settings.VPN_HOST)
                     .arg(settings.VPN_PORT)
                     .arg(settings.VPN_METHOD, settings.VPN_PASSWORD),
                 expected);
        QCOMPARE(settings.CHECK_URL, check_url);
        // Nothing of another place's server slips in.
        QCOMPARE(settings.VPN_PLUGIN, QString(source == config::ServerSource::MachineFile ? "obfs-local" : ""));
    } catch (const config::NoDeploymentError& failure) {
        QVERIFY2(expected == "<no server>", failure.what());
    } catch (const config::StartupError& failure) {
        const QString message = QString::fromUtf8(failure.what());
        // Only the beginning is compared; the list of places after "Looked in: " is left open.
        QVERIFY2(message.startsWith("Vexmora VPN: no usable deployment settings: " + expected + ". Looked in: "),
                 qPrintable(message));
        // The passwords in these rows all end in Secret12, so one search covers the machine's, the
        // user's and the environment's.
        QVERIFY2(!message.contains("Secret12"), "the password leaked into the error");
    }
}

void TestSettingSources::bad_connect_at_start_refuses_start_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("machine");
    QTest::addColumn<QString>("message");
    // %1 is the variable's name or just "the file", %2 the value as found, without the spaces
    // around it.
    const QString shape = "Vexmora VPN: connect_at_start (from %1) is \"%2\"; it takes true or false";
    // A good value waits in the user's file, yet the bad one above it is refused, not passed over.
    QTest::newRow("the environment") << "yes" << QByteArray("connect_at_start=true\n") << MACHINE_SERVER
                                     << shape.arg("VEXMORA_VPN_CONNECT_AT_START", "yes");
    // Set to nothing is still set: the message quotes an empty value instead of the default being
    // used.
    QTest::newRow("empty in the environment")
        << "" << QByteArray() << MACHINE_SERVER << shape.arg("VEXMORA_VPN_CONNECT_AT_START", "");
    QTest::newRow("the user's file") << QString(UNSET) << QByteArray("connect_at_start = 1\n") << MACHINE_SERVER
                                     << shape.arg("the file", "1");
    // The user's file does not name the key, so the machine's value is the one in use; the capital
    // letter alone makes it unacceptable.
    QTest::newRow("the machine's file") << QString(UNSET) << QByteArray("check_url=\n")
                                        << MACHINE_SERVER + "connect_at_start=True\n"
                                        << shape.arg("the file", "True");
}

void TestSettingSources::bad_connect_at_start_refuses_start()
{
    QFETCH(QString, variable);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, machine);
    QFETCH(QString, message);
    Places places;
    QVERIFY(places.write(user, machine));
    QProcessEnvironment env = places.environment();
    if (variable != UNSET)
        env.insert("VEXMORA_VPN_CONNECT_AT_START", variable);
    const config::FoundSettings found = config::FoundSettings::read(env, places.files());
    // Stays outside the try block: the server is sound in these rows, and a StartupError from here
    // must not pass for the one expected from the preference.
    found.check_server();
    try {
        found.check_preferences();
        QFAIL("a value that is neither true nor false was taken");
    } catch (const config::StartupError& failure) {
        QCOMPARE(QString::fromUtf8(failure.what()), message);
    }
}

// Sorts failures by who can mend them; each row holds one fault, or none, and says whether the
// user's file is the cause.
void TestSettingSources::user_file_at_fault_data()
{
    QTest::addColumn<QStringList>("environment");  // NAME=value
    QTest::addColumn<QByteArray>("user_text");     // NO_FILE: absent; "<dir>": a directory in its place
    QTest::addColumn<QByteArray>("machine_text");
    // "user": the user's own file is why start-up stops; "other": another place is; "": no stop.
    QTest::addColumn<QString>("outcome");
    // A complete server that serves as either file; it ends in a line break so that rows can add
    // lines to it.
    const QByteArray good = "host=192.0.2.1\npassword=Secret99\n";
    const QByteArray none(NO_FILE);
    // The length is given because the text holds a NUL: 15 bytes for the host line and 13 for the
    // password line make 28. Without it the array would end after "password=a" and be a usable
    // file.
    QTest::newRow("a NUL in the user's file")
        << QStringList() << QByteArray("host=192.0.2.1\npassword=a\0b\n", 28) << none << "user";
    QTest::newRow("a directory in place of the user's file") << QStringList() << QByteArray("<dir>") << good << "user";
    QTest::newRow("a line a link's options would have added")
        << QStringList() << good + "plugin=v2ray-plugin\nplugin_opts=tls\nbypass_local=maybe\n"
        << none << "user";
    QTest::newRow("a host that is none in the user's file")
        << QStringList() << QByteArray("host=a b\npassword=x\n") << none << "user";
    QTest::newRow("no password in the user's file")
        << QStringList() << QByteArray("host=192.0.2.1\n") << none << "user";
    // The server is the machine's and in order; the user's file is at fault through its https
    // address alone.
    QTest::newRow("a preference of the user's under the machine-wide server")
        << QStringList() << QByteArray("check_url=https://a.example/\n") << good << "user";
    QTest::newRow("the machine-wide file's host")
        << QStringList() << none << QByteArray("host=a b\npassword=x\n") << "other";
    QTest::newRow("the machine-wide file's preference") << QStringList() << none << good + "connect_at_start=maybe\n"
                                                        << "other";
    // The user's file has a host, but the environment's comes first and is the one refused, so the
    // file is not to blame.
    QTest::newRow("the environment's host") << QStringList{"VEXMORA_VPN_HOST=a b", "VEXMORA_VPN_PASSWORD=x"}
                                            << QByteArray("host=192.0.2.1\n") << none << "other";
    // Also given by length, 10 bytes for "check_url=", the NUL and the line break making 12. The
    // server is complete in the environment, so this file is not allowed to stop start-up.
    QTest::newRow("an unreadable user's file read for preferences only")
        << QStringList{"VEXMORA_VPN_HOST=192.0.2.7", "VEXMORA_VPN_PASSWORD=EnvPassword"}
        << QByteArray("check_url=\0\n", 12) << none << "";
    QTest::newRow("a usable user's file") << QStringList() << good << none << "";
}

// A file of the user's own that stops start-up is named as the reason (the failure box then offers
// to move it aside); a place the user cannot change is not.
void TestSettingSources::user_file_at_fault()
{
    QFETCH(QStringList, environment);
    QFETCH(QByteArray, user_text);
    QFETCH(QByteArray, machine_text);
    QFETCH(QString, outcome);
    Places places;
    QVERIFY(places.write(user_text, machine_text));
    // Stays empty when nothing is thrown, which equals the "" of the rows that expect no stop.
    QString found;
    try {
        const config::FoundSettings settings =
            config::FoundSettings::read(places.environment(environment), places.files());
        settings.check_server();
        settings.check_preferences();
    } catch (const config::UserFileError& failure) {
        // Handlers are tried in order, so the one for the user's file stands before the general
        // one, which would record "other" for whatever it can catch.
        QCOMPARE(failure.path(), places.user());
        found = "user";
    } catch (const config::StartupError&) {
        found = "other";
    }
    QCOMPARE(found, outcome);
}

// Runs without a graphical application object, so no display is needed. The include below brings
// in the code moc generates, needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSettingSources)
#include "test_setting_sources.moc"
