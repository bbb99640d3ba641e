#include "vpn_manager/proxy/proxy_switch.h"

#include "base/log.h"
#include "config/config.h"
#include "vpn_manager/proxy/desktop_proxy.h"

#include <memory>
#include <stdexcept>

using proxy_record::Record;
using proxy_record::Value;
using proxy_record::Values;

namespace {

QString describe(const std::exception& failure)
{
    return QString::fromUtf8(failure.what());
}

// A settings store may take a write, report success and keep nothing: dconf does when it cannot save
// its database (a full disk), and kwriteconfig when it cannot write the file. Only a read after the
// writes tells; a setting that does not hold what was written fails the switch.
Values confirm(ProxyBackend& backend, const Values& written)
{
    Values now = backend.read();
    for (const auto& [name, value] : written) {
        const auto held = now.find(name);
        const Value value_now = held == now.end() ? Value() : held->second;
        if (!proxy_record::holds(value_now, value))
            throw std::runtime_error(name + " was not saved (it holds " + value_now.shown() + ", not " + value.shown() +
                                     ")");
    }
    return now;
}

Values as_values(const std::vector<proxy_record::Write>& writes)
{
    return Values(writes.begin(), writes.end());
}

}  // namespace

ProxySwitch::ProxySwitch(const QString& marker_path, int socks_port, bool bypass_local)
    : marker(marker_path), socks_port(socks_port), bypass_local(bypass_local)
{
}

void ProxySwitch::set(bool enable, bool http_front_listening)
{
    const std::unique_ptr<ProxyBackend> backend = make_desktop_proxy(record);
    if (!backend)
        return;  // a system whose proxy setting the program leaves alone
    if (enable && backend->needs_http_front() && !http_front_listening) {
        // Without the front the setting would send every program to a port nobody answers.
        log_line(QStringLiteral("[WARNING] System proxy not switched on: the HTTP proxy front is not running; "
                                "programs set to use SOCKS5 127.0.0.1:%1 still go through the tunnel")
                     .arg(socks_port));
        trouble_ = Trouble::NotSwitchedOn;
        return;
    }
    http_port = http_front_listening ? config::settings().HTTP_FRONT_PORT : 0;
    switch_to(*backend, enable);
}

bool ProxySwitch::switch_to(ProxyBackend& backend, bool enable)
{
    if (enable) {
        const bool switched = switch_on(backend);
        trouble_ = switched ? Trouble::None : Trouble::NotSwitchedOn;
        return switched;
    }
    const bool switched = switch_off(backend);
    trouble_ = switched ? Trouble::None : Trouble::StillSet;
    return switched;
}

void ProxySwitch::read_ahead()
{
    ahead.reset();
    const std::unique_ptr<ProxyBackend> backend = make_desktop_proxy(record);
    if (!backend)
        return;
    try {
        ahead = ReadAhead{backend->read(), QString()};
    } catch (const std::exception& failure) {
        ahead = ReadAhead{{}, describe(failure)};
    }
}

// What the desktop holds now: the read made while ss-local came up, once, or a fresh one.
Values ProxySwitch::take_read(ProxyBackend& backend)
{
    if (!ahead)
        return backend.read();
    const ReadAhead taken = std::move(*ahead);
    ahead.reset();
    if (!taken.failure.isEmpty())
        throw std::runtime_error(taken.failure.toStdString());
    return taken.values;
}

bool ProxySwitch::switch_on(ProxyBackend& backend)
{
    backend.announce(true);
    const bool had_record = record.has_value();
    bool recorded = false;
    Values written;
    try {
        const Values current = take_read(backend);
        // A switch of ours that could not be undone yet keeps its record of what the user had.
        Values prior = current;
        if (record) {
            for (const auto& [name, value] : record->ours)
                if (current.count(name) && proxy_record::holds(current.at(name), value))
                    prior[name] = record->prior.at(name);
        }
        const SwitchOnTarget target{socks_port, http_port, bypass_local};
        const Record attempt{prior, proxy_record::changes(prior, backend.switched_on(target, prior))};
        save_record(attempt);
        recorded = true;
        for (const std::string& name : backend.settings()) {
            const auto ours = attempt.ours.find(name);
            if (ours == attempt.ours.end() || proxy_record::holds(current.at(name), ours->second))
                continue;
            backend.write(name, ours->second, ProxyBackend::Purpose::SwitchOn);
            written[name] = ours->second;
        }
        confirm(backend, written);
        backend.after_writes();
        backend.after_switch_on();
        return true;
    } catch (const std::exception& failure) {
        backend.report(true, describe(failure));
        if (recorded)
            roll_back(backend, written, !had_record);
        log_line(QStringLiteral("[WARNING] System proxy not switched on: programs set to use SOCKS5 127.0.0.1:%1 "
                                "still go through the tunnel")
                     .arg(socks_port));
        return false;
    }
}

// Puts back what a failed switch-on managed to write. The record stays when that fails too, or when
// it carries an earlier switch that is still not undone, so the next disconnect, road out or start
// tries again.
void ProxySwitch::roll_back(ProxyBackend& backend, const Values& written, bool drop)
{
    try {
        const Record attempt{record->prior, written};
        const auto writes = proxy_record::restorations(attempt, written, backend.settings());
        for (const auto& [name, value] : writes)
            backend.write(name, value, ProxyBackend::Purpose::Restore);
        if (!written.empty()) {
            confirm(backend, as_values(writes));
            backend.after_writes();
        }
        if (drop)
            drop_record();
    } catch (const std::exception& failure) {
        backend.report(true, QStringLiteral("cannot put back the setting from before: ") + describe(failure));
    }
}

bool ProxySwitch::switch_off(ProxyBackend& backend)
{
    unreadable_marker = false;
    if (!record)
        return true;  // nothing of ours to undo: the user's setting is left as it is
    backend.announce(false);
    try {
        Values current = backend.read();
        const auto writes = proxy_record::restorations(*record, current, backend.settings());
        for (const auto& [name, value] : writes)
            backend.write(name, value, ProxyBackend::Purpose::Restore);
        if (!writes.empty()) {
            current = confirm(backend, as_values(writes));
            backend.after_writes();
        }
        backend.verify(*record, current);
        drop_record();
        return true;
    } catch (const std::exception& failure) {
        backend.report(false, describe(failure));
        log_line(QStringLiteral("[WARNING] System proxy not switched off: the desktop may still point at "
                                "127.0.0.1:%1; the next disconnect, quit or start tries again")
                     .arg(socks_port));
        return false;
    }
}

void ProxySwitch::save_record(const Record& saved)
{
    marker.save(saved);
    record = saved;
}

void ProxySwitch::drop_record()
{
    record.reset();
    marker.remove();
}

void ProxySwitch::repair_at_start()
{
    std::unique_ptr<ProxyBackend> backend = make_desktop_proxy(record);
    if (!backend)
        return;
    try {
        record = marker.load();
    } catch (const std::exception& failure) {
        set_aside_unreadable_marker(describe(failure));
        return;
    }
    if (!record)
        return;
    try {
        backend = make_desktop_proxy(record);  // the desktops the record names
        // Only a setting that still holds exactly what we set is ours to undo.
        if (proxy_record::restorations(*record, backend->read(), backend->settings()).empty()) {
            drop_record();
            return;
        }
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[WARNING] Cannot check the proxy setting left by the last run: ") + describe(failure));
        trouble_ = Trouble::StillSet;  // the record stays: the next road out or start tries again
        return;
    }
    if (switch_to(*backend, false))
        log_line(QStringLiteral("[WARNING] The last run ended with the system proxy still pointing at "
                                "127.0.0.1:%1; put back the proxy setting from before it")
                     .arg(socks_port));
}

// Nothing in an unreadable marker can be undone, but the desktop may still point at the tunnel, and
// the file may hold the only copy of the user's settings: it is kept under a name of its own, and
// the trouble shows until a switch-off succeeds.
void ProxySwitch::set_aside_unreadable_marker(const QString& why)
{
    trouble_ = Trouble::StillSet;
    unreadable_marker = true;
    try {
        const QString aside = marker.set_aside();
        log_line(QStringLiteral("[WARNING] Cannot read the record of the proxy setting left by the last run (%1); "
                                "kept it as %2: the system proxy may still point at 127.0.0.1:%3")
                     .arg(why, aside)
                     .arg(socks_port));
    } catch (const std::exception& failure) {
        log_line(QStringLiteral("[WARNING] Cannot read the record of the proxy setting left by the last run (%1), "
                                "nor keep it aside: %2")
                     .arg(why, describe(failure)));
    }
}
