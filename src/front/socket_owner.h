#pragma once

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

struct Owners {
    // One per socket asked about, in the same order. A client whose socket is not in the table (it
    // has gone meanwhile) counts as another user's.
    std::vector<Owner> owners;
    // Why the table could not be read; then every client counts as this user's, as when owners
    // were not told apart at all.
    std::string error;
};

// For sockets accepted on loopback: whose is each client's end. One reading of the table serves
// them all (on Linux the kernel walks its whole table of connections for each reading).
Owners of_clients(const std::vector<Socket>& accepted);

}  // namespace socket_owner
