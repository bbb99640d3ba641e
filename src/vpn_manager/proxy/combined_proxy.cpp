/*
 * Makes several backends act as one: their names and values are pooled, and writes are routed by
 * name. The flags in written_ carry over from write to after_writes, which skips the parts that
 * were not touched.
 */
#include "vpn_manager/proxy/combined_proxy.h"

#include <algorithm>
#include <stdexcept>

using proxy_record::Values;

// written_ is sized from parts_ after the move, so parts_ must stay declared before it.
CombinedProxy::CombinedProxy(std::vector<std::unique_ptr<ProxyBackend>> parts)
    : parts_(std::move(parts)), written_(parts_.size(), false)
{
    for (const auto& part : parts_)
        names_.insert(names_.end(), part->settings().begin(), part->settings().end());
}

Values CombinedProxy::read()
{
    Values values;
    for (const auto& part : parts_)
        values.merge(part->read());
    return values;
}

Values CombinedProxy::switched_on(const SwitchOnTarget& target, const Values& prior) const
{
    Values values;
    for (const auto& part : parts_)
        values.merge(part->switched_on(target, prior));
    return values;
}

void CombinedProxy::write(const std::string& name, const proxy_record::Value& value, Purpose purpose)
{
    for (size_t i = 0; i < parts_.size(); ++i) {
        const std::vector<std::string>& owned = parts_[i]->settings();
        if (std::find(owned.begin(), owned.end(), name) == owned.end())
            continue;
        // Marked before the write, so a part whose write throws is still told by after_writes.
        written_[i] = true;
        parts_[i]->write(name, value, purpose);
        return;
    }
    throw std::runtime_error("no desktop has the setting " + name);
}

void CombinedProxy::after_writes()
{
    for (size_t i = 0; i < parts_.size(); ++i) {
        if (written_[i])
            parts_[i]->after_writes();
        // Cleared only once the part's after_writes returns; if that throws, its flag and those of
        // later parts stay set.
        written_[i] = false;
    }
}

void CombinedProxy::verify(const proxy_record::Record& undone, const Values& now)
{
    // Each part receives the whole record and all values, other parts' settings included.
    for (const auto& part : parts_)
        part->verify(undone, now);
}
