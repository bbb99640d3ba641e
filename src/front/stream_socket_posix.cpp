#include "front/stream_socket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stream_socket {

namespace {

// Every descriptor is born non-blocking and closed on exec, in the call that makes it: the GUI
// thread starts tools (gsettings, kreadconfig) at any moment, and one that inherited a client's
// socket would hold the connection open after the front has closed it.
constexpr int DESCRIPTOR_FLAGS = SOCK_CLOEXEC | SOCK_NONBLOCK;

// Relayed writes are large or latency-bound; the front never benefits from Nagle's delay.
void prepare(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifdef SO_NOSIGPIPE
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // SO_NOSIGPIPE instead
#endif

bool would_block(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

Descriptor listen_on_loopback(quint16 port, int& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | DESCRIPTOR_FLAGS, 0);
    if (fd < 0) {
        error = errno;
        return NO_DESCRIPTOR;
    }
    prepare(fd);
    // A restart must not wait for the last run's connections to leave TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        error = errno;
        ::close(fd);
        return NO_DESCRIPTOR;
    }
    return fd;
}

Descriptor accept(Descriptor listener, int& error)
{
    for (;;) {
        const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, DESCRIPTOR_FLAGS);
        if (fd >= 0) {
            prepare(fd);
            error = 0;
            return fd;
        }
        error = would_block(errno) ? 0 : errno;
        // A client that reset before it was accepted, or a pending network error: take the next.
        if (errno != ECONNABORTED && errno != EINTR && errno != EPROTO)
            return NO_DESCRIPTOR;
    }
}

Descriptor connect_to_loopback(quint16 port, int& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | DESCRIPTOR_FLAGS, 0);
    if (fd < 0) {
        error = errno;
        return NO_DESCRIPTOR;
    }
    prepare(fd);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        error = errno;
        ::close(fd);
        return NO_DESCRIPTOR;
    }
    return fd;
}

int connect_result(Descriptor descriptor)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

Transfer receive(Descriptor descriptor, char* data, qint64 size)
{
    const ssize_t count = ::recv(static_cast<int>(descriptor), data, static_cast<size_t>(size), 0);
    if (count > 0)
        return {Transfer::Result::Moved, count};
    if (count == 0)
        return {Transfer::Result::EndOfStream};
    if (would_block(errno) || errno == EINTR)
        return {Transfer::Result::WouldBlock};
    return {Transfer::Result::Failed, 0, errno};
}

Transfer send(Descriptor descriptor, const char* data, qint64 size)
{
    // A peer that has gone must cost an error code, not the program (SIGPIPE).
    const ssize_t count = ::send(static_cast<int>(descriptor), data, static_cast<size_t>(size), SEND_FLAGS);
    if (count >= 0)
        return {Transfer::Result::Moved, count};
    if (would_block(errno) || errno == EINTR)
        return {Transfer::Result::WouldBlock};
    return {Transfer::Result::Failed, 0, errno};
}

bool has_bytes_waiting(Descriptor descriptor)
{
    int waiting = 0;
    return ::ioctl(static_cast<int>(descriptor), FIONREAD, &waiting) == 0 && waiting > 0;
}

void shutdown_sending(Descriptor descriptor)
{
    ::shutdown(static_cast<int>(descriptor), SHUT_WR);
}

void close(Descriptor descriptor)
{
    ::close(static_cast<int>(descriptor));
}

void reset(Descriptor descriptor)
{
    const linger abort{1, 0};
    ::setsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(static_cast<int>(descriptor));
}

bool is_shortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

QString describe(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace stream_socket
