/*
 * Asks GLib and KDE's own tool how they see the proxy settings, each through a short-lived child
 * process whose printed text is the answer.
 */
#include "proxy_readers.h"

#include "test_support.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace testsupport {

QString gnome_resolved_proxy(const QString& url)
{
    QProcess python;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("GIO_USE_PROXY_RESOLVER", "gnome");
    env.insert("XDG_CURRENT_DESKTOP", "GNOME");
    python.setProcessEnvironment(env);
    python.start("/usr/bin/python3", {"-c",
                                      "import sys\nfrom gi.repository import Gio\n"
                                      "r = Gio.ProxyResolver.get_default()\n"
                                      "assert type(r).__gtype__.name == 'GProxyResolverGnome', type(r).__gtype__.name\n"
                                      "print(r.lookup(sys.argv[1], None)[0])",
                                      url});
    python.waitForFinished(WAIT_MS);
    // The two streams are joined so that a failed assert, such as another resolver being in use,
    // comes back as its traceback instead of a proxy.
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed() +
           QString::fromUtf8(python.readAllStandardError()).trimmed();
}

QString kde_key(const QString& key)
{
    QProcess tool;
    tool.start("/usr/bin/kreadconfig5",
               {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, "--default", "(absent)"});
    tool.waitForFinished(WAIT_MS);
    QString value = QString::fromUtf8(tool.readAllStandardOutput());
    // Only the newline printed after the value goes; trimmed() would also take blanks that belong
    // to the value.
    value.chop(1);
    return value;
}

}  // namespace testsupport
