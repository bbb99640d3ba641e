#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a switch-on of the desktop's proxy changed, so that it can be undone exactly: by the
// switch-off, by a rollback, or by the next start after a killed run. Plain C++, no Qt: the
// Windows registry code and its tests under Wine use it too.
namespace proxy_record {

// One setting as the desktop holds it.
struct Value {
    enum class State {
        Set,      // holds `text`
        Absent,   // holds nothing at all: a registry value or a kioslaverc key that is not there
        Default,  // a GSettings key the user never set: it follows the system's default (`text` when read)
    };
    State state = State::Absent;
    std::string text;
    // How a registry value is stored (REG_SZ, REG_EXPAND_SZ, REG_DWORD), or where a field of the
    // Windows connection's own settings was read (windows_connection_settings.h): it goes back the
    // same way. Empty where the desktop has no types, and for what the switch-on writes.
    std::string type;

    Value() = default;
    // A set value; the conversions keep tables of settings short.
    Value(std::string set_text) : state(State::Set), text(std::move(set_text)) {}
    Value(const char* set_text) : Value(std::string(set_text)) {}
    // nullopt: absent.
    Value(const std::optional<std::string>& held)
        : state(held ? State::Set : State::Absent), text(held.value_or(std::string()))
    {
    }
    static Value by_default(std::string text)
    {
        Value value(std::move(text));
        value.state = State::Default;
        return value;
    }
    static Value typed(std::string text, std::string type)
    {
        Value value(std::move(text));
        value.type = std::move(type);
        return value;
    }
    bool present() const { return state != State::Absent; }
    // For log lines: the text, or what stands in its place.
    std::string shown() const;
};

// The same state and text; the type is how a value is stored, not what it says.
bool operator==(const Value& a, const Value& b);
inline bool operator!=(const Value& a, const Value& b)
{
    return !(a == b);
}
// Whether a setting that reads `now` holds what writing `wanted` leaves there: for a default, the
// default (whatever the system's default is by then); for a typed value, also its type.
bool holds(const Value& now, const Value& wanted);

// Setting name -> value.
using Values = std::map<std::string, Value>;

struct Record {
    Values prior;  // what the desktop held before the switch-on (every setting we keep)
    Values ours;   // what the switch-on wrote, only the settings it changed
};

// The settings of `wanted` that `prior` does not hold already: a write that changes nothing is not
// made. A default that gives the wanted text is left a default; a wanted type must match too.
Values changes(const Values& prior, const Values& wanted);

// The writes that undo `record`, in `order`: each setting it changed that still holds our value
// goes back to its prior value. A setting changed since (by the user) is left alone.
using Write = std::pair<std::string, Value>;
std::vector<Write> restorations(const Record& record, const Values& current, const std::vector<std::string>& order);

// The marker file's text: a header line, then one line per value, "prior" or "ours", the setting,
// its state, its type and its text, separated by tabs.
std::string encode(const Record& record);
// nullopt when the text is not a marker of this program. Also reads the markers of earlier
// versions, blank lines and CRLF line ends.
std::optional<Record> decode(const std::string& text);

}  // namespace proxy_record
