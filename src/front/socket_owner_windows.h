#pragma once

#include "front/socket_owner.h"

#include <string>
#include <vector>

// The two steps of socket_owner on Windows, apart so that the tests under Wine can run each: Wine
// lists every connection with process 0, and has one user.
namespace socket_owner::windows {

struct Listed {
    bool found = false;
    unsigned long process = 0;  // the owning process's id (0: the table names none)
};

// Finds each connection's client in the tables of TCP connections (IPv4, then IPv6 for those not
// found there) with the process that owns its socket. False, with `error` set, when the table
// cannot be read.
bool find_clients(const std::vector<Connection>& connections, std::vector<Listed>& listed, std::string& error);

// The user a process runs as, as its SID's bytes; empty when the process cannot be asked (another
// user's, or a protected one: this user may not open them).
std::string user_of(unsigned long process);

}  // namespace socket_owner::windows
