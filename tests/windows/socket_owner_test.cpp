// Whose the client of a loopback connection is, by socket_owner's Windows side, under Wine: the
// clients are found in the tables of TCP connections (GetExtendedTcpTable), on IPv4 and on a
// dual-stack IPv6 socket, and a process's user is read from its token, this program's and a child's.
// What Wine cannot show is said, not passed: it lists every connection with process 0 (so there the
// step from a client's row to its process's user is read, not run: such a client cannot be told,
// and counts as this user's), and it has one user (so another user's client cannot be made).
//   socket_owner_test           runs the checks
//   socket_owner_test hold PORT connects to 127.0.0.1:PORT and waits to be ended (the child)
#include "front/socket_owner_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int failed = 0;

void check(bool ok, const char* what)
{
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", what);
    std::fflush(stdout);
    failed += ok ? 0 : 1;
}

SOCKET listen_on_loopback(unsigned short& port)
{
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return INVALID_SOCKET;
    port = ::ntohs(address.sin_port);
    return listener;
}

SOCKET connect_ipv4(unsigned short port)
{
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    return ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? client : INVALID_SOCKET;
}

// An IPv6 socket that also speaks IPv4, connected to ::ffff:127.0.0.1.
SOCKET connect_dual_stack(unsigned short port)
{
    const SOCKET client = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    DWORD v6_only = 0;
    ::setsockopt(client, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only), sizeof v6_only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = ::htons(port);
    address.sin6_addr.s6_addr[10] = 0xff;
    address.sin6_addr.s6_addr[11] = 0xff;
    address.sin6_addr.s6_addr[12] = 127;
    address.sin6_addr.s6_addr[15] = 1;
    return ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? client : INVALID_SOCKET;
}

int hold(unsigned short port)
{
    if (connect_ipv4(port) == INVALID_SOCKET)
        return 1;
    ::Sleep(INFINITE);
    return 0;
}

// Starts this program again as `hold PORT`.
bool start_holder(unsigned short port, PROCESS_INFORMATION& process)
{
    char self[MAX_PATH];
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self + "\" hold " + std::to_string(port);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    return ::CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
}

}  // namespace

int main(int argc, char* argv[])
{
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    if (argc == 3 && std::string(argv[1]) == "hold")
        return hold(static_cast<unsigned short>(std::atoi(argv[2])));

    unsigned short port = 0;
    const SOCKET listener = listen_on_loopback(port);
    check(listener != INVALID_SOCKET, "listening on 127.0.0.1");
    const SOCKET own_ipv4 = connect_ipv4(port);
    check(own_ipv4 != INVALID_SOCKET, "this program's IPv4 client connected");
    const SOCKET accepted_ipv4 = ::accept(listener, nullptr, nullptr);
    const SOCKET own_dual = connect_dual_stack(port);
    check(own_dual != INVALID_SOCKET, "this program's dual-stack IPv6 client connected");
    const SOCKET accepted_dual = ::accept(listener, nullptr, nullptr);
    PROCESS_INFORMATION child{};
    check(start_holder(port, child), "a child process started");
    const SOCKET accepted_child = ::accept(listener, nullptr, nullptr);
    const SOCKET unconnected = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);

    const std::vector<socket_owner::Socket> accepted{
        static_cast<socket_owner::Socket>(accepted_ipv4), static_cast<socket_owner::Socket>(accepted_dual),
        static_cast<socket_owner::Socket>(accepted_child), static_cast<socket_owner::Socket>(unconnected)};
    std::vector<socket_owner::Connection> connections;
    for (const socket_owner::Socket socket : accepted)
        connections.push_back(socket_owner::connection_of(socket));
    std::vector<socket_owner::windows::Listed> listed;
    std::string error;
    check(socket_owner::windows::find_clients(connections, listed, error) && listed.size() == 4,
          "the tables of TCP connections were read");
    if (listed.size() != 4)
        return 1;
    check(listed[0].found, "an IPv4 client is found in the IPv4 table");
    check(listed[1].found, "a dual-stack client is found (in the IPv6 table)");
    check(listed[2].found, "another process's client is found");
    check(!listed[3].found, "a socket that is no connection is found nowhere");
    const unsigned long own_pid = ::GetCurrentProcessId();
    const bool processes_listed = listed[0].process != 0 || listed[1].process != 0 || listed[2].process != 0;
    if (processes_listed) {
        check(listed[0].process == own_pid && listed[1].process == own_pid, "this program's clients are its own");
        check(listed[2].process == child.dwProcessId, "the child's client is the child's");
    } else {
        std::printf("NOTE Wine lists every connection with process 0: the step from a client's row to its "
                    "process is read, not run\n");
    }

    const std::string own_user = socket_owner::windows::user_of(own_pid);
    check(!own_user.empty(), "this program's user is read from its token");
    check(socket_owner::windows::user_of(child.dwProcessId) == own_user,
          "another process of the same user has the same user");

    using socket_owner::Owner;
    const socket_owner::Owners told = socket_owner::owners_of(connections);
    check(told.error.empty() &&
              told.owners == std::vector<Owner>{Owner::ThisUser, Owner::ThisUser, Owner::ThisUser, Owner::OtherUser},
          "every client is this user's; a socket that is no connection counts as another's");

    ::TerminateProcess(child.hProcess, 0);
    ::WaitForSingleObject(child.hProcess, 10000);
    std::printf("%s\n", failed ? "socket_owner_test: FAILED" : "socket_owner_test: all passed");
    return failed ? 1 : 0;
}
