// The guard on POSIX systems: one end of a socket pair as its descriptor 3, started with
// posix_spawn into a session of its own. The guard's one word comes through that socket once it
// holds the lock; the program's death is the end of the socket.
#include "guard/death_guard.h"

#include "base/log.h"
#include "process/child_launch.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The guard's end of the socket pair, in the guard.
constexpr int GUARD_FD = 3;
// What the program writes once it has cleaned up; the end of the socket without it is its death.
constexpr char CLEAN_END = 'C';
// What the guard writes once it holds the lock (or has said why it cannot); nothing after it.
constexpr char LOCK_WORD = 'L';
constexpr int LOCK_RETRY_MS = 50;

QString system_error(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// One byte from `fd` if there is one: 1, 0 at the end of the socket, -1 with errno (EAGAIN: none yet).
ssize_t receive_byte(int fd, char* byte)
{
    ssize_t count = 0;
    do {
        count = ::recv(fd, byte, 1, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    return count;
}

class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Starts the guard with `guard_end` as its descriptor 3, standard input from /dev/null, and no other
// descriptor of ours: neither the instance lock nor the single-instance socket. Returns 0 or errno.
int spawn_guard(const QList<QByteArray>& arguments, int guard_end, pid_t* pid)
{
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, guard_end, GUARD_FD);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, GUARD_FD + 1);
    // Its own session: a terminal's hang-up and a kill of the program's process group pass it by.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    for (const QByteArray& argument : arguments)
        argv.push_back(const_cast<char*>(argument.constData()));
    argv.push_back(nullptr);
    std::vector<char*> environment = child_launch::environment_block();
    return posix_spawn(pid, arguments.first().constData(), &setup.actions, &setup.attributes, argv.data(),
                       environment.data());
}

}  // namespace

struct DeathGuard::Native {
    pid_t pid = 0;
    int link = -1;  // our end of the socket pair
    bool stood_down = false;
    std::unique_ptr<QSocketNotifier> notifier;

    ~Native()
    {
        notifier.reset();
        if (link >= 0)
            ::close(link);
    }
};

DeathGuard::DeathGuard(QObject* parent) : QObject(parent), native_(std::make_unique<Native>()) {}

DeathGuard::~DeathGuard() = default;

qint64 DeathGuard::pid() const
{
    return native_->pid;
}

bool DeathGuard::start(const QString& program, const QString& marker_path, int socks_port)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        log_line(QStringLiteral("[WARNING] Guard against sudden death not started: ") + system_error(errno));
        return false;
    }
    int error = 0;
    if (ends[1] == GUARD_FD) {
        // dup2 onto itself would leave it close-on-exec.
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, GUARD_FD + 1);
        error = moved < 0 ? errno : 0;
        ::close(ends[1]);
        ends[1] = moved;
    }
    const QList<QByteArray> arguments{
        QFile::encodeName(program), QByteArray(MODE_OPTION), QByteArray::number(static_cast<qint64>(::getpid())),
        QByteArray::number(socks_port), QFile::encodeName(QFileInfo(marker_path).absoluteFilePath())};
    pid_t pid = 0;
    if (error == 0)
        error = spawn_guard(arguments, ends[1], &pid);
    if (ends[1] >= 0)
        ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        log_line(QStringLiteral("[WARNING] Guard against sudden death not started: ") + system_error(error));
        return false;
    }
    native_->pid = pid;
    native_->link = ends[0];
    return settle(marker_path);
}

DeathGuard::Word DeathGuard::await_word(int wait_ms)
{
    const QDeadlineTimer deadline(wait_ms);
    for (;;) {
        pollfd link{native_->link, POLLIN, 0};
        const int ready = ::poll(&link, 1, static_cast<int>(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return Word::NotYet;
        char word = 0;
        const ssize_t count = receive_byte(native_->link, &word);
        if (count == 1)
            return Word::Given;
        if (count == 0 || errno != EAGAIN)
            return Word::GuardEnded;
    }
}

void DeathGuard::watch_guard()
{
    // After its word the guard writes nothing: the socket turns readable again only with a word that
    // came too late for start(), or at the guard's end.
    native_->notifier = std::make_unique<QSocketNotifier>(native_->link, QSocketNotifier::Read);
    connect(native_->notifier.get(), &QSocketNotifier::activated, this, [this] {
        char word = 0;
        const ssize_t count = receive_byte(native_->link, &word);
        if (count == 1)
            report_late_word();
        else if (count == 0 || errno != EAGAIN)
            report_lost();
    });
}

void DeathGuard::stand_down()
{
    if (native_->link < 0 || native_->stood_down)
        return;
    native_->stood_down = true;
    ssize_t written = 0;
    do {
        written = ::write(native_->link, &CLEAN_END, 1);
    } while (written < 0 && errno == EINTR);
}

void DeathGuard::forget_lost_guard()
{
    if (native_->notifier)
        native_->notifier->setEnabled(false);
    // Its end of the socket closed as it ended: reaping it does not wait.
    ::waitpid(native_->pid, nullptr, 0);
}

QStringList DeathGuard::guard_arguments(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 2; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    return arguments;
}

void DeathGuard::detach_from_terminal()
{
    // Its repair must not die of a log reader that went away (EPIPE instead) or of a hang-up.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
}

bool DeathGuard::has_program(const QStringList& handles)
{
    Q_UNUSED(handles)
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(GUARD_FD, SOL_SOCKET, SO_TYPE, &type, &size) == 0)
        return true;
    log_detail(QStringLiteral("%1: no program to guard (descriptor %2 is not its socket)")
                   .arg(QLatin1String(MODE_OPTION))
                   .arg(GUARD_FD));
    return false;
}

void DeathGuard::give_word(const QStringList& handles)
{
    Q_UNUSED(handles)
    // A program already dead gets nothing (EPIPE, no signal): the read that follows finds its end.
    ssize_t sent = 0;
    do {
        sent = ::send(GUARD_FD, &LOCK_WORD, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
}

bool DeathGuard::wait_for_program(const QStringList& handles)
{
    Q_UNUSED(handles)
    char word = 0;
    for (;;) {
        // Blocked here for the program's whole run.
        const ssize_t count = ::read(GUARD_FD, &word, 1);
        if (count < 0 && errno == EINTR)
            continue;
        return count == 1 && word == CLEAN_END;
    }
}

DeathGuard::LockState DeathGuard::take_lock(const QString& path, int wait_ms, bool keep)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return LockState::Unusable;
    const QDeadlineTimer deadline(wait_ms < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(wait_ms));
    const int blocking = wait_ms < 0 ? 0 : LOCK_NB;
    for (;;) {
        if (::flock(fd, LOCK_EX | blocking) == 0) {
            if (!keep)
                ::close(fd);  // the guard itself keeps its descriptor to its end
            return LockState::Taken;
        }
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd);
            return LockState::Unusable;
        }
        if (deadline.hasExpired()) {
            ::close(fd);
            return LockState::Busy;
        }
        if (error == EWOULDBLOCK)
            QThread::msleep(LOCK_RETRY_MS);
    }
}
