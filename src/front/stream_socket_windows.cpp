#include "front/stream_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

namespace stream_socket {

namespace {

SOCKET native(Descriptor descriptor)
{
    return static_cast<SOCKET>(descriptor);
}

// A socket that no child process inherits, from its creation on: the GUI thread starts programs
// (ss-local, the proxy's tools) at any moment, and one that inherited a client's socket would hold
// the connection open after the front has closed it. (socket() would make it inheritable.)
SOCKET new_socket()
{
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void prepare(SOCKET socket)
{
    u_long non_blocking = 1;
    ::ioctlsocket(socket, FIONBIO, &non_blocking);
    const BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Winsock's send and recv take an int length.
int chunk(qint64 size)
{
    return static_cast<int>(qMin<qint64>(size, 1 << 30));
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

Descriptor listen_on_loopback(quint16 port, int& error)
{
    // Counted by Winsock, so harmless beside Qt's own start-up; it lasts as long as the program.
    static const bool winsock_started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    Q_UNUSED(winsock_started)
    const SOCKET socket = new_socket();
    if (socket == INVALID_SOCKET) {
        error = ::WSAGetLastError();
        return NO_DESCRIPTOR;
    }
    prepare(socket);
    // No address option, as Qt does it: Windows binds a port whose last connections are still in
    // TIME_WAIT anyway (a watchdog rebuild does so at once), where SO_EXCLUSIVEADDRUSE could refuse
    // it for minutes; and SO_REUSEADDR there would let another socket share the port.
    const sockaddr_in address = loopback(port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, SOMAXCONN) != 0) {
        error = ::WSAGetLastError();
        ::closesocket(socket);
        return NO_DESCRIPTOR;
    }
    return static_cast<Descriptor>(socket);
}

Descriptor accept(Descriptor listener, int& error)
{
    for (;;) {
        const SOCKET socket = ::accept(native(listener), nullptr, nullptr);
        if (socket != INVALID_SOCKET) {
            // There is no accept4: an accepted socket takes the listening one's attributes, which
            // leave it uninherited, though that is not documented; the flag is cleared again.
            ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
            prepare(socket);
            error = 0;
            return static_cast<Descriptor>(socket);
        }
        const int failure = ::WSAGetLastError();
        error = failure == WSAEWOULDBLOCK ? 0 : failure;
        // A client that reset before it was accepted: take the next.
        if (failure != WSAECONNRESET && failure != WSAEINTR)
            return NO_DESCRIPTOR;
    }
}

Descriptor connect_to_loopback(quint16 port, int& error)
{
    const SOCKET socket = new_socket();
    if (socket == INVALID_SOCKET) {
        error = ::WSAGetLastError();
        return NO_DESCRIPTOR;
    }
    prepare(socket);
    const sockaddr_in address = loopback(port);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        ::WSAGetLastError() != WSAEWOULDBLOCK) {
        error = ::WSAGetLastError();
        ::closesocket(socket);
        return NO_DESCRIPTOR;
    }
    return static_cast<Descriptor>(socket);
}

int connect_result(Descriptor descriptor)
{
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(native(descriptor), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
        return ::WSAGetLastError();
    return error;
}

Transfer receive(Descriptor descriptor, char* data, qint64 size)
{
    const int count = ::recv(native(descriptor), data, chunk(size), 0);
    if (count > 0)
        return {Transfer::Result::Moved, count};
    if (count == 0)
        return {Transfer::Result::EndOfStream};
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK)
        return {Transfer::Result::WouldBlock};
    return {Transfer::Result::Failed, 0, error};
}

Transfer send(Descriptor descriptor, const char* data, qint64 size)
{
    const int count = ::send(native(descriptor), data, chunk(size), 0);
    if (count >= 0)
        return {Transfer::Result::Moved, count};
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK)
        return {Transfer::Result::WouldBlock};
    return {Transfer::Result::Failed, 0, error};
}

bool has_bytes_waiting(Descriptor descriptor)
{
    u_long waiting = 0;
    return ::ioctlsocket(native(descriptor), FIONREAD, &waiting) == 0 && waiting > 0;
}

void shutdown_sending(Descriptor descriptor)
{
    ::shutdown(native(descriptor), SD_SEND);
}

void close(Descriptor descriptor)
{
    ::closesocket(native(descriptor));
}

void reset(Descriptor descriptor)
{
    const ::linger abort{1, 0};
    ::setsockopt(native(descriptor), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    ::closesocket(native(descriptor));
}

bool is_shortage(int error)
{
    return error == WSAEMFILE || error == WSAENOBUFS;
}

QString describe(int error)
{
    wchar_t* text = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const QString described = length ? QString::fromWCharArray(text, static_cast<int>(length)).trimmed()
                                     : QStringLiteral("Winsock error %1").arg(error);
    ::LocalFree(text);
    return described;
}

}  // namespace stream_socket
