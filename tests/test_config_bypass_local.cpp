// The deployment setting bypass_local: whether the local network stays out of the tunnel.
#include "config/config.h"
#include "test_support.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;

class TestConfigBypassLocal : public QObject {
    Q_OBJECT

private slots:
    void bypass_local_data();
    void bypass_local();
};

void TestConfigBypassLocal::bypass_local_data()
{
    // The environment's value ("<unset>": not there), the deployment file's lines, and the setting
    // in use ("<error>" when start-up stops).
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("used");
    const QByteArray settings("host=192.0.2.1\npassword=Secret99\n");
    QTest::newRow("nowhere: bypassed") << "<unset>" << settings << "true";
    QTest::newRow("false in the file") << "<unset>" << settings + "bypass_local = false\n"
                                       << "false";
    QTest::newRow("true in the file") << "<unset>" << settings + "bypass_local=true\n"
                                      << "true";
    QTest::newRow("the environment wins") << "false" << settings + "bypass_local=true\n"
                                          << "false";
    QTest::newRow("neither true nor false") << "<unset>" << settings + "bypass_local=no\n"
                                            << "<error>";
    QTest::newRow("empty in the environment") << "" << settings << "<error>";
    QTest::newRow("another case") << "False" << settings << "<error>";
}

void TestConfigBypassLocal::bypass_local()
{
    QFETCH(QString, environment);
    QFETCH(QByteArray, file);
    QFETCH(QString, used);
    QTemporaryDir root;
    const QStringList files{root.filePath("deployment.conf")};
    QVERIFY(write_file(files[0], file));
    QProcessEnvironment env;
    if (environment != "<unset>")
        env.insert("VEXMORA_VPN_BYPASS_LOCAL", environment);
    try {
        const bool bypassed = config::bypass_local(env, config::load_deployment(env, files));
        QCOMPARE(QString(bypassed ? "true" : "false"), used);
    } catch (const config::StartupError& failure) {
        QVERIFY2(used == "<error>", failure.what());
        QVERIFY2(QString(failure.what()).contains("it takes true or false"), failure.what());
    }
}

QTEST_GUILESS_MAIN(TestConfigBypassLocal)
#include "test_config_bypass_local.moc"
