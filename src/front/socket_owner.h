#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Whose program holds the other end of a connection the HTTP proxy front accepted on loopback: the
// user running this program, or another user of the machine. The system's table of TCP sockets
// names each socket's owner (Linux: the uid column of /proc/net/tcp and /proc/net/tcp6; Windows:
// the owning process of GetExtendedTcpTable, and that process's user), found by the client's own
// address and port. Plain C++ and system calls, no Qt: the Windows side is also tested on its own.
// socket_owner_posix.cpp, socket_owner_windows.cpp.
namespace socket_owner {

// A socket as the front holds it (a POSIX descriptor or a Winsock SOCKET).
using Socket = std::intptr_t;

enum class Owner { ThisUser, OtherUser };

// One end of a TCP connection: an IPv4 address in its IPv6-mapped form (a client on a dual-stack
// socket is listed as ::ffff:127.0.0.1), and the port.
struct Endpoint {
    std::array<unsigned char, 16> address{};
    std::uint16_t port = 0;

    bool operator==(const Endpoint& other) const { return address == other.address && port == other.port; }
};

// An accepted connection's two ends, as its client's row in the table lists them.
struct Connection {
    Endpoint client;     // the row's local end
    Endpoint front;      // the row's remote end
    bool known = false;  // false when its ends could not be read (it had gone): it is found nowhere
};

// Reads the two ends of an accepted socket, at once: the socket may be closed by the time the table
// is read.
Connection connection_of(Socket accepted);

struct Owners {
    // One per connection asked about, in the same order. A client whose socket is not in the table
    // (it has gone meanwhile) counts as another user's.
    std::vector<Owner> owners;
    // Why the table could not be read; then every client counts as this user's, as when owners
    // were not told apart at all.
    std::string error;
};

// Whose each connection's client is. One reading of the table serves them all: on Linux the kernel
// walks its whole table of connections for each reading, which takes milliseconds, and many more
// on a busy machine.
Owners owners_of(const std::vector<Connection>& connections);

inline Owners of_clients(const std::vector<Socket>& accepted)
{
    std::vector<Connection> connections;
    connections.reserve(accepted.size());
    for (const Socket socket : accepted)
        connections.push_back(connection_of(socket));
    return owners_of(connections);
}

}  // namespace socket_owner
