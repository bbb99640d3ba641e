#include "vpn_manager/proxy/proxy_record.h"

#include <sstream>

namespace proxy_record {
namespace {

constexpr char HEADER[] = "vexmora-vpn system proxy 2";
constexpr char PRIOR[] = "prior";
constexpr char OURS[] = "ours";

// Values may hold any text (a registry string can hold line breaks): one setting stays one line.
std::string escape(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::optional<std::string> unescape(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            plain += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
        case '\\': plain += '\\'; break;
        case 'n': plain += '\n'; break;
        case 'r': plain += '\r'; break;
        case 't': plain += '\t'; break;
        default: return std::nullopt;
        }
    }
    return plain;
}

void encode_values(std::string* text, const char* role, const Values& values)
{
    for (const auto& [name, value] : values) {
        *text += std::string(role) + '\t' + name;
        if (value)
            *text += '\t' + escape(*value);
        *text += '\n';
    }
}

std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// The marker of the first release held only what it set on GNOME ("mode=manual", "host=...",
// "port=..."), and its switch-off always wrote mode none, an empty SOCKS host and port 0.
std::optional<Record> decode_first_release(const std::string& text)
{
    const Values first_release_ours{{"org.gnome.system.proxy mode", "'manual'"},
                                    {"org.gnome.system.proxy.socks host", "'127.0.0.1'"},
                                    {"org.gnome.system.proxy.socks port", "1080"}};
    if (text != "host=127.0.0.1\nmode=manual\nport=1080\n")
        return std::nullopt;
    return Record{{{"org.gnome.system.proxy mode", "'none'"},
                   {"org.gnome.system.proxy.socks host", "''"},
                   {"org.gnome.system.proxy.socks port", "0"}},
                  first_release_ours};
}

}  // namespace

Values changes(const Values& prior, const Values& wanted)
{
    Values changed;
    for (const auto& [name, value] : wanted) {
        const auto held = prior.find(name);
        if (held == prior.end() || held->second != value)
            changed.emplace(name, value);
    }
    return changed;
}

std::vector<Write> restorations(const Record& record, const Values& current, const std::vector<std::string>& order)
{
    std::vector<Write> writes;
    for (const std::string& name : order) {
        const auto ours = record.ours.find(name);
        if (ours == record.ours.end())
            continue;
        const auto now = current.find(name);
        const std::optional<std::string> value_now = now == current.end() ? std::nullopt : now->second;
        if (value_now != ours->second)
            continue;  // changed by someone else since: theirs now
        const auto prior = record.prior.find(name);
        writes.emplace_back(name, prior == record.prior.end() ? std::nullopt : prior->second);
    }
    return writes;
}

std::string encode(const Record& record)
{
    std::string text = std::string(HEADER) + '\n';
    encode_values(&text, PRIOR, record.prior);
    encode_values(&text, OURS, record.ours);
    return text;
}

std::optional<Record> decode(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != HEADER)
        return decode_first_release(text);
    Record record;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = split_tabs(line);
        if (fields.size() < 2 || fields.size() > 3 || fields[1].empty())
            return std::nullopt;
        Values* values = fields[0] == PRIOR ? &record.prior : fields[0] == OURS ? &record.ours : nullptr;
        if (!values)
            return std::nullopt;
        std::optional<std::string> value;
        if (fields.size() == 3) {
            value = unescape(fields[2]);
            if (!value)
                return std::nullopt;
        }
        (*values)[fields[1]] = value;
    }
    if (record.ours.empty())
        return std::nullopt;
    return record;
}

}  // namespace proxy_record
