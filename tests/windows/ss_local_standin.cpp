// A stand-in for shadowsocks-libev's ss-local.exe in the Windows tests under Wine, where the real
// (Linux) ss-local cannot be stopped or put in a job. Like the real one it takes "-c FILE", reads
// "local_address" and "local_port" from that JSON file and opens a SOCKS5 listener there; the
// connections it accepts go straight to their destination instead of through a tunnel server.
//
// The program passes nothing but "-c FILE", so the failure cases come from the environment:
//   VEXMORA_STANDIN=serve          (or unset) listen and relay until ended
//   VEXMORA_STANDIN=die-at-once    write a line to each stream and exit with status 3
//   VEXMORA_STANDIN=never-listen   keep running without ever listening
// and VEXMORA_STANDIN_REPORT=FILE makes it write its own path and command line into FILE at start.
// VEXMORA_STANDIN_HOLD=FILE makes it hang like a stopped ss-local while FILE exists: a connection
// it accepts then gets no answer, ever, and a line "held" is added to FILE.
// winsock2.h before windows.h, which would pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

[[noreturn]] void die(const std::string& message, int status = 2)
{
    std::fprintf(stderr, "ss-local stand-in: %s\n", message.c_str());
    std::fflush(stderr);
    std::exit(status);
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The value after "key": in a flat JSON object; enough for the file the program writes.
std::string json_member(const std::string& text, const std::string& key)
{
    const std::size_t at = text.find('"' + key + '"');
    if (at == std::string::npos)
        return "";
    std::size_t start = text.find(':', at);
    if (start == std::string::npos)
        return "";
    start = text.find_first_not_of(" \t\r\n", start + 1);
    if (start == std::string::npos)
        return "";
    if (text[start] == '"') {
        const std::size_t end = text.find('"', start + 1);
        return end == std::string::npos ? "" : text.substr(start + 1, end - start - 1);
    }
    const std::size_t end = text.find_first_of(",}\r\n", start);
    return text.substr(start, end - start);
}

void write_report(const std::string& path)
{
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    char own_path[4 * MAX_PATH] = {};
    WideCharToMultiByte(CP_UTF8, 0, module, -1, own_path, sizeof own_path, nullptr, nullptr);
    std::ofstream report(path, std::ios::binary);
    report << "path=" << own_path << "\ncommand-line=" << GetCommandLineA() << "\n";
    report << "password-variable=" << (std::getenv("VEXMORA_VPN_PASSWORD") ? "present" : "absent") << "\n";
    report << "host-variable=" << (std::getenv("VEXMORA_VPN_HOST") ? "present" : "absent") << "\n";
}

bool send_all(SOCKET socket, const char* data, int size)
{
    while (size > 0) {
        const int sent = send(socket, data, size, 0);
        if (sent <= 0)
            return false;
        data += sent;
        size -= sent;
    }
    return true;
}

bool receive_exactly(SOCKET socket, char* data, int size)
{
    while (size > 0) {
        const int received = recv(socket, data, size, 0);
        if (received <= 0)
            return false;
        data += received;
        size -= received;
    }
    return true;
}

// Reads a SOCKS5 greeting and CONNECT request; returns the connected destination or INVALID_SOCKET.
SOCKET socks5_handshake(SOCKET client)
{
    char header[2];
    if (!receive_exactly(client, header, 2) || header[0] != 5)
        return INVALID_SOCKET;
    char methods[255];
    if (!receive_exactly(client, methods, static_cast<unsigned char>(header[1])))
        return INVALID_SOCKET;
    if (!send_all(client, "\x05\x00", 2))
        return INVALID_SOCKET;

    char request[4];
    if (!receive_exactly(client, request, 4) || request[0] != 5 || request[1] != 1)
        return INVALID_SOCKET;
    std::string host;
    char address[256] = {};
    switch (request[3]) {
    case 1:
        if (!receive_exactly(client, address, 4))
            return INVALID_SOCKET;
        inet_ntop(AF_INET, address, address + 16, 64);
        host = address + 16;
        break;
    case 3: {
        char length = 0;
        if (!receive_exactly(client, &length, 1) ||
            !receive_exactly(client, address, static_cast<unsigned char>(length)))
            return INVALID_SOCKET;
        host.assign(address, static_cast<unsigned char>(length));
        break;
    }
    case 4:
        if (!receive_exactly(client, address, 16))
            return INVALID_SOCKET;
        inet_ntop(AF_INET6, address, address + 16, 64);
        host = address + 16;
        break;
    default: return INVALID_SOCKET;
    }
    unsigned char port_bytes[2];
    if (!receive_exactly(client, reinterpret_cast<char*>(port_bytes), 2))
        return INVALID_SOCKET;
    const std::string port = std::to_string(port_bytes[0] * 256 + port_bytes[1]);

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    SOCKET destination = INVALID_SOCKET;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
        for (addrinfo* entry = found; entry && destination == INVALID_SOCKET; entry = entry->ai_next) {
            destination = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
            if (destination != INVALID_SOCKET &&
                connect(destination, entry->ai_addr, static_cast<int>(entry->ai_addrlen)) != 0) {
                closesocket(destination);
                destination = INVALID_SOCKET;
            }
        }
        freeaddrinfo(found);
    }
    // Reply: succeeded (0) or connection refused (5), bound address 0.0.0.0:0.
    const char reply[10] = {5, destination == INVALID_SOCKET ? char{5} : char{0}, 0, 1, 0, 0, 0, 0, 0, 0};
    send_all(client, reply, sizeof reply);
    return destination;
}

void relay(SOCKET a, SOCKET b)
{
    char buffer[16384];
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(a, &readable);
        FD_SET(b, &readable);
        if (select(0, &readable, nullptr, nullptr, nullptr) <= 0)
            return;
        for (SOCKET from : {a, b}) {
            if (!FD_ISSET(from, &readable))
                continue;
            const int received = recv(from, buffer, sizeof buffer, 0);
            if (received <= 0 || !send_all(from == a ? b : a, buffer, received))
                return;
        }
    }
}

// True when a client is to be held unanswered (VEXMORA_STANDIN_HOLD names a file that exists).
bool told_to_hold()
{
    const std::string trigger = environment("VEXMORA_STANDIN_HOLD");
    if (trigger.empty() || GetFileAttributesA(trigger.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    std::ofstream(trigger, std::ios::app) << "held\n";
    return true;
}

void serve_client(SOCKET client)
{
    if (told_to_hold())
        return;  // neither answered nor closed
    const SOCKET destination = socks5_handshake(client);
    if (destination != INVALID_SOCKET) {
        relay(client, destination);
        closesocket(destination);
    }
    closesocket(client);
}

void serve(const std::string& address, const std::string& port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* local = nullptr;
    if (getaddrinfo(address.c_str(), port.c_str(), &hints, &local) != 0)
        die("cannot use local_address " + address + " and local_port " + port);
    const SOCKET listener = socket(local->ai_family, local->ai_socktype, local->ai_protocol);
    if (listener == INVALID_SOCKET || bind(listener, local->ai_addr, static_cast<int>(local->ai_addrlen)) != 0 ||
        listen(listener, SOMAXCONN) != 0)
        die("cannot listen on " + address + ":" + port + " (error " + std::to_string(WSAGetLastError()) + ")");
    freeaddrinfo(local);
    std::printf("ss-local stand-in: SOCKS5 listener on %s:%s\n", address.c_str(), port.c_str());
    std::fflush(stdout);
    for (;;) {
        const SOCKET client = accept(listener, nullptr, nullptr);
        if (client != INVALID_SOCKET)
            std::thread(serve_client, client).detach();
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3 || std::strcmp(argv[1], "-c") != 0)
        die("usage: ss-local.exe -c CONFIG_FILE");
    const std::string report = environment("VEXMORA_STANDIN_REPORT");
    if (!report.empty())
        write_report(report);

    const std::string mode = environment("VEXMORA_STANDIN");
    if (mode == "die-at-once") {
        std::printf("stand-in told to die at once\n");
        std::fflush(stdout);
        std::fprintf(stderr, "stand-in exits with status 3\n");
        std::fflush(stderr);
        return 3;
    }

    std::ifstream file(argv[2], std::ios::binary);
    if (!file)
        die(std::string("cannot read ") + argv[2]);
    std::stringstream text;
    text << file.rdbuf();
    const std::string address = json_member(text.str(), "local_address");
    const std::string port = json_member(text.str(), "local_port");
    if (address.empty() || port.empty())
        die(std::string("no local_address or local_port in ") + argv[2]);

    if (mode == "never-listen") {
        for (;;)
            Sleep(INFINITE);
    }
    if (!mode.empty() && mode != "serve")
        die("unknown VEXMORA_STANDIN mode " + mode);

    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0)
        die("cannot start Winsock");
    serve(address, port);
}
