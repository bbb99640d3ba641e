/*
 * Tells whether the client at the other end of each accepted connection runs as the same user as
 * this program. The ends of a connection are read from the accepted socket, matched against the
 * system's TCP tables to find the client's process, and that process's user SID is compared with
 * this program's own. Addresses are held as 16 bytes throughout, so IPv4 and IPv6 rows compare
 * alike. The IPv6 table is read only when the IPv4 one leaves a client unfound.
 */
#include "front/socket_owner_windows.h"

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
constexpr unsigned long NO_PROCESS = 0;  // the System Idle Process: never a client's

// The table's ports are in network order, in the low 16 bits of a DWORD.
std::uint16_t port_of(DWORD network_order)
{
    // On a little-endian machine port 8080 (0x1F90) is stored as 0x901F; the cast keeps those 16
    // bits and ntohs swaps them back.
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
        // With no buffer given, the call fails with ERROR_INSUFFICIENT_BUFFER and writes the size
        // needed, so that error is the expected outcome here.
        error = ::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (error != ERROR_INSUFFICIENT_BUFFER)
            return nullptr;
        // Slack for connections opened before the second call: an IPv4 row takes 24 bytes, so 4096
        // more leave space for about 170 new ones.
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

// Notes the owning process of every wanted connection the table lists.
template <typename Table, typename Read>
void match_rows(const char* bytes, const std::vector<Connection>& wanted, std::vector<windows::Listed>& listed,
                Read read)
{
    // The row layout differs between the address families, so the caller names the table type and
    // passes a function that fills in the row's two ends and returns its process id.
    const auto* table = reinterpret_cast<const Table*>(bytes);
    for (DWORD row = 0; row < table->dwNumEntries; ++row) {
        Connection in_row;
        const DWORD pid = read(table->table[row], in_row);
        // The first matching row wins, which also keeps what the IPv4 pass found when the IPv6
        // table is matched into the same list. Connections whose ends could not be read are
        // skipped, since their endpoints may be unset or half filled.
        for (std::size_t i = 0; i < wanted.size(); ++i)
            if (!listed[i].found && wanted[i].known && in_row.client == wanted[i].client &&
                in_row.front == wanted[i].front)
                listed[i] = {true, pid};
    }
}

// True for an empty list, so with nothing wanted the IPv6 table is not read.
bool all_found(const std::vector<windows::Listed>& listed)
{
    return std::all_of(listed.begin(), listed.end(), [](const windows::Listed& one) { return one.found; });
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
    // The calls stop at the first failure, so the endpoints mean something only when known is
    // true.
    connection.known = ::getsockname(socket, reinterpret_cast<sockaddr*>(&front), &front_length) == 0 &&
                       ::getpeername(socket, reinterpret_cast<sockaddr*>(&client), &client_length) == 0 &&
                       endpoint_of(front, connection.front) && endpoint_of(client, connection.client);
    return connection;
}

namespace windows {

// Entries in listed stand in the order of wanted. False, with error set, only when the IPv4 table
// cannot be read; if the IPv6 one fails, the result is still true and the clients not yet matched
// stay unfound.
bool find_clients(const std::vector<Connection>& wanted, std::vector<Listed>& listed, std::string& error)
{
    listed.assign(wanted.size(), Listed());
    DWORD failure = NO_ERROR;
    const std::unique_ptr<char[]> v4_table = tcp_table(AF_INET, failure);
    if (!v4_table) {
        error = "GetExtendedTcpTable failed with error " + std::to_string(failure);
        return false;
    }
    match_rows<MIB_TCPTABLE_OWNER_PID>(v4_table.get(), wanted, listed,
                                       [](const MIB_TCPROW_OWNER_PID& row, Connection& in_row) {
                                           // The row wanted is the client's own, whose local end
                                           // is the client and remote end the front. The front's
                                           // row for the same connection has the two swapped, so
                                           // it does not match and its process is not taken for
                                           // the client's.
                                           in_row.client = v4_mapped(&row.dwLocalAddr, port_of(row.dwLocalPort));
                                           in_row.front = v4_mapped(&row.dwRemoteAddr, port_of(row.dwRemotePort));
                                           return row.dwOwningPid;
                                       });
    if (all_found(listed))
        return true;
    // A client on an IPv6 socket (mapped IPv4) is listed there alone; most clients are not.
    if (const std::unique_ptr<char[]> v6_table = tcp_table(AF_INET6, failure))
        match_rows<MIB_TCP6TABLE_OWNER_PID>(v6_table.get(), wanted, listed,
                                            [](const MIB_TCP6ROW_OWNER_PID& row, Connection& in_row) {
                                                in_row.client = v6(row.ucLocalAddr, port_of(row.dwLocalPort));
                                                in_row.front = v6(row.ucRemoteAddr, port_of(row.dwRemotePort));
                                                return row.dwOwningPid;
                                            });
    return true;
}

// Returns the user's SID as raw bytes, good for comparing but not for display, or an empty string
// if any step fails.
std::string user_of(unsigned long pid)
{
    // The limited right is enough to open the process's token for a query, and is granted for more
    // processes than the full query right.
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return std::string();
    HANDLE token = nullptr;
    std::string sid;
    if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        // The first call only asks for the size; a size left at zero means it failed, and the
        // check below then skips the read.
        auto buffer = std::make_unique<char[]>(size ? size : 1);
        if (size && ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
            // The SID lies inside the buffer, so its bytes are copied out before the buffer is
            // freed.
            const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
            if (::IsValidSid(user))
                sid.assign(static_cast<const char*>(user), ::GetLengthSid(user));
        }
        ::CloseHandle(token);
    }
    ::CloseHandle(process);
    return sid;
}

}  // namespace windows

Owners owners_of(const std::vector<Connection>& wanted)
{
    Owners result;
    std::vector<windows::Listed> listed;
    const std::string own = windows::user_of(::GetCurrentProcessId());
    // An empty own user must stop here: each client process whose user could not be read would
    // also give an empty string, and would compare equal to it.
    if (!windows::find_clients(wanted, listed, result.error) || own.empty()) {
        if (result.error.empty())
            result.error = "cannot read the user of this program's own process";
        result.owners.assign(wanted.size(), Owner::ThisUser);
        return result;
    }
    // A client not found (gone meanwhile) counts as another user's; one listed with no process (a
    // closed connection's remains on Windows, every connection under Wine) cannot be told, and
    // counts as this user's, as when the table cannot be read.
    std::map<unsigned long, std::string> users;  // a client program often holds many connections
    result.owners.reserve(listed.size());
    for (const windows::Listed& client : listed) {
        if (!client.found || client.process == NO_PROCESS) {
            result.owners.push_back(client.found ? Owner::ThisUser : Owner::OtherUser);
            continue;
        }
        // Each process is looked up once per call: 50 connections held by one client program cost
        // one user_of. Failed lookups are remembered too.
        auto user = users.find(client.process);
        if (user == users.end())
            user = users.emplace(client.process, windows::user_of(client.process)).first;
        // A process whose user could not be read has an empty entry, which differs from the
        // non-empty own user, so its client counts as another user's.
        result.owners.push_back(user->second == own ? Owner::ThisUser : Owner::OtherUser);
    }
    return result;
}

}  // namespace socket_owner
