/*
 * Decides which proxy settings to write and which to put back, and turns the record of a switch
 * into text and back. The comparisons differ on purpose: choosing what to write asks whether the
 * desktop already behaves as wanted, while undoing asks whether a setting still holds what was
 * written. Decoding picks a parser by the first line and refuses the whole text at the first
 * malformed line, so a half-understood record is never acted on.
 */
#include "vpn_manager/proxy/proxy_record.h"

#include <sstream>

namespace proxy_record {
namespace {

// Matched against the whole first line, and it selects the five-field parser: a change to the line
// layout needs a new header, with this one still decoded for markers already on disk.
constexpr char HEADER[] = "vexmora-vpn system proxy 3";
// The version before: "prior"/"ours", the setting and, when present, its value; no states, no types.
constexpr char HEADER_2[] = "vexmora-vpn system proxy 2";
constexpr char PRIOR[] = "prior";
constexpr char OURS[] = "ours";

// Serves both directions: encoding looks a state up with at(), which throws for a state not listed
// here, and decoding searches by name.
const std::map<Value::State, std::string>& state_names()
{
    // Never destroyed: the switch-off also runs from an exit handler, after static destructors.
    static const auto& names = *new std::map<Value::State, std::string>{
        {Value::State::Set, "set"}, {Value::State::Absent, "absent"}, {Value::State::Default, "default"}};
    return names;
}

// Values may hold any text (a registry string can hold line breaks): one setting stays one line.
std::string escape(const std::string& text)
{
    // The backslash is doubled too, so that a literal backslash followed by n, as in C:\new, does
    // not come back as a line break.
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
        // Steps onto the character after the backslash; a backslash that ends the text has none,
        // which makes the text malformed.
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

// Only the type and the text are escaped. The setting's name goes out as it is, so it must hold no
// tab or line break.
void encode_values(std::string* text, const char* role, const Values& values)
{
    for (const auto& [name, value] : values)
        *text += std::string(role) + '\t' + name + '\t' + state_names().at(value.state) + '\t' + escape(value.type) +
                 '\t' + escape(value.text) + '\n';
}

std::vector<std::string> split_tabs(const std::string& line)
{
    // Empty fields are kept, so n tabs always give n + 1 fields: an absent value's line ends in
    // two tabs and still has five.
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// The lines of a marker: a CRLF line end (an editor on Windows) loses its CR, blank lines go.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        // Dropping this CR loses nothing of a value, since a CR inside one is written as a
        // backslash and r.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// "set", "absent" or "default", a type and an escaped text.
std::optional<Value> decode_value(const std::vector<std::string>& fields)
{
    // Indexes up to fields[4], so the caller must have checked that there are five fields.
    std::optional<Value::State> state;
    for (const auto& [known, name] : state_names())
        if (fields[2] == name)
            state = known;
    const std::optional<std::string> type = unescape(fields[3]);
    const std::optional<std::string> text = unescape(fields[4]);
    // An absent value that carries text contradicts itself and is refused.
    if (!state || !type || !text || (*state == Value::State::Absent && !text->empty()))
        return std::nullopt;
    Value value(*text);
    value.state = *state;
    value.type = *type;
    return value;
}

// Version 2: the setting and, when present, its value, taken as set by the user.
std::optional<Value> decode_value_2(const std::vector<std::string>& fields)
{
    if (fields.size() == 2)
        return Value(std::nullopt);
    if (fields.size() != 3)
        return std::nullopt;
    const std::optional<std::string> text = unescape(fields[2]);
    if (!text)
        return std::nullopt;
    return Value(*text);
}

// The marker of the first release held only what it set on GNOME ("mode=manual", "host=...",
// "port=..."), and its switch-off always wrote mode none, an empty SOCKS host and port 0.
std::optional<Record> decode_first_release(const std::vector<std::string>& lines)
{
    // Matches these three lines exactly and in this order; other text without a known header is no
    // record.
    if (lines != std::vector<std::string>{"host=127.0.0.1", "mode=manual", "port=1080"})
        return std::nullopt;
    return Record{{{"org.gnome.system.proxy mode", "'none'"},
                   {"org.gnome.system.proxy.socks host", "''"},
                   {"org.gnome.system.proxy.socks port", "0"}},
                  {{"org.gnome.system.proxy mode", "'manual'"},
                   {"org.gnome.system.proxy.socks host", "'127.0.0.1'"},
                   {"org.gnome.system.proxy.socks port", "1080"}}};
}

}  // namespace

std::string Value::shown() const
{
    switch (state) {
    case State::Absent: return "(absent)";
    case State::Default: return "the default";
    case State::Set: break;
    }
    return text;
}

bool operator==(const Value& a, const Value& b)
{
    // A default and a set value with the same text are unequal here, because undoing must tell
    // them apart.
    return a.state == b.state && a.text == b.text;
}

bool holds(const Value& now, const Value& wanted)
{
    if (wanted.state == Value::State::Default)
        return now.state == Value::State::Default;
    // An empty wanted type accepts any stored type. Wanted "1" as REG_DWORD is not held by "1" as
    // REG_SZ, but an untyped "1" is held by both.
    return now == wanted && (wanted.type.empty() || now.type == wanted.type);
}

Values changes(const Values& prior, const Values& wanted)
{
    Values changed;
    for (const auto& [name, value] : wanted) {
        const auto held = prior.find(name);
        // Compares presence rather than state, unlike holds(): a default reading 'none' already
        // satisfies a wanted 'none', so nothing is written and the key stays a default.
        const bool same = held != prior.end() && held->second.present() == value.present() &&
                          held->second.text == value.text && (value.type.empty() || held->second.type == value.type);
        if (!same)
            changed.emplace(name, value);
    }
    return changed;
}

std::vector<Write> restorations(const Record& record, const Values& current, const std::vector<std::string>& order)
{
    std::vector<Write> writes;
    // Walks the backend's order, not the map's alphabetical one; a recorded setting that `order`
    // does not list gets no write.
    for (const std::string& name : order) {
        const auto ours = record.ours.find(name);
        if (ours == record.ours.end())
            continue;
        const auto now = current.find(name);
        // A setting missing from `current` counts as absent, so it still matches when what was
        // written was an absence.
        if (!holds(now == current.end() ? Value() : now->second, ours->second))
            continue;  // changed by someone else since: theirs now
        const auto prior = record.prior.find(name);
        writes.emplace_back(name, prior == record.prior.end() ? Value() : prior->second);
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
    const std::vector<std::string> lines = lines_of(text);
    const bool current = !lines.empty() && lines.front() == HEADER;
    if (!current && (lines.empty() || lines.front() != HEADER_2))
        return decode_first_release(lines);
    Record record;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = split_tabs(lines[i]);
        // The size tests come first because fields[1] is read here and decode_value() reads up to
        // fields[4].
        if (fields.size() < 2 || fields[1].empty() || (current && fields.size() != 5))
            return std::nullopt;
        // Prior and ours lines may come in any order, and a repeated setting keeps its last value.
        // An unknown role leaves a null pointer, which is refused below before it is used.
        Values* values = fields[0] == PRIOR ? &record.prior : fields[0] == OURS ? &record.ours : nullptr;
        const std::optional<Value> value = current ? decode_value(fields) : decode_value_2(fields);
        if (!values || !value)
            return std::nullopt;
        (*values)[fields[1]] = *value;
    }
    if (record.ours.empty())
        return std::nullopt;
    return record;
}

}  // namespace proxy_record
