/*
 * Drives both sides of the HTTP proxy front under test, with Python helper processes, a blocking
 * client socket and a look into the kernel's connection table. The helpers report on standard
 * output: starting one waits for its ready line, and later output is gathered in a string and
 * searched as it comes. Reads and waits have time limits, so a silent peer gives an empty or
 * partial result instead of a hang.
 */
#include "front_clients.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

FarSide::~FarSide()
{
    // Killing does not wait for the end; the wait reaps the process, as QProcess warns when
    // destroyed with its process still running.
    process_.kill();
    process_.waitForFinished(WAIT_MS);
}

QString FarSide::start(const QStringList& arguments)
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("python3"), QStringList{tests_dir() + "/support/far_side.py"} + arguments);
    const QString output = read_output_until(process_, QStringLiteral("\n"));
    // Without the multiline option ^ matches only the very start, so the port must be the first
    // thing printed: "PORT 40123" gives 40123.
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("^PORT (\\d+)")).match(output);
    if (!match.hasMatch())
        return QStringLiteral("far_side.py %1 did not start: %2").arg(arguments.join(' '), output);
    port_ = static_cast<quint16>(match.captured(1).toUInt());
    // Lines that arrived together with the port are kept for line_starting.
    output_ = output;
    return QString();
}

QString FarSide::line_starting(const QString& prefix, int msecs)
{
    // The output is searched before the deadline is checked, so even 0 ms gives one pass. Nothing
    // is removed from output_, so a line once found is found again by the next call.
    const QDeadlineTimer deadline(msecs);
    for (;;) {
        output_ += QString::fromUtf8(process_.readAllStandardOutput());
        for (const QString& line : output_.split('\n'))
            if (line.startsWith(prefix))
                return line;
        if (deadline.hasExpired())
            return QString();
        process_.waitForReadyRead(50);
    }
}

RawClient::RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    // The limit holds for each recv, not for a whole read. The division drops the remainder: a
    // WAIT_MS below 1000 would give 0, which means no limit.
    const timeval timeout{WAIT_MS / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawClient::~RawClient()
{
    ::close(fd_);
}

bool RawClient::connect_to(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool RawClient::send(const QByteArray& bytes)
{
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the test process. A partial send counts as failure.
    return ::send(fd_, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

void RawClient::shutdown_sending()
{
    ::shutdown(fd_, SHUT_WR);
}

quint16 RawClient::local_port() const
{
    // The kernel chose this port at connect; it is the number by which clients_held_by lists the
    // client.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

QByteArray RawClient::read_to_end(bool& ended)
{
    QByteArray bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        // Only a FIN gives 0; a timeout or a reset gives -1. What was read before either is still
        // returned.
        ended = count == 0;
        if (count <= 0)
            return bytes;
        bytes.append(chunk, static_cast<int>(count));
    }
}

QByteArray RawClient::read_exactly(int size)
{
    QByteArray bytes;
    char chunk[4096];
    while (bytes.size() < size) {
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // read. For a size of 5000 the first call asks for 4096 and, if all of them come, the
        // second for 904.
        const ssize_t count = ::recv(fd_, chunk, static_cast<size_t>(qMin<int>(size - bytes.size(), sizeof chunk)), 0);
        if (count <= 0)
            break;
        bytes.append(chunk, static_cast<int>(count));
    }
    return bytes;
}

quint16 free_port()
{
    QTcpServer probe;
    // Port 0 lets the kernel pick a free one, which is released again when probe goes out of
    // scope.
    probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return probe.serverPort();
}

QSet<quint16> clients_held_by(quint16 front_port)
{
    QSet<quint16> held;
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return held;
    const auto port_of = [](const QByteArray& address) {
        // The table writes addresses in hexadecimal, as in 0100007F:0439, where the port is 0x0439
        // = 1081.
        return static_cast<quint16>(address.mid(address.indexOf(':') + 1).toUInt(nullptr, 16));
    };
    constexpr char LISTENING[] = "0A";
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Fields 1 and 2 are the local and remote address, 3 the state and 9 the inode. A loopback
        // connection has a row for each end; matching the local port picks the front's end, whose
        // remote port is the client's. The size check drops the empty last line.
        if (fields.size() > 9 && port_of(fields[1]) == front_port && fields[3] != LISTENING && fields[9] != "0")
            held << port_of(fields[2]);
    }
    return held;
}

FrontCrowd::~FrontCrowd()
{
    process_.kill();
    process_.waitForFinished(WAIT_MS);
}

QString FrontCrowd::start(User user, const QStringList& arguments)
{
    QStringList command{QStringLiteral("python3"), tests_dir() + "/support/front_crowd.py"};
    command += arguments;
    // setpriv executes what follows "--" in its own place, so killing process_ still ends the
    // crowd itself.
    if (user == User::Other)
        command = QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                              QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), QStringLiteral("--")} +
                  command;
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // start takes the list by reference, so it sees it after takeFirst has removed the program's
    // name.
    process_.start(command.takeFirst(), command);
    output_ = read_output_until(process_, QStringLiteral("READY\n"));
    const int ready = output_.indexOf(QStringLiteral("READY\n"));
    if (ready < 0)
        return QStringLiteral("front_crowd.py %1 did not get ready: %2").arg(arguments.join(' '), output_);
    output_ = output_.mid(ready);  // its counts from before do not count
    return QString();
}

// Reads what has come; true when it held a new status.
bool FrontCrowd::read_statuses()
{
    output_ += QString::fromUtf8(process_.readAllStandardOutput());
    const QRegularExpression status(QStringLiteral("STATUS established=(\\d+) most=(\\d+) dropped=(\\d+) "
                                                   "refused=(\\d+) silent=(\\d+) silent_drops=(\\d+)\\n"));
    // The pattern ends in a line break, so a half-arrived line waits for the next call. Of several
    // whole ones only the newest counts.
    QRegularExpressionMatch last;
    for (QRegularExpressionMatchIterator found = status.globalMatch(output_); found.hasNext();)
        last = found.next();
    if (!last.hasMatch())
        return false;
    last_ = Status{last.captured(1).toInt(), last.captured(2).toInt(), last.captured(3).toInt(),
                   last.captured(4).toInt(), last.captured(5).toInt(), last.captured(6).toInt()};
    // Only the lines not yet whole stay: the crowd may run for minutes.
    output_ = output_.mid(output_.lastIndexOf('\n') + 1);
    return true;
}

FrontCrowd::Status FrontCrowd::wait_for(const std::function<bool(const Status&)>& wanted)
{
    const QDeadlineTimer deadline(WAIT_MS);
    while (!deadline.hasExpired() && process_.state() == QProcess::Running) {
        // wanted is asked about fresh statuses only, never about one left from an earlier call.
        if (read_statuses() && wanted(last_))
            return last_;
        process_.waitForReadyRead(100);
    }
    // Picks up what came during the last wait or just before the process ended. The result may not
    // fulfil wanted, so the caller has to check it.
    read_statuses();
    return last_;
}

QString other_user_problem()
{
    if (::geteuid() != 0)
        return QStringLiteral("only root can run a program as another user, and these tests run as uid %1 in a user "
                              "namespace of their own, where no other user exists")
            .arg(::geteuid());
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv (util-linux) is missing");
    return QString();
}

}  // namespace testsupport
