#include "front/socket_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace socket_owner {

namespace {

constexpr unsigned char V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr DWORD NO_PROCESS = 0;  // the System Idle Process: never a client's

// The table's ports are in network order, in the low 16 bits of a DWORD.
std::uint16_t port_of(DWORD network_order)
{
    return ::ntohs(static_cast<u_short>(network_order));
}

Endpoint v4_mapped(const void* v4, std::uint16_t port)
{
    Endpoint endpoint;
    std::memcpy(endpoint.address.data(), V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX);
    std::memcpy(endpoint.address.data() + 12, v4, 4);
    endpoint.port = port;
    return endpoint;
}

Endpoint v6(const void* address, std::uint16_t port)
{
    Endpoint endpoint;
    std::memcpy(endpoint.address.data(), address, 16);
    endpoint.port = port;
    return endpoint;
}

bool endpoint_of(const sockaddr_storage& address, Endpoint& endpoint)
{
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        endpoint = v4_mapped(&v4.sin_addr, ::ntohs(v4.sin_port));
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
        endpoint = v6(&six.sin6_addr, ::ntohs(six.sin6_port));
        return true;
    }
    return false;
}

// The table of one address family with each socket's process; empty with `error` set on failure.
std::unique_ptr<char[]> tcp_table(ULONG family, DWORD& error)
{
    // The table may grow between the call that sizes it and the one that fills it: a few tries.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        error = ::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (error != ERROR_INSUFFICIENT_BUFFER)
            return nullptr;
        size += 4096;
        auto table = std::make_unique<char[]>(size);
        error = ::GetExtendedTcpTable(table.get(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (error == NO_ERROR)
            return table;
        if (error != ERROR_INSUFFICIENT_BUFFER)
            return nullptr;
    }
    return nullptr;
}

// Sets the owning process of every wanted connection the table lists.
template <typename Table, typename Read>
void match_rows(const char* bytes, const std::vector<Connection>& wanted, std::vector<DWORD>& process, Read read)
{
    const auto* table = reinterpret_cast<const Table*>(bytes);
    for (DWORD row = 0; row < table->dwNumEntries; ++row) {
        Connection listed;
        const DWORD pid = read(table->table[row], listed);
        for (std::size_t i = 0; i < wanted.size(); ++i)
            if (process[i] == NO_PROCESS && wanted[i].known && listed.client == wanted[i].client &&
                listed.front == wanted[i].front)
                process[i] = pid;
    }
}

// The user a process runs as, as its SID's bytes; empty when the process cannot be asked (another
// user's, or a protected one: this user may not open them).
std::string user_of(DWORD pid)
{
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return std::string();
    HANDLE token = nullptr;
    std::string sid;
    if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        auto buffer = std::make_unique<char[]>(size ? size : 1);
        if (size && ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
            const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
            if (::IsValidSid(user))
                sid.assign(static_cast<const char*>(user), ::GetLengthSid(user));
        }
        ::CloseHandle(token);
    }
    ::CloseHandle(process);
    return sid;
}

}  // namespace

Connection connection_of(Socket accepted)
{
    sockaddr_storage front{};
    sockaddr_storage client{};
    int front_length = sizeof front;
    int client_length = sizeof client;
    const auto socket = static_cast<SOCKET>(accepted);
    Connection connection;
    connection.known = ::getsockname(socket, reinterpret_cast<sockaddr*>(&front), &front_length) == 0 &&
                       ::getpeername(socket, reinterpret_cast<sockaddr*>(&client), &client_length) == 0 &&
                       endpoint_of(front, connection.front) && endpoint_of(client, connection.client);
    return connection;
}

Owners owners_of(const std::vector<Connection>& wanted)
{
    Owners result;
    std::vector<DWORD> process(wanted.size(), NO_PROCESS);

    DWORD error = NO_ERROR;
    const std::unique_ptr<char[]> v4_table = tcp_table(AF_INET, error);
    if (!v4_table) {
        result.error = "GetExtendedTcpTable failed with error " + std::to_string(error);
        result.owners.assign(wanted.size(), Owner::ThisUser);
        return result;
    }
    match_rows<MIB_TCPTABLE_OWNER_PID>(v4_table.get(), wanted, process,
                                       [](const MIB_TCPROW_OWNER_PID& row, Connection& listed) {
                                           listed.client = v4_mapped(&row.dwLocalAddr, port_of(row.dwLocalPort));
                                           listed.front = v4_mapped(&row.dwRemoteAddr, port_of(row.dwRemotePort));
                                           return row.dwOwningPid;
                                       });
    if (std::find(process.begin(), process.end(), NO_PROCESS) != process.end()) {
        // A client on an IPv6 socket (mapped IPv4) is listed there alone; most clients are not.
        if (const std::unique_ptr<char[]> v6_table = tcp_table(AF_INET6, error))
            match_rows<MIB_TCP6TABLE_OWNER_PID>(v6_table.get(), wanted, process,
                                                [](const MIB_TCP6ROW_OWNER_PID& row, Connection& listed) {
                                                    listed.client = v6(row.ucLocalAddr, port_of(row.dwLocalPort));
                                                    listed.front = v6(row.ucRemoteAddr, port_of(row.dwRemotePort));
                                                    return row.dwOwningPid;
                                                });
    }

    const std::string own = user_of(::GetCurrentProcessId());
    if (own.empty()) {
        result.error = "cannot read the user of this program's own process";
        result.owners.assign(wanted.size(), Owner::ThisUser);
        return result;
    }
    std::map<DWORD, std::string> users;  // a client program often holds many connections
    for (const DWORD pid : process) {
        if (pid != NO_PROCESS && users.find(pid) == users.end())
            users[pid] = user_of(pid);
        const bool this_user = pid != NO_PROCESS && users[pid] == own;
        result.owners.push_back(this_user ? Owner::ThisUser : Owner::OtherUser);
    }
    return result;
}

}  // namespace socket_owner
