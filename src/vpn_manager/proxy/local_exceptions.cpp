#include "vpn_manager/proxy/local_exceptions.h"

#include <algorithm>
#include <cctype>

namespace local_exceptions {
namespace {

std::string lower(std::string text)
{
    // The unsigned char parameter matters: tolower is undefined for a negative char, which a
    // non-ASCII byte can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool holds(const std::vector<std::string>& entries, const std::string& entry)
{
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& held) { return lower(trimmed(held)) == lower(entry); });
}

// Never destroyed: the switch-off also runs from an exit handler, after static destructors.
const std::vector<std::string>& make(std::initializer_list<const char*> entries)
{
    return *new std::vector<std::string>(entries.begin(), entries.end());
}

}  // namespace

const std::vector<std::string>& gnome_entries()
{
    static const std::vector<std::string>& entries =
        make({"localhost", "127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
              "fc00::/7", "fe80::/10", "*.local"});
    return entries;
}

const std::vector<std::string>& kde_entries()
{
    static const std::vector<std::string>& entries =
        make({"localhost", "127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
              "fc00::/7", "fe80::/10", ".local"});
    return entries;
}

const std::vector<std::string>& windows_entries()
{
    // The lambda runs once, when the static is initialised, and gives 4 + 16 + 3 = 23 entries.
    static const std::vector<std::string>& entries = *[] {
        auto* all = new std::vector<std::string>{"<local>", "localhost", "127.*", "10.*"};
        for (int second = 16; second <= 31; ++second)  // 172.16.0.0/12, one wildcard per second byte
            all->push_back("172." + std::to_string(second) + ".*");
        all->insert(all->end(), {"192.168.*", "169.254.*", "*.local"});
        return all;
    }();
    return entries;
}

std::vector<std::string> split(const std::string& own, char separator)
{
    std::vector<std::string> entries;
    size_t start = 0;
    while (start <= own.size()) {
        // Without a further separator the entry ends at the text's size, and the next start lies
        // past it, which stops the loop. With ';', "a; b;" gives "a" and "b".
        const size_t end = std::min(own.find(separator, start), own.size());
        const std::string entry = trimmed(own.substr(start, end - start));
        if (!entry.empty())
            entries.push_back(entry);
        start = end + 1;
    }
    return entries;
}

std::string extended(const std::string& own, char separator, const std::vector<std::string>& wanted)
{
    const std::vector<std::string> held = split(own, separator);
    std::string list = own;
    // A list the user ended with a separator (or only spaces) takes no second one.
    bool open = trimmed(list).empty() || trimmed(list).back() == separator;
    // The vector overload returns the held entries first, so they are skipped here; it also drops
    // repeats within `wanted`. With ',', "foo, LOCALHOST" and wanted localhost and ::1 become
    // "foo, LOCALHOST,::1".
    for (const std::string& entry : extended(held, wanted)) {
        if (holds(held, entry))
            continue;
        if (!open)
            list += separator;
        list += entry;
        open = false;
    }
    return list;
}

std::vector<std::string> extended(std::vector<std::string> own, const std::vector<std::string>& wanted)
{
    for (const std::string& entry : wanted)
        if (!holds(own, entry))
            own.push_back(entry);
    return own;
}

}  // namespace local_exceptions
