/*
 * Runs a one-shot echo server on a loopback port and sends it a random token by way of a SOCKS5
 * proxy, then compares what comes back. A second thread accepts and echoes while the calling
 * thread does the SOCKS5 exchange. Errors travel as strings, empty meaning success, and the first
 * one makes the later steps be skipped. The listener must be listening before the thread starts
 * and must stay open until that thread is joined.
 */
#include "socks_check.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int IO_TIMEOUT_S = 10;

// Closes on every way out of a function.
struct Fd {
    int fd;
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A test that hangs would report nothing; every read and write gives up after a while.
int tcp_socket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout{IO_TIMEOUT_S, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
}

// One send() has to take the whole buffer: a short count is reported as failure, like an error.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the process.
bool send_all(int fd, const void* data, size_t size)
{
    return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// TCP may deliver the bytes in pieces, so this loops until all have arrived. An end of stream (0)
// or an error, a timeout included, gives false, and the buffer may then be partly filled.
bool receive_exactly(int fd, void* data, size_t size)
{
    auto* bytes = static_cast<char*>(data);
    for (size_t got = 0; got < size;) {
        const ssize_t count = ::recv(fd, bytes + got, size - got, 0);
        if (count <= 0)
            return false;
        got += static_cast<size_t>(count);
    }
    return true;
}

// A fresh token for each call, so an answer left from another run cannot match.
std::string random_token()
{
    std::random_device source;
    return "vexmora-bench-" + std::to_string(source()) + "-" + std::to_string(source());
}

// Accepts one connection and sends back exactly what it reads (the token's length).
void echo_once(int listener, size_t size)
{
    Fd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.fd < 0)
        return;
    std::string buffer(size, '\0');
    if (receive_exactly(client.fd, buffer.data(), size))
        send_all(client.fd, buffer.data(), size);
}

// The SOCKS5 greeting (no authentication) and a CONNECT to 127.0.0.1:port.
std::string socks_connect(int fd, uint16_t port)
{
    const std::array<unsigned char, 3> greeting{0x05, 0x01, 0x00};
    std::array<unsigned char, 2> choice{};
    if (!send_all(fd, greeting.data(), greeting.size()) || !receive_exactly(fd, choice.data(), choice.size()))
        return "no SOCKS5 greeting from the tunnel";
    if (choice[0] != 0x05 || choice[1] != 0x00)
        return "the tunnel refused the SOCKS5 greeting";
    // The port goes out high byte first: 8388 is 0x20C4, sent as 0x20, 0xC4.
    const std::array<unsigned char, 10> request{
        0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)};
    std::array<unsigned char, 10> reply{};
    if (!send_all(fd, request.data(), request.size()) || !receive_exactly(fd, reply.data(), reply.size()))
        return "no answer to the SOCKS5 CONNECT";
    if (reply[1] != 0x00)
        return "the SOCKS5 CONNECT failed with code " + std::to_string(reply[1]);
    return {};
}

}  // namespace

std::string echo_through_socks(int socks_port)
{
    Fd listener(tcp_socket());
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel choose a free port; getsockname() then writes it into
    // address, in network byte order, for the CONNECT below.
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, 1) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::string("cannot open the echo server: ") + std::strerror(errno);
    const std::string token = random_token();
    // Connections queue from listen() on, so it does not matter whether the thread reaches accept
    // before the client connects.
    std::thread server(echo_once, listener.fd, token.size());

    std::string error;
    {
        Fd client(tcp_socket());
        sockaddr_in socks = loopback(static_cast<uint16_t>(socks_port));
        if (::connect(client.fd, reinterpret_cast<sockaddr*>(&socks), sizeof socks) != 0)
            error = std::string("cannot reach the SOCKS5 port: ") + std::strerror(errno);
        if (error.empty())
            error = socks_connect(client.fd, ntohs(address.sin_port));
        std::string echoed(token.size(), '\0');
        if (error.empty() && (!send_all(client.fd, token.data(), token.size()) ||
                              !receive_exactly(client.fd, echoed.data(), echoed.size()) || echoed != token))
            error = "the token did not come back through the tunnel";
    }
    // An accept that never came must not keep the thread waiting.
    ::shutdown(listener.fd, SHUT_RDWR);
    // The thread uses the listener's descriptor, which closes when this function returns, so it
    // has to finish first.
    server.join();
    return error;
}
