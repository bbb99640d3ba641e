#include "vpn_manager/vpn_manager.h"

#include "base/descriptor_limit.h"
#include "base/json_string.h"
#include "base/log.h"
#include "base/private_file.h"
#include "config/config.h"
#include "net/socks5.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>

#include <exception>
#include <stdexcept>
#include <utility>

namespace {

constexpr int START_WAIT_MS = 3000;
constexpr int PROBE_TIMEOUT_MS = 3000;
constexpr int TERMINATE_WAIT_MS = 5000;
constexpr int OUTPUT_READ_MS = 1000;
constexpr int SHOWN_OUTPUT_CHARACTERS = 500;

#ifdef Q_OS_WIN
constexpr char LINE_END[] = "\r\n";
#else
constexpr char LINE_END[] = "\n";
#endif

int remaining_ms(const QDeadlineTimer& deadline)
{
    return static_cast<int>(qMax<qint64>(deadline.remainingTime(), 1));
}

QString describe(const std::exception& failure)
{
    return QString::fromUtf8(failure.what());
}

void log_output_lines(const TunnelProcess* process)
{
    // An empty pair when there is nothing worth showing (still running, or a clean exit).
    log_line(QStringLiteral("[ERROR] stdout: ") +
             (process ? process->standard_output().head(SHOWN_OUTPUT_CHARACTERS) : QString()));
    log_line(QStringLiteral("[ERROR] stderr: ") +
             (process ? process->standard_error().head(SHOWN_OUTPUT_CHARACTERS) : QString()));
}

// Removes ss-config.json, which holds the password. True when there was one.
bool remove_tunnel_config(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return false;
    if (!file.remove())
        log_line(QStringLiteral("[WARNING] %1 holds the password and could not be removed: %2")
                     .arg(QDir::toNativeSeparators(path), file.errorString()));
    return true;
}

// ss-config.json written for one start of ss-local: removed once ss-local has answered or failed
// (now()), and whatever way the start ends, when this goes out of scope. An empty path: nothing to do.
class StartConfig {
public:
    explicit StartConfig(QString path) : path_(std::move(path)) {}
    ~StartConfig() { now(); }
    StartConfig(const StartConfig&) = delete;
    StartConfig& operator=(const StartConfig&) = delete;

    void now()
    {
        if (!path_.isEmpty())
            remove_tunnel_config(path_);
        path_.clear();
    }

private:
    QString path_;
};

}  // namespace

VPNManager::VPNManager()
    : local_port(config::settings().LOCAL_PORT),
      config_file(QDir(config::settings().APP_DIR).filePath(QLatin1String(config::TUNNEL_CONFIG_FILE_NAME))),
      proxy_marker_file(QDir(config::settings().APP_DIR).filePath(QStringLiteral("system-proxy.marker"))),
      http_front(config::settings().HTTP_FRONT_PORT, config::settings().LOCAL_PORT),
      proxy_switch(proxy_marker_file, local_port, config::settings().BYPASS_LOCAL)
{
    // A write that a killed run left half done is only litter; the file itself is replaced whole.
    remove_abandoned_temporaries(config_file);
    // First, so that a full disk, which stops the configuration file, cannot stop the repair.
    proxy_switch.repair_at_start();
    if (config_for_start_only()) {
        if (remove_tunnel_config(config_file))
            log_line(QStringLiteral("[DEBUG] Removed the ss-config.json a killed run left behind"));
    } else if (config::settings().server_ready()) {
        // Before a server is set up there is nothing for ss-local to read.
        _create_ss_config();
    }
}

void VPNManager::server_changed() const
{
    // One written for a server whose password was in a file goes, now that the keyring holds it.
    if (config_for_start_only())
        remove_tunnel_config(config_file);
    else
        _create_ss_config();
}

bool VPNManager::config_for_start_only()
{
    return config::settings().password_in_keyring;
}

VPNManager::~VPNManager()
{
    if (needs_teardown())
        disconnect();
}

QString VPNManager::executable_name()
{
    return QLatin1String(TunnelProcess::PROGRAM_FILE_NAME);
}

void VPNManager::_create_ss_config(FileLife life) const
{
    const config::Settings& settings = config::settings();
    QStringList members{
        QStringLiteral("\"server\": ") + json_string(settings.VPN_HOST),
        QStringLiteral("\"server_port\": ") + QString::number(settings.VPN_PORT),
        QStringLiteral("\"local_address\": ") + json_string(QStringLiteral("127.0.0.1")),
        QStringLiteral("\"local_port\": ") + QString::number(local_port),
        QStringLiteral("\"password\": ") + json_string(settings.VPN_PASSWORD),
        QStringLiteral("\"method\": ") + json_string(settings.VPN_METHOD),
        QStringLiteral("\"timeout\": ") + QString::number(300),
    };
    // ss-local starts the plugin itself, by the path given here; one not found is refused at connect.
    const QString plugin = settings.VPN_PLUGIN.isEmpty() ? QString() : TunnelProcess::find_plugin(settings.VPN_PLUGIN);
    if (!plugin.isEmpty()) {
        members << QStringLiteral("\"plugin\": ") + json_string(QDir::toNativeSeparators(plugin))
                << QStringLiteral("\"plugin_opts\": ") + json_string(settings.VPN_PLUGIN_OPTS);
    }
    const QString separator = QLatin1Char(',') + QLatin1String(LINE_END) + QLatin1String("  ");
    const QString text = QLatin1Char('{') + QLatin1String(LINE_END) + QLatin1String("  ") + members.join(separator) +
                         QLatin1String(LINE_END) + QLatin1Char('}');
    write_private_file(config_file, text.toLatin1(), life);
}

bool VPNManager::connect()
{
    if (connected) {
        if (is_connected()) {
            log_line(QStringLiteral("[DEBUG] Already connected"));
            return true;
        }
        // The flag outlived its ss-local: take the stale tunnel down (proxy first) and build anew.
        log_line(QStringLiteral("[WARNING] ss-local (PID=%1) is no longer running, reconnecting...").arg(process_id()));
        if (!disconnect())
            return false;
    }
    if (!config::settings().server_ready()) {
        log_line(QStringLiteral("[ERROR] Connection error: no server is set up yet"));
        return false;
    }
    try {
        return start_tunnel();
    } catch (const std::exception& failure) {
        proxy_switch.forget_read_ahead();
        log_line(QStringLiteral("[ERROR] Connection error: ") + describe(failure));
        log_detail(QStringLiteral("VPNManager::connect: %1 (ss-local %2 -c %3)")
                       .arg(describe(failure), executable_name(), QDir::toNativeSeparators(config_file)));
        return false;
    }
}

bool VPNManager::start_tunnel()
{
    const QString executable = executable_name();
    const QString config_path = QDir::toNativeSeparators(config_file);
    log_line(QStringLiteral("[DEBUG] Starting %1 with config %2").arg(executable, config_path));
    if (const QString& plugin = config::settings().VPN_PLUGIN; !plugin.isEmpty()) {
        if (TunnelProcess::find_plugin(plugin).isEmpty())
            throw std::runtime_error(QStringLiteral("the plugin \"%1\" is not found in any absolute directory of PATH")
                                         .arg(plugin)
                                         .toStdString());
        if (!config_for_start_only())
            _create_ss_config();  // with the plugin's path as it is now
    }
    release_previous_process();

    // Each connection through the front costs two descriptors here and two in ss-local; before the
    // start, as ss-local inherits the limit.
    raise_descriptor_limit();
    if (config_for_start_only())
        _create_ss_config(FileLife::Transient);
    StartConfig start_config(config_for_start_only() ? config_file : QString());
    auto started = std::make_unique<TunnelProcess>();
    started->start(executable, {QStringLiteral("-c"), config_path});
    process = std::move(started);
    log_line(QStringLiteral("[DEBUG] Process started, PID=%1").arg(process->pid()));
    const QDeadlineTimer start_wait(START_WAIT_MS, Qt::PreciseTimer);
    // ss-local gets its 3 s to come up either way: reading the desktop's proxy set-up for the
    // switch-on, and starting the HTTP front's thread, within them saves the click that work.
    proxy_switch.read_ahead();
    http_front.prepare();

    if (process->wait_for_exit(start_wait)) {
        start_config.now();
        stop_http_front();
        process->read_remaining_output(OUTPUT_READ_MS);
        proxy_switch.forget_read_ahead();
        log_line(QStringLiteral("[ERROR] ss-local died immediately!"));
        log_output_lines(process.get());
        return false;
    }

    log_line(QStringLiteral("[DEBUG] Testing SOCKS5 connection..."));
    const bool answered = _test_connection();
    start_config.now();
    if (answered) {
        connected = true;
        log_line(QStringLiteral("[DEBUG] SOCKS5 test passed!"));
        start_http_front();
        _set_system_proxy(true);
        return true;
    }

    proxy_switch.forget_read_ahead();
    log_line(QStringLiteral("[ERROR] SOCKS5 test failed!"));
    const bool failed_exit = process->has_exited() && process->exited_with_failure();
    if (failed_exit)
        process->read_remaining_output(OUTPUT_READ_MS);
    log_output_lines(failed_exit ? process.get() : nullptr);
    disconnect();
    return false;
}

void VPNManager::start_http_front()
{
    if (http_front.start())
        log_line(QStringLiteral("[DEBUG] HTTP proxy front listening on 127.0.0.1:%1").arg(http_front.port()));
    else
        log_line(QStringLiteral("[WARNING] HTTP proxy front not started: ") + http_front.error_string());
}

// Every connection through the front goes with it: they all run through the ss-local that stops next.
// A thread prepared for a connect that failed ends here too, without a line.
void VPNManager::stop_http_front()
{
    const bool was_listening = http_front.is_listening();
    http_front.stop();
    if (was_listening)
        log_line(QStringLiteral("[DEBUG] HTTP proxy front stopped"));
}

void VPNManager::release_previous_process()
{
    if (!process)
        return;
    if (process->has_exited())
        process.reset();  // the destructor reaps it
    else
        stop_process();
}

void VPNManager::stop_process()
{
    log_line(QStringLiteral("[DEBUG] Terminating ss-local (PID=%1)...").arg(process->pid()));
    process->terminate();
    if (process->wait_for_exit(QDeadlineTimer(TERMINATE_WAIT_MS))) {
        log_line(QStringLiteral("[DEBUG] Process terminated gracefully"));
    } else {
        log_line(QStringLiteral("[WARNING] Process didn't terminate, force killing..."));
        process->kill();
        if (!process->wait_for_exit(QDeadlineTimer::Forever))
            throw std::runtime_error("ss-local did not end after being killed");
        log_line(QStringLiteral("[DEBUG] Process force killed"));
    }
    process.reset();
}

bool VPNManager::disconnect()
{
    log_line(QStringLiteral("[DEBUG] Disconnecting..."));
    _set_system_proxy(false);
    log_line(QStringLiteral("[DEBUG] System proxy disabled"));
    stop_http_front();
    try {
        if (process)
            stop_process();
        connected = false;
        log_line(QStringLiteral("[DEBUG] Disconnected successfully"));
        return true;
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[ERROR] Disconnect error: ") + describe(failure));
        log_detail(
            QStringLiteral("VPNManager::disconnect: %1 (ss-local PID=%2)").arg(describe(failure)).arg(process_id()));
        connected = false;
        return false;
    }
}

bool VPNManager::is_connected()
{
    return connected && process && !process->has_exited();
}

bool VPNManager::needs_teardown()
{
    return connected || (process && !process->has_exited()) || proxy_switch.switched_on();
}

bool VPNManager::_test_connection() const
{
    // A bare connect proves little: the kernel completes connections into the backlog of a stopped
    // or hung ss-local. Its answer to the SOCKS5 greeting (no authentication offered) proves it serves.
    const QDeadlineTimer deadline(PROBE_TIMEOUT_MS);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(local_port));
    bool answered = socket.waitForConnected(remaining_ms(deadline));
    if (answered) {
        socket.write(socks5::GREETING, sizeof socks5::GREETING);
        while (socket.bytesAvailable() < 2 && socket.waitForReadyRead(remaining_ms(deadline))) {
        }
        answered = socks5::is_no_authentication_choice(socket.read(2));
    }
    socket.abort();
    return answered;
}

VPNManager::Status VPNManager::get_status()
{
    return Status{is_connected(), config::settings().VPN_HOST, local_port, process && !process->has_exited()};
}

void VPNManager::_set_system_proxy(bool enable)
{
    if (enable)
        proxy_switch.set_bypass_local(config::settings().BYPASS_LOCAL);
    proxy_switch.set(enable, http_front_listening());
}
