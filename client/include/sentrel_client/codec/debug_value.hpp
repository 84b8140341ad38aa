#pragma once
// The debug form of values: a small tree rendered on one line or in the multi-line layout of
// configuration dumps.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sentrel_client::codec {

class DebugValue {
public:
    // Written as it stands: numbers, flags, enumeration names, already quoted texts.
    static DebugValue raw(std::string text);
    // A text in double quotes with escapes.
    static DebugValue quoted(std::string_view text);
    // `Name { field: value, ... }`; a record without fields is its name alone.
    static DebugValue record(std::string name, std::vector<std::pair<std::string, DebugValue>> fields);
    // `Name(value, ...)`, as in Some(...).
    static DebugValue tuple(std::string name, std::vector<DebugValue> items);
    static DebugValue list(std::vector<DebugValue> items);
    // `{key: value, ...}`, the keys already rendered.
    static DebugValue map(std::vector<std::pair<std::string, DebugValue>> entries);
    static DebugValue none() { return raw("None"); }
    static DebugValue some(DebugValue value);

    std::string compact() const;
    std::string pretty() const;

private:
    enum class Shape { Raw, Record, Tuple, List, Map };

    void write_compact(std::string& out) const;
    void write_compact_fields(std::string& out) const;
    void write_pretty(std::string& out, std::size_t indent) const;

    Shape shape_ = Shape::Raw;
    std::string text_;  // the raw text, or the record/tuple name
    std::vector<std::pair<std::string, DebugValue>> fields_;  // record fields or map entries
    std::vector<DebugValue> items_;
};

}  // namespace sentrel_client::codec
