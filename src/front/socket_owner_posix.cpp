#include "front/socket_owner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <unordered_map>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace socket_owner {

namespace {

constexpr unsigned char V4_MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr char TIME_WAIT[] = "06";  // a closed connection's remains: the table gives it no owner
constexpr int UID_COLUMN = 7;

Endpoint v4_mapped(const unsigned char (&v4)[4], std::uint16_t port)
{
    Endpoint endpoint;
    std::memcpy(endpoint.address.data(), V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX);
    std::memcpy(endpoint.address.data() + 12, v4, 4);
    endpoint.port = port;
    return endpoint;
}

bool endpoint_of(const sockaddr_storage& address, Endpoint& endpoint)
{
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        unsigned char bytes[4];
        std::memcpy(bytes, &v4.sin_addr, 4);
        endpoint = v4_mapped(bytes, ntohs(v4.sin_port));
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(endpoint.address.data(), &v6.sin6_addr, 16);
        endpoint.port = ntohs(v6.sin6_port);
        return true;
    }
    return false;
}

bool hex_value(std::string_view text, std::size_t begin, std::size_t count, std::uint32_t& value)
{
    value = 0;
    for (std::size_t i = begin; i < begin + count; ++i) {
        const char digit = text[i];
        const int nibble = digit >= '0' && digit <= '9'   ? digit - '0'
                           : digit >= 'A' && digit <= 'F' ? digit - 'A' + 10
                           : digit >= 'a' && digit <= 'f' ? digit - 'a' + 10
                                                          : -1;
        if (nibble < 0)
            return false;
        value = value << 4 | static_cast<std::uint32_t>(nibble);
    }
    return true;
}

// "0100007F:0439" (tcp) or 32 hex digits and a port (tcp6). The kernel prints the address as
// 32-bit words in the machine's own byte order, so each word goes back to memory as it was.
bool parse_endpoint(std::string_view text, Endpoint& endpoint)
{
    const std::size_t colon = text.find(':');
    std::uint32_t port = 0;
    if ((colon != 8 && colon != 32) || text.size() != colon + 5 || !hex_value(text, colon + 1, 4, port))
        return false;
    unsigned char bytes[16];
    for (std::size_t word = 0; word < colon / 8; ++word) {
        std::uint32_t value = 0;
        if (!hex_value(text, word * 8, 8, value))
            return false;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    if (colon == 8) {
        unsigned char v4[4];
        std::memcpy(v4, bytes, 4);
        endpoint = v4_mapped(v4, static_cast<std::uint16_t>(port));
    } else {
        std::memcpy(endpoint.address.data(), bytes, 16);
        endpoint.port = static_cast<std::uint16_t>(port);
    }
    return true;
}

// The first fields of a row, split at runs of spaces; false when the row has fewer.
bool split_fields(std::string_view line, std::string_view* fields, int count)
{
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos)
            return false;
        const std::size_t end = std::min(line.find(' ', at), line.size());
        fields[i] = line.substr(at, end - at);
        at = end;
    }
    return true;
}

// One row of the table: the socket's two ends and its owner; false for the heading, a closed
// connection's remains, or a row it cannot read.
bool read_row(std::string_view line, Connection& row, unsigned long& uid)
{
    std::string_view column[UID_COLUMN + 1];
    if (!split_fields(line, column, UID_COLUMN + 1) || column[3] == TIME_WAIT ||
        !parse_endpoint(column[1], row.client) || !parse_endpoint(column[2], row.front))
        return false;
    const std::string_view digits = column[UID_COLUMN];
    uid = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9')
            return false;
        uid = uid * 10 + static_cast<unsigned long>(digit - '0');
    }
    return !digits.empty();
}

constexpr long long NOT_FOUND = -1;
constexpr long long GONE = -2;

// Fills in the owner of every wanted connection the table lists; false when it cannot be read.
bool read_table(const char* path, const std::vector<Connection>& wanted, std::vector<long long>& found_uid)
{
    std::ifstream table(path);
    if (!table)
        return false;
    // By the client's port first: the table lists every connection of the machine's loopback.
    std::unordered_multimap<std::uint16_t, std::size_t> by_port;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (found_uid[i] == NOT_FOUND)
            by_port.emplace(wanted[i].client.port, i);
    std::string line;
    Connection row;
    unsigned long uid = 0;
    while (std::getline(table, line)) {
        if (!read_row(line, row, uid))
            continue;
        const auto candidates = by_port.equal_range(row.client.port);
        for (auto candidate = candidates.first; candidate != candidates.second; ++candidate) {
            const std::size_t i = candidate->second;
            if (found_uid[i] == NOT_FOUND && row.client == wanted[i].client && row.front == wanted[i].front)
                found_uid[i] = static_cast<long long>(uid);
        }
    }
    return !table.bad();
}

}  // namespace

Connection connection_of(Socket accepted)
{
    sockaddr_storage front{};
    sockaddr_storage client{};
    socklen_t front_length = sizeof front;
    socklen_t client_length = sizeof client;
    const int fd = static_cast<int>(accepted);
    Connection connection;
    connection.known = ::getsockname(fd, reinterpret_cast<sockaddr*>(&front), &front_length) == 0 &&
                       ::getpeername(fd, reinterpret_cast<sockaddr*>(&client), &client_length) == 0 &&
                       endpoint_of(front, connection.front) && endpoint_of(client, connection.client);
    return connection;
}

Owners owners_of(const std::vector<Connection>& connections)
{
    Owners result;
    std::vector<long long> found_uid(connections.size(), NOT_FOUND);
    for (std::size_t i = 0; i < connections.size(); ++i)
        if (!connections[i].known)
            found_uid[i] = GONE;
    if (!read_table("/proc/net/tcp", connections, found_uid)) {
        result.error = std::string("cannot read /proc/net/tcp: ") + std::strerror(errno);
        result.owners.assign(connections.size(), Owner::ThisUser);
        return result;
    }
    // A client on an IPv6 socket (mapped IPv4) is listed there alone; most clients are not.
    const bool all_found = std::find(found_uid.begin(), found_uid.end(), NOT_FOUND) == found_uid.end();
    if (!all_found)
        read_table("/proc/net/tcp6", connections, found_uid);  // absent without IPv6: the rest stay unfound
    const auto own = static_cast<long long>(::geteuid());
    result.owners.reserve(found_uid.size());
    for (const long long uid : found_uid)
        result.owners.push_back(uid == own ? Owner::ThisUser : Owner::OtherUser);
    return result;
}

}  // namespace socket_owner
