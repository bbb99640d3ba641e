// The program as a whole, run as a process: its start-up, its settings, and its exit on signals.
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::read_output_until;
using testsupport::WAIT_MS;
using testsupport::write_file;

namespace {

// Starts the program named by VEXMORA_BINARY in a process of its own and judges it by what it
// leaves behind: exit code, output and the files under a temporary home. run_program does the
// starting, signalling and waiting and packs the result into a Run, which the tests then take
// apart. Tests that expect the program to stay up pass a signal to end it; tests that expect a
// refusal pass 0 and let it end by itself. HOME points to a temporary directory, and tests of
// settings also move XDG_CONFIG_HOME, so the real user's files stay out of it.
struct Run {
    // Stays -1 when the program could not be started or was ended by a signal it did not handle,
    // so it matches neither the 0 nor the 1 that the tests expect.
    int exit_code = -1;
    QString out;
    QString err;
    // The line of the guard against sudden death, with the PID the log gives it.
    QString guard_started_line() const
    {
        // The PID differs from run to run, so the line is matched by pattern and returned as
        // logged. The multiline option lets ^ and $ match at line ends inside the whole output.
        const QRegularExpressionMatch found =
            QRegularExpression("^\\[DEBUG\\] Guard against sudden death started \\(PID [0-9]+\\)$",
                               QRegularExpression::MultilineOption)
                .match(out);
        // log_lines keeps only lines that start with a square bracket, so this text can match none
        // of them; the comparison fails and names the reason.
        return found.hasMatch() ? found.captured() : QString("(no guard started)");
    }
    QStringList log_lines() const
    {
        // Only the program's own lines: Qt's platform warnings share the streams.
        QStringList lines;
        for (const QString& line : out.split('\n'))
            if (line.startsWith('['))
                lines << line;
        return lines;
    }
};

QProcessEnvironment environment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    return env;
}

// Starts the program (through `launcher` when given: a command that runs the program named by its
// last argument); once it is up (or has ended) sends `signal_number` if non-zero, and waits.
Run run_program(const QProcessEnvironment& env, const QString& working_dir, int signal_number,
                const QStringList& launcher = {})
{
    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(working_dir);
    const QString binary = qEnvironmentVariable("VEXMORA_BINARY");
    if (launcher.isEmpty())
        program.start(binary, QStringList());
    else
        program.start(launcher.first(), launcher.mid(1) << binary);
    Run run;
    if (!program.waitForStarted(WAIT_MS))
        return run;
    if (signal_number != 0) {
        // The awaited line comes after the one about registered handlers. A signal sent before
        // that would end the process by its default action, and the run would count as a crash.
        run.out = read_output_until(program, "[DEBUG] VPN will disconnect gracefully even if killed");
        ::kill(static_cast<pid_t>(program.processId()), signal_number);
    }
    if (!program.waitForFinished(WAIT_MS))
        program.kill();
    // Adds to what was read while waiting for the start-up line; output already taken from the
    // process does not come again.
    run.out += program.readAllStandardOutput();
    run.err = program.readAllStandardError();
    run.exit_code = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    return run;
}

}  // namespace

class TestProgram : public QObject {
    Q_OBJECT

private slots:
    void starts_and_ends_on_a_signal_data();
    void starts_and_ends_on_a_signal();
    void falls_back_to_the_working_directory();
    void stops_when_no_directory_can_be_made();
    void app_dir_not_ours_is_never_used_data();
    void app_dir_not_ours_is_never_used();
    void password_that_is_not_utf8_is_refused();
    void deployment_settings_data();
    void deployment_settings();
    void own_preference_beside_the_machine_server_data();
    void own_preference_beside_the_machine_server();
};

void TestProgram::starts_and_ends_on_a_signal_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP (the terminal closed)") << int(SIGHUP);
    QTest::newRow("SIGQUIT") << int(SIGQUIT);
}

// Runs the program twice in one home: the first start creates the directory and the second finds
// it there, and both must log the same lines and exit with 0.
void TestProgram::starts_and_ends_on_a_signal()
{
    QFETCH(int, signal_number);
    QTemporaryDir home;
    const QString app_dir = home.filePath(".vexmora-vpn");
    for (int start = 1; start <= 2; ++start) {
        const Run run = run_program(environment(home.path()), home.path(), signal_number);
        QCOMPARE(run.exit_code, 0);
        // Compares the whole log in order, so a line added to the program's start-up must be added
        // here too. The signal number comes from the row, for example 15 for SIGTERM on Linux.
        QCOMPARE(run.log_lines(),
                 (QStringList{"[Config] ✅ Application directory initialized: " + app_dir,
                              "[Config] ✅ Config file path: " + app_dir + "/config.json",
                              "[DEBUG] Loaded embedded icon (64x64)", "[DEBUG] Loaded embedded icon (64x64)",
                              "[DEBUG] Tray icon set", run.guard_started_line(),
                              "[DEBUG] Signal handlers registered (SIGTERM, SIGINT, SIGHUP, SIGQUIT)",
                              "[DEBUG] VPN will disconnect gracefully even if killed",
                              QString("[DEBUG] Received signal %1, cleaning up...").arg(signal_number)}));
        // log_lines drops empty lines, so the blank line before this message is looked for in the
        // raw output.
        QVERIFY(run.out.contains(QString("\n\n[DEBUG] Received signal")));
    }
    QVERIFY(QFile::exists(app_dir + "/ss-config.json"));
    QVERIFY(!QFile::exists(app_dir + "/config.json"));
}

// A regular file with the directory's name makes creating the directory fail, even for root, which
// a permission bit would not do. The home and the working directory are separate here, so the
// second place is free.
void TestProgram::falls_back_to_the_working_directory()
{
    QTemporaryDir home;
    QTemporaryDir elsewhere;
    QVERIFY(write_file(home.filePath(".vexmora-vpn"), "in the way"));
    const Run run = run_program(environment(home.path()), elsewhere.path(), SIGTERM);
    QCOMPARE(run.exit_code, 0);
    const QStringList lines = run.log_lines();
    QVERIFY(lines[0].startsWith("[Config] ❌ CRITICAL: Failed to create application directory: "));
    QCOMPARE(lines[1], "[Config] ❌ Path attempted: " + home.filePath(".vexmora-vpn"));
    // The fallback path is relative, so it lands in the working directory given to the process,
    // which is why the file is looked for under elsewhere.
    QCOMPARE(lines[2], QString("[Config] ⚠️  Using fallback directory: .vexmora-vpn"));
    QVERIFY(QFile::exists(elsewhere.filePath(".vexmora-vpn/ss-config.json")));
}

// Here the home is also the working directory, so one planted file blocks both places. No signal
// is sent: the program has to give up by itself.
void TestProgram::stops_when_no_directory_can_be_made()
{
    QTemporaryDir home;
    QVERIFY(write_file(home.filePath(".vexmora-vpn"), "in the way"));
    const Run run = run_program(environment(home.path()), home.path(), 0);
    QCOMPARE(run.exit_code, 1);
    QCOMPARE(run.log_lines().size(), 2);
    QVERIFY(run.log_lines()[1].startsWith("[Config] ❌ Path attempted: "));
    QVERIFY2(run.err.contains(".vexmora-vpn"), qPrintable(run.err));
}

void TestProgram::app_dir_not_ours_is_never_used_data()
{
    QTest::addColumn<bool>("symlink");        // otherwise a directory of another user
    QTest::addColumn<bool>("fallback_same");  // the working directory is the home directory
    QTest::newRow("another user's directory: the working directory instead") << false << false;
    QTest::newRow("symlinked directory: the working directory instead") << true << false;
    QTest::newRow("another user's directory, nowhere else to go") << false << true;
    QTest::newRow("symlinked directory, nowhere else to go") << true << true;
}

// Puts a directory of another user, or a link to a directory, where the program wants its own, and
// checks that it is turned down although it exists. The program then goes to the working
// directory, or stops with 1 when that is the same place.
void TestProgram::app_dir_not_ours_is_never_used()
{
    QFETCH(bool, symlink);
    QFETCH(bool, fallback_same);
    // Only the rows that change ownership need root; the symlink rows run for an ordinary user
    // too.
    if (!symlink && ::geteuid() != 0)
        QSKIP("only root can give a directory to another user");
    QTemporaryDir home;
    QTemporaryDir elsewhere;
    const QString planted = home.filePath(".vexmora-vpn");
    const QString target = home.filePath("looks-harmless");
    if (symlink) {
        QVERIFY(QDir().mkpath(target) && QFile::link(target, planted));
    } else {
        QVERIFY(QDir().mkpath(planted));
        // This branch runs as root, user 0, so 65534 is a different owner. Root could still write
        // there, which means a refusal comes from the ownership and not from a failed write.
        QVERIFY(::chown(QFile::encodeName(planted).constData(), 65534, 65534) == 0);
    }

    const Run run = run_program(environment(home.path()), fallback_same ? home.path() : elsewhere.path(),
                                fallback_same ? 0 : SIGTERM);
    // Nothing of ours, the password above all, went into the planted directory.
    QVERIFY(!QFile::exists(planted + "/ss-config.json"));
    QVERIFY(!QFile::exists(target + "/ss-config.json"));
    const QStringList lines = run.log_lines();
    // value() gives an empty string for a missing line, so a short log fails the check instead of
    // stopping the test program.
    QVERIFY2(lines.value(0).startsWith("[Config] ❌ CRITICAL: Failed to create application directory: refusing "),
             qPrintable(lines.value(0)));
    QCOMPARE(lines.value(1), "[Config] ❌ Path attempted: " + planted);
    if (fallback_same) {
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY2(run.err.contains("refusing") && run.err.contains(".vexmora-vpn"), qPrintable(run.err));
        return;
    }
    QCOMPARE(run.exit_code, 0);
    QCOMPARE(lines.value(2), QString("[Config] ⚠️  Using fallback directory: .vexmora-vpn"));
    QVERIFY(QFile::exists(elsewhere.filePath(".vexmora-vpn/ss-config.json")));
}

void TestProgram::password_that_is_not_utf8_is_refused()
{
    // The environment holds bytes: a shell puts there what no QString can carry.
    QTemporaryDir home;
    QProcessEnvironment env = environment(home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    // The shell runs the script with the program's path as $0. printf turns \374 into the single
    // byte 0xFC, which does not occur in UTF-8, and exec replaces the shell, so the exit code is
    // the program's own.
    const Run run = run_program(env, home.path(), 0,
                                {"/bin/sh", "-c", "VEXMORA_VPN_PASSWORD=\"$(printf 'Pass\\374word12')\" exec \"$0\""});
    QCOMPARE(run.exit_code, 1);
    // Nothing on standard output means that the refusal came before the first log line about the
    // directory.
    QVERIFY(run.out.isEmpty());
    QCOMPARE(run.err.count('\n'), 1);
    QVERIFY2(run.err.contains("VEXMORA_VPN_PASSWORD is not UTF-8 text"), qPrintable(run.err));
    // Looks for the readable start of the password, so a message that broke off at the bad byte is
    // caught as well.
    QVERIFY2(!run.err.contains("Pass"), "the password was written out");
    QVERIFY(!QFile::exists(home.filePath(".vexmora-vpn/ss-config.json")));
}

void TestProgram::deployment_settings_data()
{
    QTest::addColumn<QString>("host");  // "<unset>": no variable, then `file` is used
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("file");  // deployment.conf; "<dir>": a directory in its place
    QTest::addColumn<bool>("starts");

    const QString unset = "<unset>";
    QTest::newRow("empty host") << ""
                                << "Secret12" << QByteArray() << false;
    QTest::newRow("spaces") << "   "
                            << "Secret12" << QByteArray() << false;
    QTest::newRow("IPv6 host") << "2001:db8::1"
                               << "Secret12" << QByteArray() << true;
    QTest::newRow("host name") << "vpn.example.org"
                               << "Secret12" << QByteArray() << true;
    QTest::newRow("host that is no name") << "vpn_example!org"
                                          << "Secret12" << QByteArray() << false;
    QTest::newRow("IPv6 host in brackets") << "[2001:db8::1]"
                                           << "Secret12" << QByteArray() << false;
    QTest::newRow("empty password") << "192.0.2.1"
                                    << "" << QByteArray() << false;
    QTest::newRow("nothing at all") << unset << unset << QByteArray() << false;
    // The length is given because the bytes include a zero, at which a plain C string would end:
    // 15 bytes for the host line, 9 for the key and its equals sign and 3 for the value make 27.
    QTest::newRow("file that is not text")
        << unset << unset << QByteArray("host=192.0.2.1\npassword=\xff\x00\x01", 27) << false;
    QTest::newRow("directory in place of the file") << unset << unset << QByteArray("<dir>") << false;
    QTest::newRow("settings file") << unset << unset << QByteArray("host=192.0.2.1\npassword=FileSecret12\n") << true;
    QTest::newRow("very long password") << "192.0.2.1" << QString(4000, 'L') << QByteArray() << true;
    // Characters below 0x20 have to be escaped in JSON; the test reads the file back with a JSON
    // parser and expects the same text.
    QTest::newRow("control characters") << "192.0.2.1"
                                        << "Tab\tBell\aEsc\x1b" << QByteArray() << true;
}

void TestProgram::deployment_settings()
{
    QFETCH(QString, host);
    QFETCH(QString, password);
    QFETCH(QByteArray, file);
    QFETCH(bool, starts);

    QTemporaryDir home;
    QProcessEnvironment env = environment(home.path());
    // The test's own environment may carry these variables, and with them set the rows that rely
    // on the file would not use it.
    env.remove("VEXMORA_VPN_HOST");
    env.remove("VEXMORA_VPN_PASSWORD");
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    // An empty host is still set as an empty variable, a different case from no variable at all.
    if (host != "<unset>")
        env.insert("VEXMORA_VPN_HOST", host);
    if (password != "<unset>")
        env.insert("VEXMORA_VPN_PASSWORD", password);
    const QString conf = home.filePath("config/vexmora-vpn/deployment.conf");
    if (file == "<dir>")
        QDir().mkpath(conf);
    else if (!file.isEmpty())
        QVERIFY(write_file(conf, file));

    const Run run = run_program(env, home.path(), starts ? SIGTERM : 0);
    const QString secret = file.contains("FileSecret12") ? QString("FileSecret12") : password;
    // An empty password would be found in any string, and the marker for no variable is no secret,
    // so both are left out of the search.
    if (secret.size() > 3 && secret != "<unset>")
        QVERIFY2(!run.out.contains(secret) && !run.err.contains(secret), "the password was written out");
    if (!starts) {
        QCOMPARE(run.exit_code, 1);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY2(run.err.contains("deployment") && run.err.contains(conf), qPrintable(run.err));
        return;
    }
    QCOMPARE(run.exit_code, 0);
    QFile config(home.filePath(".vexmora-vpn/ss-config.json"));
    QVERIFY(config.open(QIODevice::ReadOnly));
    const QJsonObject parsed = QJsonDocument::fromJson(config.readAll()).object();
    QCOMPARE(parsed.value("server").toString(), file.isEmpty() ? host : QString("192.0.2.1"));
    QCOMPARE(parsed.value("password").toString(), file.isEmpty() ? password : secret);
}

void TestProgram::own_preference_beside_the_machine_server_data()
{
    QTest::addColumn<QByteArray>("own");    // the user's deployment.conf
    QTest::addColumn<QString>("server");    // ss-config.json's "server:port method password"; empty: no start
    QTest::addColumn<QString>("own_line");  // what the log says of the user's file, after the directory's lines
    QTest::addColumn<QString>("refusal");   // standard error when it does not start

    const QString machine_server = "198.51.100.7:8388 aes-256-gcm MachineSecret12";
    const QString none;
    QTest::newRow("connect_at_start") << QByteArray("connect_at_start=true\n") << machine_server
                                      << "[Config] ✅ Your own settings from <own>: connect_at_start=true" << none;
    QTest::newRow("check_url and connect_at_start, CR LF and a comment")
        << QByteArray("# mine\r\ncheck_url=http://check.example/\r\nconnect_at_start=true\r\n") << machine_server
        << "[Config] ✅ Your own settings from <own>: check_url=http://check.example/, connect_at_start=true" << none;
    // The user's file gives no port or method, and the result is 17943 and chacha20-ietf-poly1305,
    // not the machine's 8388 and aes-256-gcm: the two files are not merged once the user names a
    // server.
    QTest::newRow("the user's own server: nothing of the machine's")
        << QByteArray("host=192.0.2.1\npassword=UserSecret12\nconnect_at_start=true\n")
        << "192.0.2.1:17943 chacha20-ietf-poly1305 UserSecret12" << none << none;
    // The machine's server is usable in this row too; the bad preference alone stops the start.
    QTest::newRow("a preference that is neither true nor false")
        << QByteArray("connect_at_start=yes\n") << none << none
        << "Vexmora VPN: connect_at_start (from the file) is \"yes\"; it takes true or false\n";
}

// The real program with an administrator's server in /etc/vexmora-vpn (a private mount) and one
// preference in the user's own file.
void TestProgram::own_preference_beside_the_machine_server()
{
    QFETCH(QByteArray, own);
    QFETCH(QString, server);
    QFETCH(QString, own_line);
    QFETCH(QString, refusal);

    QTemporaryDir home;
    QTemporaryDir machine;
    QVERIFY(write_file(machine.filePath("vexmora-vpn/deployment.conf"),
                       "host=198.51.100.7\nport=8388\nmethod=aes-256-gcm\npassword=MachineSecret12\n"));
    QProcessEnvironment env = environment(home.path());
    for (const char* variable : {"VEXMORA_VPN_HOST", "VEXMORA_VPN_PASSWORD", "VEXMORA_VPN_CHECK_URL"})
        env.remove(variable);
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    const QString own_file = home.filePath("config/vexmora-vpn/deployment.conf");
    QVERIFY(write_file(own_file, own));

    // The launcher gets the directory to show as the machine's settings; run_program adds the
    // program's path as the last argument.
    const QStringList launcher{testsupport::tests_dir() + "/support/with-machine-settings",
                               machine.filePath("vexmora-vpn")};
    const Run run = run_program(env, home.path(), server.isEmpty() ? 0 : SIGTERM, launcher);
    // Both MachineSecret12 and UserSecret12 end in Secret12, so one search covers the two.
    QVERIFY2(!run.out.contains("Secret12") && !run.err.contains("Secret12"), "the password was written out");
    const QString config_json = home.filePath(".vexmora-vpn/ss-config.json");
    if (server.isEmpty()) {
        QCOMPARE(run.exit_code, 1);
        QCOMPARE(run.err, refusal);
        QVERIFY(!QFile::exists(config_json));
        return;
    }
    QCOMPARE(run.exit_code, 0);
    const QString app_dir = home.filePath(".vexmora-vpn");
    QStringList expected_start{"[Config] ✅ Application directory initialized: " + app_dir,
                               "[Config] ✅ Config file path: " + app_dir + "/config.json"};
    if (!own_line.isEmpty())
        expected_start << QString(own_line).replace("<own>", own_file);
    const QStringList lines = run.log_lines();
    QCOMPARE(lines.mid(0, expected_start.size()), expected_start);
    // The next line must belong to another part of the log. In the row with the user's own server
    // own_line is empty, so this is what shows that no line about own settings was written.
    QVERIFY2(!lines.value(expected_start.size()).startsWith("[Config]"), qPrintable(run.out));
    QFile written(config_json);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QJsonObject parsed = QJsonDocument::fromJson(written.readAll()).object();
    // toInt gives 0 for a port written as a string, so the port has to be a JSON number for the
    // texts to match.
    QCOMPARE(QString("%1:%2 %3 %4")
                 .arg(parsed.value("server").toString())
                 .arg(parsed.value("server_port").toInt())
                 .arg(parsed.value("method").toString(), parsed.value("password").toString()),
             server);
}

QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
