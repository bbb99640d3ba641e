/*
 * Gives tests a controlled world: scoped changes to PATH, the working directory and standard
 * output, real servers on loopback, a settings store that can be filled up, and probes of /proc,
 * ports and files. The steps that start a server or prepare the store return an empty string on
 * success and a message otherwise. A server counts as started once a TCP connection to its port
 * succeeds. The scoped classes change the state of the whole process and restore it in their
 * destructors, so overlapping ones have to end in reverse order. Child processes take the
 * environment as it is when they start.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

bool wait_until_listening(quint16 port, int msecs)
{
    QElapsedTimer clock;
    clock.start();
    // Each round tries a fresh socket. A refused connection fails at once, so the sleep keeps the
    // loop from spinning; a round takes up to about 250 ms, and the limit can be overrun by that
    // much.
    while (clock.elapsed() < msecs) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

void stop(std::unique_ptr<QProcess>& process)
{
    // A null pointer or an ended process needs nothing, so a destructor may call this again after
    // an explicit stop.
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(3000)) {
        process->kill();
        // SIGKILL cannot be ignored, so this wait needs no limit; it reaps the process before its
        // QProcess is destroyed or replaced.
        process->waitForFinished(-1);
    }
}

}  // namespace

QString tests_dir()
{
    const QString dir = qEnvironmentVariable("VEXMORA_TESTS_DIR");
    // qFatal ends the test program, so callers do not build paths from an empty folder.
    if (dir.isEmpty())
        qFatal("VEXMORA_TESTS_DIR is not set: run the tests through ctest");
    return dir;
}

QString fake_bin(const QString& scenario)
{
    return tests_dir() + QStringLiteral("/fakes/") + scenario;
}

PathOverride::PathOverride(const QString& folder, Mode mode) : saved_(qgetenv("PATH"))
{
    const QByteArray encoded = QFile::encodeName(folder);
    // With PATH at /usr/bin and the folder /f, Prepend gives /f:/usr/bin and Replace gives /f
    // alone.
    qputenv("PATH", mode == Replace ? encoded : encoded + ':' + saved_);
}

PathOverride::~PathOverride()
{
    qputenv("PATH", saved_);
}

Surroundings::Surroundings(const QString& dir, const QByteArray& path)
    : saved_dir_(QDir::currentPath()), saved_path_(qgetenv("PATH"))
{
    QDir::setCurrent(dir);
    qputenv("PATH", path);
}

Surroundings::~Surroundings()
{
    QDir::setCurrent(saved_dir_);
    qputenv("PATH", saved_path_);
}

bool plant_program(const QString& path, const QByteArray& script)
{
    // write_file() has closed the file by the time it returns; Linux refuses to execute a file
    // that is still open for writing.
    return write_file(path, script) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

StdoutCapture::StdoutCapture()
{
    // Text still in stdio's buffer belongs to the real output; flushed later, it would land in the
    // capture file.
    std::fflush(stdout);
    // mkstemp() writes the chosen name over the X's, so this has to be a writable array, and path_
    // is taken from it afterwards.
    char name[] = "/tmp/vexmora-stdout.XXXXXX";
    const int fd = mkstemp(name);
    path_ = QString::fromLocal8Bit(name);
    saved_fd_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    // Reading has a descriptor of its own, kept out of child programs by O_CLOEXEC. Descriptor 1
    // and the copies children inherit share one write offset, so their output follows on instead
    // of overwriting.
    read_fd_ = ::open(name, O_RDONLY | O_CLOEXEC);
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    // The real output is already back in place here, so the echo below goes there and not into the
    // file being read. read_fd_ has to stay open until this read is done.
    const QByteArray captured = text().toUtf8();
    std::fwrite(captured.constData(), 1, static_cast<size_t>(captured.size()), stdout);
    std::fflush(stdout);
    ::close(read_fd_);
    QFile::remove(path_);
}

QString StdoutCapture::text() const
{
    // Standard output is fully buffered when it goes to a file, so without the flush the latest
    // lines would be missing.
    std::fflush(stdout);
    QByteArray captured;
    char chunk[4096];
    ssize_t count = 0;
    // pread() takes its offset from the loop and leaves the descriptor's position alone, so each
    // call returns the capture from its beginning. The loop ends on 0 (end of file) or -1 (error).
    for (off_t offset = 0; (count = ::pread(read_fd_, chunk, sizeof chunk, offset)) > 0; offset += count)
        captured.append(chunk, static_cast<int>(count));
    return QString::fromUtf8(captured);
}

QStringList StdoutCapture::lines() const
{
    // "a\nb\n" splits into "a", "b" and an empty string, and that last one is dropped. Blank lines
    // in between stay, and an empty capture gives an empty list.
    QStringList all = text().split(QLatin1Char('\n'));
    if (!all.isEmpty() && all.last().isEmpty())
        all.removeLast();
    return all;
}

bool process_gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The state follows the command name, which is in parentheses and may itself hold spaces.
    const int after_name = text.lastIndexOf(')');
    // In "42 (my prog) Z 1" the state is two characters past the last parenthesis. A read that
    // gives no parenthesis, as when the process ends after the open, also counts as gone.
    return after_name < 0 || text.mid(after_name + 2, 1) == "Z";
}

bool port_free(quint16 port)
{
    QTcpServer server;
    // The port is held only until `server` goes out of scope, so the answer describes this moment
    // and reserves nothing.
    return server.listen(QHostAddress(QHostAddress::LocalHost), port);
}

QString tunnel_ports_problem()
{
    QStringList held;
    for (const quint16 port : {quint16(1080), quint16(17943)})
        if (!port_free(port))
            held << QString::number(port);
    if (held.isEmpty())
        return QString();
    return QStringLiteral("port(s) %1 on 127.0.0.1 are held by another program; these tests need them free")
        .arg(held.join(QStringLiteral(", ")));
}

QList<qint64> running_processes(const QString& name)
{
    QList<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // /proc also holds folders such as "self" and "sys", which are not processes.
        if (!numeric)
            continue;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        // The kernel keeps at most 15 characters of a command name in comm, so `name` must not be
        // longer. A process that ends after the listing fails to open and is left out.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.toUtf8() && !process_gone(pid))
            pids << pid;
    }
    return pids;
}

QList<qint64> child_processes(const QString& name)
{
    QList<qint64> children;
    for (const qint64 pid : running_processes(name)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // After the command name: state, then the parent's PID.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // For "7 (ss-local) S 42 7" the fields start with "S" and "42", so the process is kept
        // when 42 is this process's PID. Grandchildren do not match.
        if (fields.size() > 1 && fields[1].toLongLong() == QCoreApplication::applicationPid())
            children << pid;
    }
    return children;
}

TunnelServer::TunnelServer() = default;

TunnelServer::~TunnelServer()
{
    stop();
}

QString TunnelServer::start(const QStringList& far_side_names)
{
    // This has to come first: wait_until_listening() accepts any listener on 17943 and would take
    // another program's for ss-server.
    if (const QString problem = tunnel_ports_problem(); !problem.isEmpty())
        return problem;
    program_ = QStringLiteral("ss-server");
    arguments_ = QStringList{QStringLiteral("-s"), QStringLiteral("127.0.0.1"),
                             QStringLiteral("-p"), QStringLiteral("17943"),
                             QStringLiteral("-k"), qEnvironmentVariable("VEXMORA_VPN_PASSWORD"),
                             QStringLiteral("-m"), QStringLiteral("chacha20-ietf-poly1305")};
    if (!far_side_names.isEmpty()) {
        QFile system_hosts(QStringLiteral("/etc/hosts"));
        hosts_ = std::make_unique<QTemporaryFile>();
        if (!system_hosts.open(QIODevice::ReadOnly) || !hosts_->open())
            return QStringLiteral("cannot write the far side's hosts file");
        hosts_->write(system_hosts.readAll() + "\n127.0.0.1 " + far_side_names.join(QLatin1Char(' ')).toUtf8() + '\n');
        // The text has to leave QFile's buffer before the child reads the file by name. hosts_
        // stays a member because the temporary file is deleted with it, and restart() passes the
        // same name again.
        hosts_->flush();
        // The command becomes with-hosts, the hosts file, ss-server and its options, so program_
        // has to be put in the list before the next line replaces it.
        arguments_ = QStringList{hosts_->fileName(), program_} + arguments_;
        program_ = tests_dir() + QStringLiteral("/support/with-hosts");
    }
    return launch();
}

void TunnelServer::stop()
{
    ::testsupport::stop(server_);
}

QString TunnelServer::restart(const QString& password)
{
    stop();
    // The password is found by its option because its place varies: "-k" is at index 4 in the
    // plain command and at 6 behind with-hosts. arguments_ must have been filled by an earlier
    // start().
    arguments_[arguments_.indexOf(QStringLiteral("-k")) + 1] =
        password.isEmpty() ? qEnvironmentVariable("VEXMORA_VPN_PASSWORD") : password;
    return launch();
}

QString TunnelServer::launch()
{
    server_ = std::make_unique<QProcess>();
    server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_->setStandardOutputFile(QProcess::nullDevice());
    server_->start(program_, arguments_);
    if (!server_->waitForStarted(WAIT_MS))
        return QStringLiteral("cannot start ss-server (scripts/install-deps installs shadowsocks-libev): ") +
               server_->errorString();
    // waitForStarted() only tells that the program was executed; its port opens some time later.
    if (!wait_until_listening(17943, WAIT_MS))
        return QStringLiteral("ss-server did not listen on 127.0.0.1:17943");
    return QString();
}

PageServer::~PageServer()
{
    stop(server_);
    // folder_ is empty when start() never ran, and QDir of an empty path is the current directory,
    // which must not be deleted.
    if (!folder_.isEmpty())
        QDir(folder_).removeRecursively();
}

QString PageServer::start()
{
    // The PID keeps test programs that run at the same time out of each other's folders.
    folder_ = QDir::temp().filePath(QStringLiteral("vexmora-page-%1").arg(QCoreApplication::applicationPid()));
    QDir().mkpath(folder_);
    QFile page(folder_ + QStringLiteral("/page.txt"));
    if (!page.open(QIODevice::WriteOnly) || page.write(CONTENT) < 0)
        return QStringLiteral("cannot write the test page");
    // Closing writes out the buffered page before the server can be asked for it.
    page.close();
    {
        QTcpServer probe;  // a free port, released just before the server takes it
        probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
        port_ = probe.serverPort();
    }
    server_ = std::make_unique<QProcess>();
    server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_->setStandardOutputFile(QProcess::nullDevice());
    server_->start(QStringLiteral("python3"),
                   {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"),
                    QStringLiteral("127.0.0.1"), QString::number(port_), QStringLiteral("--directory"), folder_});
    if (!server_->waitForStarted(WAIT_MS))
        return QStringLiteral("cannot start python3's http.server: ") + server_->errorString();
    if (!wait_until_listening(port_, WAIT_MS))
        return QStringLiteral("the page server did not listen");
    return QString();
}

QString PageServer::url() const
{
    return QStringLiteral("http://127.0.0.1:%1/page.txt").arg(port_);
}

QString gsettings(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("/usr/bin/gsettings"), arguments);
    tool.waitForFinished(WAIT_MS);
    // Only standard output is returned, so a failed call that prints just an error gives an empty
    // string.
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

QStringList proxy_keys()
{
    // gsettings prints values in GVariant's text form: strings keep their single quotes, as in
    // 'none', and the port is a bare number.
    return {gsettings({QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")}),
            gsettings({QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.socks"), QStringLiteral("host")}),
            gsettings({QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy.socks"), QStringLiteral("port")})};
}

QString isolated_store_problem()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (qEnvironmentVariable("GSETTINGS_BACKEND") != QLatin1String("dconf"))
        return QStringLiteral("GSETTINGS_BACKEND is not dconf");
    // The slash is part of the prefix so that a sibling such as /tmpfoo does not pass for a folder
    // in /tmp.
    if (!qEnvironmentVariable("XDG_CONFIG_HOME").startsWith(QDir::tempPath() + QLatin1Char('/')) ||
        !runtime.startsWith(QDir::tempPath() + QLatin1Char('/')))
        return QStringLiteral("XDG_CONFIG_HOME or XDG_RUNTIME_DIR is not a temporary folder");
    // With a runtime folder of /tmp/r the address has to begin with unix:path=/tmp/r/bus. Only the
    // start is compared, as a bus address may go on with a guid.
    if (!qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").startsWith(QStringLiteral("unix:path=") + runtime + "/bus"))
        return QStringLiteral("the session bus is not the test run's own");
    return QString();
}

QString dconf_dump()
{
    QProcess tool;
    tool.start(QStringLiteral("/usr/bin/dconf"), {QStringLiteral("dump"), QStringLiteral("/system/proxy/")});
    tool.waitForFinished(WAIT_MS);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

namespace {

// Runs a system tool to its end; empty when it succeeded, else what it said.
QString run_system_tool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    // Success means ending in time, not by a signal, and with exit code 0. errorString() explains
    // a tool that could not be started and so printed nothing.
    if (!tool.waitForFinished(WAIT_MS) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return program + ' ' + arguments.join(' ') + ": " + QString::fromUtf8(tool.readAll()) + tool.errorString();
    return QString();
}

}  // namespace

FullSettingsStore::~FullSettingsStore()
{
    if (!mounted_)
        return;
    // What dconf saved on the small file system goes back onto the disk beneath it.
    QFile saved(folder_ + QStringLiteral("/user"));
    const QByteArray database = saved.open(QIODevice::ReadOnly) ? saved.readAll() : QByteArray();
    saved.close();
    // Lazily: this process (GIO's dconf reader) may still map the database there.
    run_system_tool(QStringLiteral("umount"), {QStringLiteral("--lazy"), folder_});
    // A lazy unmount takes the mount off the path at once, even while a mapping keeps the old file
    // system alive, so this write reaches the disk beneath.
    write_file(folder_ + QStringLiteral("/user"), database);
    // dconf's readers notice a new database only when dconf-service has saved one: a write elsewhere
    // and its reset make it save twice.
    for (const QString& action : {QStringLiteral("write"), QStringLiteral("reset")}) {
        QStringList arguments{action, QStringLiteral("/vexmora-test/saved")};
        if (action == QLatin1String("write"))
            arguments << QStringLiteral("true");
        run_system_tool(QStringLiteral("/usr/bin/dconf"), arguments);
    }
}

QString FullSettingsStore::mount()
{
    folder_ = QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath(QStringLiteral("dconf"));
    QDir().mkpath(folder_);
    QFile saved(folder_ + QStringLiteral("/user"));
    // The database is read before the mount hides it, then copied onto the tmpfs below. An empty
    // result means there is nothing to copy.
    const QByteArray database = saved.open(QIODevice::ReadOnly) ? saved.readAll() : QByteArray();
    const QString error =
        run_system_tool(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                  QStringLiteral("size=256k"), QStringLiteral("tmpfs"), folder_});
    if (!error.isEmpty())
        return error;
    // Set before the copy, so that the destructor unmounts the folder even when the copy fails.
    mounted_ = true;
    if (!database.isEmpty() && !write_file(folder_ + QStringLiteral("/user"), database))
        return QStringLiteral("cannot copy the dconf database onto the small file system");
    return QString();
}

QString FullSettingsStore::fill()
{
    // dd ends with an error once the disk is full, which is the point.
    QProcess dd;
    dd.start(QStringLiteral("dd"),
             {QStringLiteral("if=/dev/zero"), "of=" + folder_ + QStringLiteral("/filler"), QStringLiteral("bs=4k")});
    dd.waitForFinished(WAIT_MS);
    QFile probe(folder_ + QStringLiteral("/probe"));
    // QFile buffers the 4096 bytes, so write() alone can succeed on a full disk; flush() is what
    // shows whether the file system took them.
    if (probe.open(QIODevice::WriteOnly) && probe.write(QByteArray(4096, 'x')) == 4096 && probe.flush())
        return QStringLiteral("the small file system still takes writes");
    probe.remove();
    return QString();
}

void FullSettingsStore::free_room()
{
    QFile::remove(folder_ + QStringLiteral("/filler"));
}

QByteArray fetch_through_tunnel(const QString& url)
{
    QProcess curl;
    // --socks5-hostname leaves resolving the name to the far side, which may know names this
    // process does not. curl's own limit of 30 seconds runs out before WAIT_MS does.
    curl.start(QStringLiteral("curl"), {QStringLiteral("--silent"), QStringLiteral("--max-time"), QStringLiteral("30"),
                                        QStringLiteral("--socks5-hostname"), QStringLiteral("127.0.0.1:1080"), url});
    curl.waitForFinished(WAIT_MS);
    return curl.readAllStandardOutput();
}

bool write_file(const QString& path, const QByteArray& contents)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t mode_of(const QString& path)
{
    struct stat info {};
    // The mask drops the file type but keeps setuid, setgid and sticky: a regular file's 0100600
    // becomes 0600.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

QString read_output_until(QProcess& process, const QString& marker, int timeout_ms)
{
    const QByteArray wanted = marker.toUtf8();
    QByteArray output;
    const QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        // Reading comes before the checks, so what a process printed just before it ended is still
        // returned. The output is collected across rounds, so a marker split between two reads is
        // found.
        output += process.readAllStandardOutput();
        if (output.contains(wanted) || deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return QString::fromUtf8(output);
        process.waitForReadyRead(100);
    }
}

QString start_tunnel_holder(QProcess& holder)
{
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QCoreApplication::applicationDirPath() + QStringLiteral("/support/tunnel_holder"), QStringList());
    // The caller owns `holder`, which goes on running after this returns and has to be killed by
    // the caller.
    if (!holder.waitForStarted(WAIT_MS))
        return QString();
    return read_output_until(holder, QStringLiteral("TUNNEL_UP"));
}

}  // namespace testsupport
