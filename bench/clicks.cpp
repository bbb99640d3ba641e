// Click-to-connected, click-to-disconnected and the watchdog's healthy tick, measured in-process on
// the real MainWindow (offscreen platform) with the real ss-local, ss-server and gsettings. Every
// figure is checked: after a connect the tunnel carries a token to an echo server and gsettings
// reads the proxy back as switched on; after a disconnect the proxy reads back off and ss-local is
// gone. Results go to standard output as "key value" lines; the program's own log goes to a file.
//
// Usage: bench_clicks [--cycles N] [--batches B] [--batch-size K] [--log FILE]
//   (in an isolated settings store, with ss-server on 127.0.0.1:17943; see scripts/bench)
#include "config/config.h"
#include "gui/main_window.h"
#include "log_clock.h"
#include "socks_check.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = LogClock::Clock;

constexpr int STATE_TIMEOUT_S = 20;
const QString CONNECTED_TEXT = QStringLiteral("✓ Connected");
const QString DISCONNECTED_TEXT = QStringLiteral("Disconnected");

struct Options {
    int cycles = 10;
    int batches = 15;
    int batch_size = 200;
    std::string log_path = "bench-clicks.log";
};

// Results go to the standard output we were started with; the log pipe has taken over fd 1.
FILE* results = nullptr;
std::unique_ptr<LogClock> log_clock;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "bench_clicks: %s\n", message.c_str());
    std::exit(1);
}

void report(const char* key, double value)
{
    // A line is stamped a few microseconds after it was written, so a step that ends at the end of
    // the operation can come out a hair below zero.
    std::fprintf(results, "%s %.3f\n", key, value < 0 ? 0.0 : value);
    std::fflush(results);
}

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

Options parse_options(int argc, char* argv[])
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--cycles")
            options.cycles = std::atoi(argv[i + 1]);
        else if (name == "--batches")
            options.batches = std::atoi(argv[i + 1]);
        else if (name == "--batch-size")
            options.batch_size = std::atoi(argv[i + 1]);
        else if (name == "--log")
            options.log_path = argv[i + 1];
        else
            fail("unknown option " + name);
    }
    if (options.cycles < 1 || options.batches < 0 || options.batch_size < 1)
        fail("--cycles and --batch-size must be positive, --batches not negative");
    return options;
}

struct Ui {
    MainWindow* window;
    QPushButton* button;
    QLabel* status;
};

Ui find_ui(MainWindow& window)
{
    Ui ui{&window, window.findChild<QPushButton*>(QStringLiteral("connect_btn")),
          window.findChild<QLabel*>(QStringLiteral("status_label"))};
    if (!ui.button || !ui.status)
        fail("the window has no connect_btn button or status_label label");
    return ui;
}

bool shows_connected(const Ui& ui)
{
    return ui.status->text() == CONNECTED_TEXT && ui.window->manager().is_connected();
}

bool shows_disconnected(const Ui& ui)
{
    VPNManager& manager = ui.window->manager();
    return ui.status->text() == DISCONNECTED_TEXT && !manager.connected_flag() && !manager.holds_process();
}

struct Span {
    Clock::time_point start;
    Clock::time_point end;
};

// Clicks the button and returns when `done` holds, timed from the release: a click acts on release,
// and the button's pressed look is painted while it is held down. The click handler blocks until the
// operation is over, so `done` normally holds on return; should that change, the wait covers the rest.
Span click_until(const Ui& ui, const std::function<bool(const Ui&)>& done, const char* what)
{
    QTest::mousePress(ui.button, Qt::LeftButton);
    const Clock::time_point start = Clock::now();
    QTest::mouseRelease(ui.button, Qt::LeftButton);
    while (!done(ui)) {
        if (Clock::now() - start > std::chrono::seconds(STATE_TIMEOUT_S))
            fail(std::string("the window never showed ") + what + " (status: " + ui.status->text().toStdString() + ")");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return {start, Clock::now()};
}

QString gsettings_get(const char* schema, const char* key)
{
    QProcess tool;
    // Marked, so that counting the program's own gsettings runs can leave these out.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VEXMORA_BENCH_CHECK"), QStringLiteral("1"));
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QLatin1String(schema), QLatin1String(key)});
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
        fail(std::string("gsettings get ") + schema + " " + key + " failed");
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

void require_proxy(const QString& mode, const QString& host, const QString& port)
{
    const QString actual = gsettings_get("org.gnome.system.proxy", "mode") + QLatin1Char('|') +
                           gsettings_get("org.gnome.system.proxy.socks", "host") + QLatin1Char('|') +
                           gsettings_get("org.gnome.system.proxy.socks", "port");
    const QString expected = mode + QLatin1Char('|') + host + QLatin1Char('|') + port;
    if (actual != expected)
        fail("gsettings reads the proxy back as " + actual.toStdString() + ", expected " + expected.toStdString());
}

void require_connected(const Ui& ui)
{
    if (const std::string error = echo_through_socks(config::settings().LOCAL_PORT); !error.empty())
        fail("connected, but the tunnel does not work: " + error);
    require_proxy(QStringLiteral("'manual'"), QStringLiteral("'127.0.0.1'"),
                  QString::number(config::settings().LOCAL_PORT));
}

void require_disconnected(qint64 tunnel_pid)
{
    require_proxy(QStringLiteral("'none'"), QStringLiteral("''"), QStringLiteral("0"));
    if (::kill(static_cast<pid_t>(tunnel_pid), 0) == 0 || errno != ESRCH)
        fail("ss-local (PID " + std::to_string(tunnel_pid) + ") still exists after the disconnect");
}

// One step of an operation: the log line that begins it (empty: the click itself).
struct Mark {
    const char* phase;   // the key of the time from this mark to the next
    const char* prefix;  // the log line that starts it
};

const std::vector<Mark> CONNECT_MARKS = {
    {"connect.pre", ""},
    {"connect.spawn", "[DEBUG] Starting ss-local"},
    {"connect.wait", "[DEBUG] Process started, PID="},
    {"connect.probe", "[DEBUG] Testing SOCKS5 connection"},
    {"connect.marker", "[DEBUG] SOCKS5 test passed"},
    {"connect.proxy", "[DEBUG] Enabling Linux system proxy"},
    {"connect.ui", "[DEBUG] Linux proxy enabled successfully"},
    {"connect.post", "[DEBUG] Connected successfully"},
};

const std::vector<Mark> DISCONNECT_MARKS = {
    {"disconnect.pre", ""},
    {"disconnect.proxy", "[DEBUG] Disabling Linux system proxy"},
    {"disconnect.marker", "[DEBUG] ✅ Linux proxy disabled"},
    {"disconnect.stop", "[DEBUG] Terminating ss-local"},
    {"disconnect.ui", "[DEBUG] Process terminated gracefully"},
};

// Splits one operation into its steps by the stamps of its log lines. A step whose line is missing
// (the log changed) is folded into the step before it rather than guessed.
void report_phases(const std::vector<Mark>& marks, std::size_t first_line, Clock::time_point start,
                   Clock::time_point end)
{
    log_clock->settle();
    const char* phase = marks.front().phase;
    Clock::time_point from = start;
    std::size_t search = first_line;
    for (std::size_t i = 1; i < marks.size(); ++i) {
        const auto found = log_clock->find(search, marks[i].prefix);
        if (!found)
            continue;
        report(phase, ms_between(from, found->second.at));
        phase = marks[i].phase;
        from = found->second.at;
        search = found->first + 1;
    }
    report(phase, ms_between(from, end));
}

void measure_connect(const Ui& ui)
{
    const std::size_t first_line = log_clock->size();
    const Span click = click_until(ui, shows_connected, "\"✓ Connected\"");
    report("connect_ms", ms_between(click.start, click.end));
    report_phases(CONNECT_MARKS, first_line, click.start, click.end);
    require_connected(ui);
}

void measure_disconnect(const Ui& ui)
{
    const qint64 tunnel_pid = ui.window->manager().process_id();
    const std::size_t first_line = log_clock->size();
    const Span click = click_until(ui, shows_disconnected, "\"Disconnected\"");
    report("disconnect_ms", ms_between(click.start, click.end));
    report_phases(DISCONNECT_MARKS, first_line, click.start, click.end);
    require_disconnected(tunnel_pid);
}

// Mean microseconds per call over one batch.
double batch_us(int size, const std::function<void()>& call)
{
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < size; ++i)
        call();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / size;
}

// The watchdog's tick while the tunnel is healthy: the whole slot (update_status) and the probe
// alone. Healthy means nothing happens: no reconnect, the same ss-local, the same status.
void measure_ticks(const Ui& ui, const Options& options)
{
    VPNManager& manager = ui.window->manager();
    const qint64 tunnel_pid = manager.process_id();
    const std::size_t first_line = log_clock->size();
    for (int batch = 0; batch < options.batches; ++batch)
        report("tick_us", batch_us(options.batch_size, [&ui] { ui.window->update_status(); }));
    for (int batch = 0; batch < options.batches; ++batch)
        report("probe_us", batch_us(options.batch_size, [&manager] {
                   if (!(manager.is_connected() && manager._test_connection()))
                       fail("the probe failed on a healthy tunnel");
               }));
    log_clock->settle();
    if (log_clock->size() != first_line || !shows_connected(ui) || manager.process_id() != tunnel_pid)
        fail("the watchdog did something on a healthy tunnel (see the log)");
}

}  // namespace

int main(int argc, char* argv[])
{
    const Options options = parse_options(argc, argv);
    results = fdopen(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3), "w");
    if (!results)
        fail("cannot keep the standard output");
    log_clock = std::make_unique<LogClock>(options.log_path);

    QApplication app(argc, argv);
    try {
        config::settings();
    } catch (const config::StartupError& failure) {
        fail(failure.what());
    }
    auto window = std::make_unique<MainWindow>();
    window->show();
    QCoreApplication::processEvents();
    const Ui ui = find_ui(*window);
    if (!shows_disconnected(ui))
        fail("the window does not start disconnected");

    for (int cycle = 0; cycle < options.cycles; ++cycle) {
        measure_connect(ui);
        if (cycle == options.cycles - 1)
            measure_ticks(ui, options);
        measure_disconnect(ui);
    }
    window.reset();
    log_clock.reset();
    return 0;
}
