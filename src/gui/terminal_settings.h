#pragma once

#include <QString>

#include <optional>

// The lines a terminal needs to send its programs through the tunnel: curl, git, pip and the like
// read these variables, not the desktop's proxy setting.
enum class Shell { Posix, PowerShell };

// This system's shell: PowerShell on Windows, a POSIX shell elsewhere.
Shell native_shell();

// ALL_PROXY for the SOCKS5 port (socks5h: names are resolved on the far side), then the HTTP proxy
// variables when `http_port` is given (the HTTP front listens), then NO_PROXY for this machine.
// POSIX: `export` lines with both spellings; PowerShell: one `$env:` line each (Windows treats
// variable names without regard to case).
QString terminal_proxy_settings(int socks_port, std::optional<int> http_port, Shell shell);
