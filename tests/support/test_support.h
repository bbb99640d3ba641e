#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

#include <sys/types.h>

class QTemporaryFile;

// Shared fixtures of the test suite: fake programs on PATH, captured log output, and the real
// ss-server and a web page on loopback for traffic through the tunnel.
namespace testsupport {

// How long a test waits for something to happen before it gives up, in milliseconds. A wait ends as
// soon as what it waits for has happened: this only decides when a test fails. It is sized for the
// sanitized build on a busy two-core machine, where starting or ending a process, a round trip
// through the tunnel, D-Bus or X can take many times what it takes on an idle machine. Waits whose
// length is what a test is about (the program's own deadlines) keep their own numbers.
inline constexpr int WAIT_MS = 60000;

QString tests_dir();
// The folder holding the fake ss-local of one scenario (tests/fakes/<scenario>).
QString fake_bin(const QString& scenario);

// Puts a folder first on PATH (or makes it the whole PATH) for as long as it lives.
class PathOverride {
public:
    enum Mode { Prepend, Replace };
    explicit PathOverride(const QString& folder, Mode mode = Prepend);
    ~PathOverride();

private:
    QByteArray saved_;
};

// Runs with `dir` as working directory and `path` as PATH for as long as it lives.
class Surroundings {
public:
    Surroundings(const QString& dir, const QByteArray& path);
    ~Surroundings();

private:
    QString saved_dir_;
    QByteArray saved_path_;
};

// Writes an executable (owner only) script to `path`: a program planted where a search should not look.
bool plant_program(const QString& path, const QByteArray& script);

// Captures what this process writes to standard output (the program's log, and the output of
// child programs that share it). On destruction the text is echoed to the real output, so that
// test failures printed meanwhile are not lost. Reading it takes no new descriptor, so it works
// while the process has none to spare.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    QString text() const;
    QStringList lines() const;

private:
    int saved_fd_ = -1;
    int read_fd_ = -1;
    QString path_;
};

// True once the process is gone: no /proc entry, or a zombie nobody has reaped yet.
bool process_gone(qint64 pid);
bool port_free(quint16 port);
// Empty when 1080 and 17943 are free, else a message saying what holds them.
QString tunnel_ports_problem();
// PIDs of every running (non-zombie) process whose command name is `name`.
QList<qint64> running_processes(const QString& name);
// The same, limited to children of this process (other test runs on the machine do not count).
QList<qint64> child_processes(const QString& name);

// The real ss-server on 127.0.0.1:17943 with the password of this test run.
class TunnelServer {
public:
    TunnelServer();
    ~TunnelServer();
    // Empty on success, else what went wrong. `far_side_names` resolve to 127.0.0.1 for ss-server
    // alone (its own /etc/hosts, through support/with-hosts): this process cannot resolve them.
    QString start(const QStringList& far_side_names = {});
    // A far side that has gone away, and its return (with the same names) while ss-local stays up;
    // with `password` (empty: this test run's) it returns as a server that knows another one.
    void stop();
    QString restart(const QString& password = QString());

private:
    std::unique_ptr<QProcess> server_;
    std::unique_ptr<QTemporaryFile> hosts_;
    QString program_;
    QStringList arguments_;

    QString launch();
};

// A small web page served on loopback by python3's http.server.
class PageServer {
public:
    static constexpr char CONTENT[] = "hello through the tunnel\n";
    PageServer() = default;
    ~PageServer();
    QString start();
    QString url() const;

private:
    std::unique_ptr<QProcess> server_;
    QString folder_;
    quint16 port_ = 0;
};

// Runs the real gsettings (in the test's own settings store) and returns what it printed, trimmed.
QString gsettings(const QStringList& arguments);
// The GNOME proxy's mode, SOCKS host and SOCKS port as gsettings prints them.
QStringList proxy_keys();

// Empty when GNOME's settings go to the test's own dconf store, on a session bus of the test run's
// own under a temporary XDG_RUNTIME_DIR (tests/support/isolated-run); otherwise why not.
QString isolated_store_problem();
// What the user has set under /system/proxy/ (`dconf dump`): empty when every key is at its default.
QString dconf_dump();

// A full disk under the dconf store: a small tmpfs mounted on $XDG_CONFIG_HOME/dconf (in the test
// run's own mount namespace), holding the database as it was. dconf then cannot save a write, which
// gsettings takes with exit status 0. When it ends, the database dconf last saved there goes back to
// the disk beneath.
class FullSettingsStore {
public:
    ~FullSettingsStore();
    // Empty on success, else what went wrong. Nothing is written to the store until fill().
    QString mount();
    // Takes the rest of the room, so that the next save fails.
    QString fill();
    // Gives the room back: writes are saved again.
    void free_room();

private:
    QString folder_;
    bool mounted_ = false;
};

// Fetches `url` through the SOCKS5 listener on 127.0.0.1:1080 with curl; returns the body.
QByteArray fetch_through_tunnel(const QString& url);

// Writes `contents` to `path`, creating its folder first; false when that fails.
bool write_file(const QString& path, const QByteArray& contents);
// What `path` holds; empty when it cannot be read.
QByteArray read_all(const QString& path);
// The permission bits of `path` (following a link); 0 when it does not exist.
mode_t mode_of(const QString& path);

// Reads the standard output of a started process until it holds `marker`, the process ends or
// `timeout_ms` pass. Returns everything read.
QString read_output_until(QProcess& process, const QString& marker, int timeout_ms = WAIT_MS);

// Starts support/tunnel_holder (a program that connects, reports "TUNNEL_UP PID=<ss-local>" and
// waits to be killed). Returns its output up to the report, which lacks it when it never came.
QString start_tunnel_holder(QProcess& holder);

}  // namespace testsupport
