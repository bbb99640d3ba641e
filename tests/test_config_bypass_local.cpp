// The deployment setting bypass_local: whether the local network stays out of the tunnel.
#include "config/config.h"
#include "setting_in_use.h"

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
    const auto [bypassed, reason] =
        setting_in_use("VEXMORA_VPN_BYPASS_LOCAL", environment, file,
                       [](const QProcessEnvironment& env, const config::Deployment& deployment) {
                           return QString(config::bypass_local(env, deployment) ? "true" : "false");
                       });
    QVERIFY2(bypassed == used, qPrintable(bypassed + " " + reason));
    if (used == REFUSED)
        QVERIFY2(reason.contains("it takes true or false"), qPrintable(reason));
}

QTEST_GUILESS_MAIN(TestConfigBypassLocal)
#include "test_config_bypass_local.moc"
