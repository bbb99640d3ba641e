#pragma once

#include <string>

// Proof that the tunnel carries traffic: a token sent through the SOCKS5 port on 127.0.0.1 (so
// through ss-local and ss-server) to a one-shot echo server on loopback comes back unchanged.
// Returns an empty string on success, else what went wrong.
std::string echo_through_socks(int socks_port);
