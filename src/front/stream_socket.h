#pragma once

#include <QString>
#include <QtGlobal>

// The few calls the HTTP proxy front makes on its TCP descriptors itself, the same on POSIX and
// Winsock (stream_socket_posix.cpp, stream_socket_windows.cpp). QTcpSocket cannot serve there: it
// closes a connection whole when the peer half-closes it, and it cannot half-close one itself.
// Every descriptor is non-blocking; no call here ever waits.
namespace stream_socket {

using Descriptor = qintptr;
constexpr Descriptor NO_DESCRIPTOR = -1;

// What a receive or send did: `bytes` moved, or why none were.
struct Transfer {
    enum class Result { Moved, WouldBlock, EndOfStream, Failed };
    Result result;
    qint64 bytes = 0;
    int error = 0;  // the system's error code when Failed
};

// A listening socket on 127.0.0.1:port with room for a burst of clients (a browser opens many
// connections at once). Returns NO_DESCRIPTOR with `error` set when the port cannot be had.
Descriptor listen_on_loopback(quint16 port, int& error);
// The next waiting client, ready for the relay (non-blocking, no Nagle delay). NO_DESCRIPTOR with
// `error` 0 when none waits, or with the error that stopped the accept (clients that left before
// they were accepted are skipped).
Descriptor accept(Descriptor listener, int& error);

// Starts connecting to 127.0.0.1:port. Returns the descriptor (connected or still connecting) or
// NO_DESCRIPTOR with `error` set.
Descriptor connect_to_loopback(quint16 port, int& error);
// After a connecting descriptor turned writable: 0 when connected, else the error that ended it.
int connect_result(Descriptor descriptor);

Transfer receive(Descriptor descriptor, char* data, qint64 size);
Transfer send(Descriptor descriptor, const char* data, qint64 size);
// Bytes have come that were not read yet.
bool has_bytes_waiting(Descriptor descriptor);
// Sends the end of the stream (a FIN); the other direction stays open.
void shutdown_sending(Descriptor descriptor);
void close(Descriptor descriptor);
// Closes with a reset (RST): nothing stays behind in TIME_WAIT.
void reset(Descriptor descriptor);

// The error is a shortage of descriptors or memory, which passes when other connections end.
bool is_shortage(int error);
QString describe(int error);

}  // namespace stream_socket
