// The HTTP proxy front beside straight SOCKS5, in the same run and through the same real tunnel:
// VPNManager starts ss-local (to ss-server on 127.0.0.1:17943) and the front, as the program does;
// an origin server on loopback, in this process, answers as fast as it can. Measured: one large
// download, the time to the first byte of a small request, and a batch of parallel requests, each
// by straight SOCKS5 (a client that waits for each SOCKS5 reply, as curl does), by absolute-URI
// request to the front, and by CONNECT through the front. Every transfer's length is checked.
//
// Usage: bench_front [--runs N] [--size-mib M] [--ttfb-runs K] [--parallel P] [--parallel-runs R]
//                    [--object-kib S]
//   (in an isolated settings store, with ss-server on 127.0.0.1:17943; see scripts/bench --front)
// Results are "key value" lines on standard output; the program's own log lines (which begin with
// '[') go there too.
#include "config/config.h"
#include "front/http_front.h"
#include "vpn_manager/vpn_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The straight SOCKS5 clients connect to this fixed port, so ss-local has to listen here; the
// front's port is read from config::settings() instead.
constexpr quint16 SOCKS_PORT = 1080;
constexpr int IO_TIMEOUT_S = 60;
// The body size for every path that is neither /big nor /object, which makes it the size of the
// /small requests timed for their first byte.
constexpr size_t SMALL_SIZE = 64;

// Each value is at least 1: parse() refuses anything lower, because the code below divides by some
// of them and takes front() and back() of lists sized by others.
struct Options {
    int runs = 5;
    int size_mib = 256;
    int ttfb_runs = 200;
    int parallel = 100;
    int parallel_runs = 10;
    int object_kib = 64;
};

enum class Route { Socks, Http, Connect };
// rotated() and the ss-local average in main count three routes by a literal 3, so adding a route
// means changing those as well.
constexpr Route ROUTES[] = {Route::Socks, Route::Http, Route::Connect};

// The returned word ends the result keys, as in front.mibs.socks, so a changed name changes the
// output that readers of the results look for.
const char* route_name(Route route)
{
    switch (route) {
    case Route::Socks: return "socks";
    case Route::Http: return "http";
    case Route::Connect: return "connect";
    }
    return "";
}

// Does not return, which is why front_thread_stat() can end with this call and checks elsewhere
// need no recovery path.
[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "bench_front: %s\n", message.c_str());
    std::exit(1);
}

// Flushed line by line, so that figures appear at once and stay in order even when standard output
// is a pipe or a file.
void report(const std::string& key, double value)
{
    std::printf("%s %.6f\n", key.c_str(), value);
    std::fflush(stdout);
}

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// ---- sockets

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Takes the port in host order; 0 asks the kernel to choose a free one, which Origin relies
    // on.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Serves both the listener and the clients; the caller owns the descriptor. TCP_NODELAY sends the
// short handshake messages at once, as Nagle's delay would otherwise end up in the timings.
int nonblocking_socket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Sends what it can of `data` from `offset`; false when the connection failed.
bool send_some(int fd, const std::string& data, size_t& offset)
{
    while (offset < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the process.
        const ssize_t sent = ::send(fd, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
        if (sent < 0)
            return errno == EAGAIN;
        offset += static_cast<size_t>(sent);
    }
    // True also covers a partial send: on EAGAIN `offset` stays where it was, so the caller
    // compares it with the size and calls again once the socket is writable.
    return true;
}

// ---- the origin: one thread and epoll (as a real server would), one response per connection

class Origin {
public:
    // The 1 MiB chunk of identical bytes is the source of every body, so a 256 MiB download never
    // needs 256 MiB of memory here.
    Origin(size_t big_size, size_t object_size) : big_size_(big_size), object_size_(object_size), chunk_(1 << 20, 'x')
    {
        listener_ = nonblocking_socket();
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Bound to port 0, so the kernel picks a free port; getsockname writes it back into
        // `address`, from which port_ is taken.
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, SOMAXCONN) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail(std::string("cannot start the origin server: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        watch(listener_, EPOLLIN);
        // Started last, because run() uses listener_ and epoll_ from its first wait.
        std::thread([this] { run(); }).detach();
    }

    quint16 port() const { return port_; }
    // Used on both sides: serve() sends this many bytes and Batch::read_response() demands exactly
    // as many. It reads only values fixed in the constructor, so the two threads need no lock for
    // it.
    size_t size_of(const std::string& path) const
    {
        return path == "/big" ? big_size_ : path == "/object" ? object_size_ : SMALL_SIZE;
    }

private:
    // One connection's state. It collects the request until `answering` turns true; from then on
    // head_sent rises to the head's size and body_left falls to zero.
    struct Exchange {
        std::string request;
        std::string head;  // the response head, then its body from the chunk
        size_t head_sent = 0;
        size_t body_left = 0;
        bool answering = false;
    };

    int listener_;
    int epoll_;
    quint16 port_ = 0;
    size_t big_size_;
    size_t object_size_;
    std::string chunk_;
    // Keyed by descriptor and touched by the origin's thread alone. The kernel reuses descriptor
    // numbers, so accept_all() stores a fresh Exchange for each new connection.
    std::map<int, Exchange> exchanges_;

    // Level-triggered, as EPOLLET is not set: whatever is left unread or unsent is reported again
    // by the next wait. EPOLL_CTL_MOD replaces the set of events and does not add to it.
    void watch(int fd, uint32_t events, int operation = EPOLL_CTL_ADD) const
    {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, operation, fd, &event);
    }

    void run()
    {
        epoll_event events[256];
        for (;;) {
            // Waits without a time limit. If the wait is interrupted, the count is -1, the inner
            // loop does nothing and the wait starts again.
            const int count = ::epoll_wait(epoll_, events, 256, -1);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_)
                    accept_all();
                else if (!serve(fd, exchanges_[fd])) {
                    // Drops the state and then closes the socket, which also takes it out of
                    // epoll. The close is what the client reads as the end of the response.
                    exchanges_.erase(fd);
                    ::close(fd);
                }
            }
        }
    }

    void accept_all()
    {
        // Takes every pending connection, since one event can stand for many. This needs the
        // listener to be non-blocking: the accept that finds none left must fail and not stall the
        // thread.
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            exchanges_[fd] = Exchange{};
            watch(fd, EPOLLIN);
        }
    }

    // False once the exchange is over.
    bool serve(int fd, Exchange& exchange)
    {
        if (!exchange.answering) {
            char buffer[4096];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero means the client closed before its request was complete, which ends the
            // exchange; EAGAIN only means there is nothing to read yet.
            if (count <= 0)
                return count < 0 && errno == EAGAIN;
            exchange.request.append(buffer, static_cast<size_t>(count));
            // The request may arrive in pieces, so nothing is parsed before the blank line that
            // ends its head.
            if (exchange.request.find("\r\n\r\n") == std::string::npos)
                return true;
            // The path lies between the first two spaces: in "GET /big HTTP/1.1" they are at 3 and
            // 8, so path_start is 4 and the length 4. An absolute URI here would match neither
            // /big nor /object and get the small size, which the client's length check rejects for
            // those two.
            const size_t path_start = exchange.request.find(' ') + 1;
            const std::string path =
                exchange.request.substr(path_start, exchange.request.find(' ', path_start) - path_start);
            exchange.body_left = size_of(path);
            exchange.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(exchange.body_left) +
                            "\r\nConnection: close\r\n\r\n";
            exchange.answering = true;
            // From here only writability matters. The code then goes straight on to sending,
            // without waiting for another event, so the first byte leaves as early as possible.
            watch(fd, EPOLLOUT, EPOLL_CTL_MOD);
        }
        if (!send_some(fd, exchange.head, exchange.head_sent))
            return false;
        // The body may not overtake a head that was only partly sent. Each send starts at the
        // beginning of the chunk, whatever the last one managed, because all its bytes are the
        // same.
        while (exchange.head_sent == exchange.head.size() && exchange.body_left > 0) {
            const ssize_t sent = ::send(fd, chunk_.data(), std::min(exchange.body_left, chunk_.size()), MSG_NOSIGNAL);
            if (sent < 0)
                return errno == EAGAIN;
            exchange.body_left -= static_cast<size_t>(sent);
        }
        // The loop above either empties the body or returns, so this is true only while part of
        // the head is still unsent.
        return exchange.head_sent < exchange.head.size() || exchange.body_left > 0;
    }
};

// ---- clients: any number at once on one thread and epoll, each a script of sends and reads

const std::string ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";

// `expect` tells the two kinds apart: zero means a sending step, so an expecting step must have a
// size above zero. An empty `expected` leaves only the length enforced.
struct Step {
    std::string send;      // bytes to send, or
    size_t expect = 0;     // bytes to read and check (a SOCKS5 reply, the front's 200)
    std::string expected;  // their exact value, when known

    static Step sending(std::string bytes) { return {std::move(bytes), 0, {}}; }
    static Step expecting(size_t size, std::string bytes = {}) { return {{}, size, std::move(bytes)}; }
};

// `step` and `offset` say where the script resumes at the next event. A default first_byte means
// that no response byte has been seen yet.
struct Client {
    std::vector<Step> script;
    size_t step = 0;
    size_t offset = 0;
    std::string received;  // of the current expect step, then of the response
    size_t body = 0;
    bool in_head = true;
    Clock::time_point start, first_byte, end;
};

// Each script ends by sending the HTTP request itself; the response is not a step but is left to
// Batch::read_response().
std::vector<Step> script_for(Route route, quint16 origin_port, const std::string& path)
{
    const std::string origin = "127.0.0.1:" + std::to_string(origin_port);
    const std::string get = "GET " + path + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n";
    switch (route) {
    case Route::Socks: {
        // A client that waits for each reply, as curl does.
        const char request[] = {
            5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(origin_port >> 8), static_cast<char>(origin_port & 0xff)};
        // The lengths are given because the strings contain zero bytes, at which a plain C string
        // would stop. The port in the request goes high byte first: 8080 is 0x1f90, sent as 0x1f,
        // 0x90. The second reply has 10 bytes for an IPv4 address (4 + 4 + 2); its address is not
        // known beforehand, so no exact value is given.
        return {Step::sending(std::string("\x05\x01\x00", 3)), Step::expecting(2, std::string("\x05\x00", 2)),
                Step::sending(std::string(request, sizeof request)), Step::expecting(10), Step::sending(get)};
    }
    case Route::Http:
        // The front needs no handshake for this form, so the whole script is one send.
        return {Step::sending("GET http://" + origin + path + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n")};
    case Route::Connect:
        // The front's answer is compared byte for byte with ESTABLISHED, so an extra header or
        // another reason phrase there stops the benchmark.
        return {Step::sending("CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n"),
                Step::expecting(ESTABLISHED.size(), ESTABLISHED), Step::sending(get)};
    }
    return {};
}

struct Timing {
    double first_byte_s;  // from the start of the connect to the response's first byte
    double total_s;       // to its last byte
};

// The constructor opens all connections, and timings() then drives them from one epoll loop until
// the last has ended. Any failed or wrong transfer ends the program, so a returned list always has
// `count` entries.
class Batch {
public:
    // `count` requests of `path` by `route`, all started at once; their timings.
    static std::vector<Timing> run(Route route, const Origin& origin, const std::string& path, int count)
    {
        Batch batch(route, origin, path, count);
        return batch.timings();
    }

private:
    const Origin& origin_;
    const std::string path_;
    const Route route_;
    int epoll_;
    std::map<int, Client> clients_;
    std::vector<Timing> timings_;
    // Shared by all clients: it holds bytes only within one call, and whatever must last is copied
    // into Client::received.
    std::vector<char> buffer_ = std::vector<char>(1 << 18);

    Batch(Route route, const Origin& origin, const std::string& path, int count)
        : origin_(origin), path_(path), route_(route), epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        const quint16 port = route == Route::Socks ? SOCKS_PORT : config::settings().HTTP_FRONT_PORT;
        const sockaddr_in address = loopback(port);
        for (int i = 0; i < count; ++i) {
            const int fd = nonblocking_socket();
            Client& client = clients_[fd];
            client.script = script_for(route, origin.port(), path);
            // Taken before connect(), so connection set-up counts. No script runs until every
            // connection has been opened, so for the earlier clients opening the later ones counts
            // too.
            client.start = Clock::now();
            // EINPROGRESS is the normal result for a non-blocking connect. A refusal that arrives
            // later shows up as a failed send in advance().
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)
                fail("cannot connect to port " + std::to_string(port) + ": " + std::strerror(errno));
            epoll_event event{};
            event.events = EPOLLIN | EPOLLOUT;
            event.data.fd = fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        }
    }
    ~Batch() { ::close(epoll_); }
    // A copy would close the same epoll descriptor twice.
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    std::vector<Timing> timings()
    {
        epoll_event events[256];
        while (!clients_.empty()) {
            const int count = ::epoll_wait(epoll_, events, 256, IO_TIMEOUT_S * 1000);
            if (count <= 0)
                fail(std::string(route_name(route_)) + ": no progress for " + std::to_string(IO_TIMEOUT_S) + " s");
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (!advance(fd, clients_.at(fd))) {
                    ::close(fd);
                    clients_.erase(fd);
                }
            }
        }
        // In the order in which the responses ended, not the order of starting.
        return timings_;
    }

    // Runs the client's script as far as the socket allows; false once its response has ended.
    bool advance(int fd, Client& client)
    {
        // Goes on to the next step without a new wait, as long as the socket has room or data;
        // true means it has to wait for another event.
        while (client.step < client.script.size()) {
            const Step& step = client.script[client.step];
            if (step.expect == 0) {
                if (!send_some(fd, step.send, client.offset))
                    fail(std::string(route_name(route_)) + ": a send failed");
                if (client.offset < step.send.size())
                    return true;
            } else {
                // Asks for no more than the step still lacks: with 4 of 10 bytes received, it
                // reads at most 6. Anything that follows the handshake stays in the socket for the
                // next step or read_response().
                const ssize_t count = ::recv(fd, buffer_.data(), step.expect - client.received.size(), 0);
                if (count == 0 || (count < 0 && errno != EAGAIN))
                    fail(std::string(route_name(route_)) + ": closed during the handshake");
                if (count < 0)
                    return true;
                client.received.append(buffer_.data(), static_cast<size_t>(count));
                if (client.received.size() < step.expect)
                    continue;
                if (!step.expected.empty() && client.received != step.expected)
                    fail(std::string(route_name(route_)) + ": unexpected handshake answer");
                // On this route only the CONNECT reply is 10 bytes long; its second byte is the
                // status, and 0 means success.
                if (route_ == Route::Socks && step.expect == 10 && client.received[1] != 0)
                    fail("the SOCKS5 CONNECT failed");
                // Emptied so that the next reply, or the response head, starts from nothing;
                // read_response() checks the status at the very start of this string.
                client.received.clear();
            }
            ++client.step;
            client.offset = 0;
        }
        // Once the script is finished, every later event comes directly here.
        return read_response(fd, client);
    }

    bool read_response(int fd, Client& client)
    {
        for (;;) {
            const ssize_t count = ::recv(fd, buffer_.data(), buffer_.size(), 0);
            if (count < 0 && errno == EAGAIN)
                return true;
            if (count < 0)
                fail(std::string(route_name(route_)) + ": a read failed: " + std::strerror(errno));
            // Stamped right after the read, so the checks and copying below do not count towards
            // this read's time.
            const Clock::time_point now = Clock::now();
            // The end is recognised by the close, not by Content-Length, so total_s includes the
            // time the close takes to reach the client. It also lets the check below catch a body
            // that is too long as well as one cut short.
            if (count == 0) {
                if (client.in_head || client.received.compare(0, 12, "HTTP/1.1 200") != 0 ||
                    client.body != origin_.size_of(path_))
                    fail(std::string(route_name(route_)) + ": wrong response for " + path_ + " (" +
                         std::to_string(client.body) + " body bytes): " + client.received.substr(0, 200));
                timings_.push_back(
                    {seconds_between(client.start, client.first_byte), seconds_between(client.start, now)});
                return false;
            }
            // Handshake bytes were consumed in advance(), so this is the first byte of the real
            // response.
            if (client.first_byte == Clock::time_point{})
                client.first_byte = now;
            if (!client.in_head) {
                client.body += static_cast<size_t>(count);
                continue;
            }
            client.received.append(buffer_.data(), static_cast<size_t>(count));
            const size_t end = client.received.find("\r\n\r\n");
            if (end != std::string::npos) {
                // One read can bring the head and part of the body. By straight SOCKS5 a /small
                // response has a 58-byte head whose blank line is found at 54, so 122 bytes
                // received give 122 - 54 - 4 = 64 body bytes, and `received` is cut to 58.
                client.body = client.received.size() - end - 4;
                client.received.resize(end + 4);
                client.in_head = false;
            }
        }
    }
};

// ---- CPU time of the front's thread and of ss-local

double cpu_seconds(const QString& stat_path)
{
    // The time is user plus system time since the thread or process began, so callers subtract two
    // readings. It moves in whole clock ticks: at 100 per second, 150 + 50 ticks give 2.0 s.
    QFile stat(stat_path);
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may itself hold spaces or a ')', so the split
    // starts after the last one. Index 0 is then field 3, which puts field 14 at index 11.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

QString front_thread_stat()
{
    // Every thread of this process has a directory here, and its comm file holds the thread's name
    // and a newline, hence trimmed(). The front must already be running, so this is called only
    // after manager.connect().
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "http-front")
            return QStringLiteral("/proc/self/task/%1/stat").arg(task);
    }
    fail("the front's thread (http-front) was not found");
}

Options parse(int argc, char* argv[])
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        // atoi gives 0 for text that is not a number, so that is refused here too. The value is
        // checked before the name.
        if (value <= 0)
            fail("bad value for " + name);
        if (name == "--runs")
            options.runs = value;
        else if (name == "--size-mib")
            options.size_mib = value;
        else if (name == "--ttfb-runs")
            options.ttfb_runs = value;
        else if (name == "--parallel")
            options.parallel = value;
        else if (name == "--parallel-runs")
            options.parallel_runs = value;
        else if (name == "--object-kib")
            options.object_kib = value;
        else
            fail("unknown option " + name);
    }
    return options;
}

// Every route in turn, the first one changing from round to round, so that none always runs
// on a cooler machine than the others.
std::vector<Route> rotated(int round)
{
    std::vector<Route> order(std::begin(ROUTES), std::end(ROUTES));
    // Round 0 keeps the order socks, http, connect; round 1 gives http, connect, socks; round 3 is
    // the same as round 0.
    std::rotate(order.begin(), order.begin() + round % 3, order.end());
    return order;
}

void measure_throughput(const Origin& origin, const Options& options, double mib)
{
    const QString front_stat = front_thread_stat();
    for (int run = 0; run < options.runs; ++run) {
        for (const Route route : rotated(run)) {
            const double front_before = cpu_seconds(front_stat);
            const Timing timing = Batch::run(route, origin, "/big", 1).front();
            // For example, 256 MiB in 0.5 s is reported as 512.
            report(std::string("front.mibs.") + route_name(route), mib / timing.total_s);
            // Straight SOCKS5 bypasses the front, so its CPU time says nothing there. For the
            // others, 0.5 s of CPU over 256 MiB gives 0.5 * 1024 / 256 = 2 s per GiB.
            if (route != Route::Socks)
                report(std::string("front.cpu_s_per_gib.") + route_name(route),
                       (cpu_seconds(front_stat) - front_before) * 1024 / mib);
        }
    }
}

void measure_first_byte(const Origin& origin, const Options& options)
{
    // One request at a time, so no request queues behind another; 0.0005 s is reported as 500.
    for (int run = 0; run < options.ttfb_runs; ++run)
        for (const Route route : rotated(run))
            report(std::string("front.ttfb_us.") + route_name(route),
                   Batch::run(route, origin, "/small", 1).front().first_byte_s * 1e6);
}

void measure_parallel(const Origin& origin, const Options& options)
{
    const QString front_stat = front_thread_stat();
    for (int run = 0; run < options.parallel_runs; ++run) {
        for (const Route route : rotated(run)) {
            const double front_before = cpu_seconds(front_stat);
            std::vector<Timing> timings = Batch::run(route, origin, "/object", options.parallel);
            // This is the front's CPU time for the whole batch, not for one request.
            if (route != Route::Socks)
                report(std::string("front.parallel_cpu_ms.") + route_name(route),
                       (cpu_seconds(front_stat) - front_before) * 1e3);
            // The list comes in finishing order while each client has its own start, so it must be
            // sorted by duration before the slowest and the median are picked. With 100 requests
            // the median is entry 50, the 51st fastest.
            std::sort(timings.begin(), timings.end(),
                      [](const Timing& a, const Timing& b) { return a.total_s < b.total_s; });
            report(std::string("front.parallel_ms.") + route_name(route), timings.back().total_s * 1e3);
            report(std::string("front.parallel_median_ms.") + route_name(route),
                   timings[timings.size() / 2].total_s * 1e3);
        }
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const Options options = parse(argc, argv);
    VPNManager manager;
    if (!manager.connect() || !manager.http_front_listening())
        fail("the tunnel or the front did not come up");
    // Widened before the shift: as a 32-bit int, 2048 << 20 would overflow.
    const size_t big = static_cast<size_t>(options.size_mib) << 20;
    Origin origin(big, static_cast<size_t>(options.object_kib) << 10);

    // The timings are dropped, but the checks still apply, so a route that does not work stops the
    // program before anything is measured.
    for (const Route route : ROUTES)  // warm-up: every path once
        Batch::run(route, origin, "/object", 10);
    // Read after the warm-up and again right after the throughput runs, so that neither the
    // warm-up nor the later measurements count.
    const double ss_local_before = cpu_seconds(QStringLiteral("/proc/%1/stat").arg(manager.process_id()));
    measure_throughput(origin, options, options.size_mib);
    // Averaged over all three routes: with the defaults 256 * 5 * 3 = 3840 MiB pass, so 7.5 s of
    // CPU give 7.5 * 1024 / 3840 = 2 s per GiB.
    report("front.ss_local_cpu_s_per_gib",
           (cpu_seconds(QStringLiteral("/proc/%1/stat").arg(manager.process_id())) - ss_local_before) * 1024 /
               (options.size_mib * options.runs * 3.0));
    measure_first_byte(origin, options);
    measure_parallel(origin, options);

    if (!manager.disconnect())
        fail("disconnect failed");
    return 0;
}
