#include "app/signal_bridge.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signal_sockets[2] = {-1, -1};

// Each ends the program by the same road: the tunnel and the proxy setting are taken down first.
constexpr int HANDLED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void write_signal_number(int signal_number)
{
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t written = ::write(signal_sockets[0], &byte, 1);
    errno = saved_errno;
}
}  // namespace

SignalBridge::SignalBridge(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_sockets) != 0)
        throw std::runtime_error("cannot create the socket pair for signals");
    ::fcntl(signal_sockets[0], F_SETFL, O_NONBLOCK);
    notifier = new QSocketNotifier(signal_sockets[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        if (::read(signal_sockets[1], &byte, 1) == 1)
            emit received(byte);
    });
}

SignalBridge::~SignalBridge()
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (const int signal_number : HANDLED_SIGNALS)
        sigaction(signal_number, &default_action, nullptr);
    delete notifier;
    ::close(signal_sockets[0]);
    ::close(signal_sockets[1]);
    signal_sockets[0] = signal_sockets[1] = -1;
}

void SignalBridge::install()
{
    struct sigaction action {};
    action.sa_handler = write_signal_number;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : HANDLED_SIGNALS)
        sigaction(signal_number, &action, nullptr);
    // A write to a pipe nobody reads any more (the log, once the terminal is gone) fails with EPIPE
    // instead; child programs get SIGPIPE back at its default when they start.
    std::signal(SIGPIPE, SIG_IGN);
}

QString SignalBridge::handled_signal_names()
{
    return QStringLiteral("SIGTERM, SIGINT, SIGHUP, SIGQUIT");
}
