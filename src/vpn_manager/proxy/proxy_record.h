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

// Setting name -> value as text; nullopt where the setting holds no value at all.
using Values = std::map<std::string, std::optional<std::string>>;

struct Record {
    Values prior;  // what the desktop held before the switch-on (every setting we keep)
    Values ours;   // what the switch-on wrote, only the settings it changed
    bool operator==(const Record& other) const { return prior == other.prior && ours == other.ours; }
};

// The settings of `wanted` that `prior` does not hold already: a write that changes nothing is not made.
Values changes(const Values& prior, const Values& wanted);

// The writes that undo `record`, in `order`: each setting it changed that still holds our value
// goes back to its prior value. A setting changed since (by the user) is left alone.
using Write = std::pair<std::string, std::optional<std::string>>;
std::vector<Write> restorations(const Record& record, const Values& current, const std::vector<std::string>& order);

// The marker file's text: a header line, then "prior" and "ours" lines of tab-separated fields.
std::string encode(const Record& record);
// nullopt when the text is not a marker of this program.
std::optional<Record> decode(const std::string& text);

}  // namespace proxy_record
