// Where the Windows program looks for ss-local.exe. The path rules are plain text and tested here;
// the search itself runs under Wine in the Windows end-to-end tests.
#include "process/windows_program_search.h"
#include "test_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using testsupport::write_file;

// Checks three steps of the lookup: is_absolute judges a single path, directories turns the
// program's own directory and a PATH string into an ordered list, and find returns the first match
// in such a list. Qt Test runs the private slots, and calls absolute_paths and search_order once
// for each row their _data slots add. Those two work on strings alone, while the last slot builds
// real directories and files in a temporary directory.
class TestWindowsProgramSearch : public QObject {
    Q_OBJECT

private slots:
    void absolute_paths_data();
    void absolute_paths();
    void search_order_data();
    void search_order();
    void first_directory_holding_a_file_wins();
};

void TestWindowsProgramSearch::absolute_paths_data()
{
    // Column names and types must match the QFETCH calls in absolute_paths, since they are looked
    // up by name at run time.
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("absolute");
    QTest::newRow("drive root, backslash") << "C:\\Program Files\\Tools" << true;
    QTest::newRow("drive root, slash") << "d:/tools" << true;
    QTest::newRow("drive root alone") << "C:\\" << true;
    QTest::newRow("UNC share") << "\\\\server\\share\\bin" << true;
    QTest::newRow("UNC share with slashes") << "//server/share" << true;
    QTest::newRow("drive without root: that drive's current directory") << "C:tools" << false;
    QTest::newRow("drive letter alone") << "C:" << false;
    QTest::newRow("root of the current drive") << "\\tools" << false;
    QTest::newRow("POSIX-style root") << "/usr/bin" << false;
    QTest::newRow("relative") << "bin" << false;
    QTest::newRow("current directory") << "." << false;
    QTest::newRow("parent directory") << "..\\bin" << false;
    QTest::newRow("empty") << "" << false;
    // Two separators must be followed directly by a server name; a third one leaves that name
    // empty.
    QTest::newRow("three separators") << "\\\\\\server" << false;
    QTest::newRow("unexpanded variable") << "%SystemRoot%\\system32" << false;
    QTest::newRow("digit as drive") << "1:\\tools" << false;
    // Unicode counts this character as a letter, so a check as broad as QChar::isLetter would
    // wrongly accept it as a drive.
    QTest::newRow("non-ASCII letter as drive") << QStringLiteral("é:\\tools") << false;
}

void TestWindowsProgramSearch::absolute_paths()
{
    QFETCH(QString, path);
    QFETCH(bool, absolute);
    QCOMPARE(windows_program_search::is_absolute(path), absolute);
}

void TestWindowsProgramSearch::search_order_data()
{
    QTest::addColumn<QString>("own");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("expected");
    const QString own = QStringLiteral("C:\\Program Files\\Vexmora VPN");
    QTest::newRow("own directory first, then PATH in order")
        << own << "C:\\Windows\\system32;D:\\shadowsocks"
        << QStringList{own, "C:\\Windows\\system32", "D:\\shadowsocks"};
    // Splitting at the semicolons gives eight entries, the first and last of them empty; only
    // C:\ok is absolute.
    QTest::newRow("empty, relative and current-directory entries skipped")
        << own << ";.;bin;C:tools;\\tools;..;C:\\ok;" << QStringList{own, "C:\\ok"};
    // The quotes have to go before the entry is judged, or a quote would stand where the drive
    // letter belongs.
    QTest::newRow("quoted entry unquoted") << own << "\"C:\\Program Files\\Tools\";\\\\srv\\share\\bin"
                                           << QStringList{own, "C:\\Program Files\\Tools", "\\\\srv\\share\\bin"};
    QTest::newRow("spaces around entries") << own << "  C:\\a  ; D:\\b" << QStringList{own, "C:\\a", "D:\\b"};
    QTest::newRow("no PATH") << own << "" << QStringList{own};
    QTest::newRow("own directory unknown") << ""
                                           << "C:\\a" << QStringList{"C:\\a"};
    // The own directory is held to the same rule as the PATH entries: a relative one is dropped,
    // not resolved.
    QTest::newRow("own directory relative") << "bin"
                                            << "C:\\a" << QStringList{"C:\\a"};
}

void TestWindowsProgramSearch::search_order()
{
    QFETCH(QString, own);
    QFETCH(QString, path);
    QFETCH(QStringList, expected);
    QCOMPARE(windows_program_search::directories(own, path), expected);
}

void TestWindowsProgramSearch::first_directory_holding_a_file_wins()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QDir dir(root.path());
    for (const char* name : {"empty", "has-directory", "first", "second"})
        QVERIFY(dir.mkdir(QLatin1String(name)));
    // A directory of that name is not a program.
    QVERIFY(dir.mkdir(QStringLiteral("has-directory/ss-local.exe")));
    QVERIFY(write_file(dir.filePath("first/ss-local.exe"), "first"));
    QVERIFY(write_file(dir.filePath("second/ss-local.exe"), "second"));

    // The order matters: two directories without a usable file come first, and "second" also holds
    // a match that must lose to "first".
    const QStringList directories{dir.filePath("empty"), dir.filePath("has-directory"), dir.filePath("first"),
                                  dir.filePath("second")};
    // QDir::filePath joins with forward slashes, so the expected path is converted to the
    // platform's separators.
    QCOMPARE(windows_program_search::find(QStringLiteral("ss-local.exe"), directories),
             QDir::toNativeSeparators(dir.filePath("first/ss-local.exe")));
    // mid(3) leaves only "second", which shows its file can be found and lost above by order
    // alone.
    QCOMPARE(windows_program_search::find(QStringLiteral("ss-local.exe"), directories.mid(3)),
             QDir::toNativeSeparators(dir.filePath("second/ss-local.exe")));
    // mid(0, 2) keeps "empty" and "has-directory": no match yields an empty string, as does an
    // empty list.
    QCOMPARE(windows_program_search::find(QStringLiteral("ss-local.exe"), directories.mid(0, 2)), QString());
    QCOMPARE(windows_program_search::find(QStringLiteral("ss-local.exe"), QStringList()), QString());
}

QTEST_GUILESS_MAIN(TestWindowsProgramSearch)
#include "test_windows_program_search.moc"
