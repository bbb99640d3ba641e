// The pieces behind the tray's "Start at login" and "Copy terminal proxy settings": the autostart
// entry, launched the way GNOME's session launches it (GLib's desktop entry code), and the lines a
// shell needs.
#include "gui/autostart.h"
#include "gui/terminal_settings.h"
#include "gui/xdg_autostart.h"
#include "test_support.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::WAIT_MS;
using testsupport::write_file;

// Checks generated text in two ways: by exact comparison for the shell lines, and by having the
// desktop's own tools read and launch the autostart entry. The launching test works in a temporary
// folder with a small script as the program. The last two tests use the autostart folder under
// XDG_CONFIG_HOME and share its state, so the first of them has to leave no entry behind for the
// second to find autostart off.
class TestDesktopIntegration : public QObject {
    Q_OBJECT

private slots:
    void terminal_settings_data();
    void terminal_settings();
    void autostart_entry_starts_the_program_data();
    void autostart_entry_starts_the_program();
    void a_percent_in_the_path_is_doubled();
    void autostart_is_set_and_removed();
    void a_path_an_entry_cannot_hold_is_refused();
};

void TestDesktopIntegration::terminal_settings_data()
{
    QTest::addColumn<int>("http_port");  // 0: the HTTP front does not listen
    // Held as a plain int, so the enum needs no registration with Qt's type system; the test casts
    // it back to Shell.
    QTest::addColumn<int>("shell");
    QTest::addColumn<QString>("text");
    // POSIX shells get the names in both cases, since programs differ in which they read. The
    // scheme socks5h leaves resolving host names to the proxy, where socks5 would have the client
    // do it.
    QTest::newRow("POSIX, SOCKS5 only")
        << 0 << int(Shell::Posix)
        << "export ALL_PROXY=socks5h://127.0.0.1:1080 all_proxy=socks5h://127.0.0.1:1080\n"
           "export NO_PROXY=localhost,127.0.0.1,::1 no_proxy=localhost,127.0.0.1,::1\n";
    QTest::newRow("POSIX, with the HTTP front")
        << 1081 << int(Shell::Posix)
        << "export ALL_PROXY=socks5h://127.0.0.1:1080 all_proxy=socks5h://127.0.0.1:1080\n"
           "export HTTP_PROXY=http://127.0.0.1:1081 http_proxy=http://127.0.0.1:1081 "
           "HTTPS_PROXY=http://127.0.0.1:1081 https_proxy=http://127.0.0.1:1081\n"
           "export NO_PROXY=localhost,127.0.0.1,::1 no_proxy=localhost,127.0.0.1,::1\n";
    QTest::newRow("PowerShell, SOCKS5 only") << 0 << int(Shell::PowerShell)
                                             << "$env:ALL_PROXY = \"socks5h://127.0.0.1:1080\"\n"
                                                "$env:NO_PROXY = \"localhost,127.0.0.1,::1\"\n";
    QTest::newRow("PowerShell, with the HTTP front") << 1081 << int(Shell::PowerShell)
                                                     << "$env:ALL_PROXY = \"socks5h://127.0.0.1:1080\"\n"
                                                        "$env:HTTP_PROXY = \"http://127.0.0.1:1081\"\n"
                                                        "$env:HTTPS_PROXY = \"http://127.0.0.1:1081\"\n"
                                                        "$env:NO_PROXY = \"localhost,127.0.0.1,::1\"\n";
}

void TestDesktopIntegration::terminal_settings()
{
    QFETCH(int, http_port);
    QFETCH(int, shell);
    QFETCH(QString, text);
    // A port of 0 in the table becomes nullopt, which leaves out the HTTP lines; 1081 is passed on
    // as a value and adds them.
    QCOMPARE(terminal_proxy_settings(1080, http_port ? std::optional<int>(http_port) : std::nullopt, Shell(shell)),
             text);
}

void TestDesktopIntegration::autostart_entry_starts_the_program_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain") << "bin";
    QTest::newRow("a space") << "My Programs";
    // Double quote, dollar, backtick and backslash stay special inside a quoted Exec argument and
    // need escaping. If one were missed, $HOME for instance might be expanded and the path would
    // no longer lead to the script.
    QTest::newRow("quote, dollar, backtick, backslash") << "it's \"$HOME\" `x` a\\b";
    QTest::newRow("beyond ASCII") << "Programme é ✓";
}

// The entry is checked by desktop-file-validate and launched through GLib's GDesktopAppInfo (which
// GNOME's session uses for autostart): the program at that path must start with --minimized.
void TestDesktopIntegration::autostart_entry_starts_the_program()
{
    QFETCH(QString, folder);
    QTemporaryDir root;
    const QString program = root.filePath(folder + "/vexmora-vpn");
    const QString started = root.filePath("started");
    // The script records its own path and its arguments, each followed by a bar, because printf
    // repeats its format for every argument. A path wrongly split at a space would show up as an
    // additional field.
    QVERIFY(write_file(program, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$VEXMORA_STARTED\"\n"));
    // Without the execute bit the entry could not be launched, however well it is written.
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString entry = root.filePath("vexmora-vpn.desktop");
    QVERIFY(write_file(entry, autostart::desktop_entry(program).toUtf8()));

    QProcess validate;
    validate.start("desktop-file-validate", {entry});
    QVERIFY(validate.waitForFinished(WAIT_MS));
    QVERIFY2(validate.exitCode() == 0, validate.readAllStandardOutput().constData());

    QProcess python;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The path travels through the environment: python inherits it and passes it on to the program
    // it launches. The entry itself stays free of anything that belongs to the test.
    env.insert("VEXMORA_STARTED", started);
    python.setProcessEnvironment(env);
    // A launch that fails raises an exception or trips the assertion. Either way python exits with
    // a code other than 0 and the reason on its error output.
    python.start("/usr/bin/python3", {"-c",
                                      "import sys\nfrom gi.repository import Gio\n"
                                      "app = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
                                      "assert app.launch([], None)",
                                      entry});
    QVERIFY(python.waitForFinished(WAIT_MS));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    // Gives an empty string as long as the record does not exist. launch() does not wait for the
    // program, so the comparison below calls this again and again until the script has written its
    // line.
    const auto recorded = [&] {
        QFile record(started);
        return record.open(QIODevice::ReadOnly) ? QString::fromUtf8(record.readAll()) : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(recorded(), program + "|--minimized|", WAIT_MS);
}

// A % starts a field code in Exec and is doubled. (GLib checks that the program exists before it
// undoes the doubling, so it refuses such an entry; the doubled text is still the correct one.)
void TestDesktopIntegration::a_percent_in_the_path_is_doubled()
{
    QVERIFY(
        autostart::desktop_entry("/opt/100%f/vexmora-vpn").contains("\nExec=/opt/100%%f/vexmora-vpn --minimized\n"));
    // Two rules at once: the space calls for quotes around the path, and the % is doubled inside
    // them too. The option stays outside the quotes, or it would become part of the program's
    // name.
    QVERIFY(
        autostart::desktop_entry("/opt/a b%/vexmora-vpn").contains("\nExec=\"/opt/a b%%/vexmora-vpn\" --minimized\n"));
}

void TestDesktopIntegration::autostart_is_set_and_removed()
{
    // Needs XDG_CONFIG_HOME to be set for the test run. It has to name a folder that belongs to
    // the tests, since an entry is written there and removed again.
    const QString entry = qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/vexmora-vpn.desktop";
    QCOMPARE(autostart::entry_path(), entry);
    QVERIFY(!autostart::enabled());
    autostart::set_enabled(true, "/opt/vexmora/vexmora-vpn");
    QVERIFY(autostart::enabled());
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(file.readAll()).contains("\nExec=/opt/vexmora/vexmora-vpn --minimized\n"));
    autostart::set_enabled(false, "/opt/vexmora/vexmora-vpn");
    QVERIFY(!autostart::enabled());
    // enabled() answering false is not enough by itself; the file has to be gone as well.
    QVERIFY(!QFile::exists(entry));
    autostart::set_enabled(false, "/opt/vexmora/vexmora-vpn");  // removing what is not there is fine
}

void TestDesktopIntegration::a_path_an_entry_cannot_hold_is_refused()
{
    // A line break would end the Exec line in the middle of the path and turn the rest into a line
    // of its own, so no entry can be made from such a path.
    QVERIFY_EXCEPTION_THROWN(autostart::desktop_entry("/opt/odd\nname/vexmora-vpn"), std::runtime_error);
    QVERIFY_EXCEPTION_THROWN(autostart::set_enabled(true, "/opt/odd\rname/vexmora-vpn"), std::runtime_error);
    // The refusal must come before anything is written, or a broken entry would be left in the
    // autostart folder.
    QVERIFY(!autostart::enabled());
}

QTEST_GUILESS_MAIN(TestDesktopIntegration)
#include "test_desktop_integration.moc"
