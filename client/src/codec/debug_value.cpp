/*
 * Builds a tree of printable values and renders it on one line or indented over several. The
 * factory functions set a shape and fill only what that shape uses: `text_` for raw text or a
 * name, `fields_` for records and maps, `items_` for tuples and lists. `compact` and `pretty` each
 * start an empty string and pass it down the tree, where every node appends its own part.
 */
#include "sentrel_client/codec/debug_value.hpp"

#include "vantor_logger/debug_text.hpp"

namespace sentrel_client::codec {

// Leaves `shape_` at its declared default, which has to be the raw shape for the writers to print
// `text_`. The text goes out as given, without quoting.
DebugValue DebugValue::raw(std::string text) {
    DebugValue value;
    value.text_ = std::move(text);
    return value;
}

DebugValue DebugValue::quoted(std::string_view text) { return raw(vantor_logger::debug_quoted(text)); }

DebugValue DebugValue::record(std::string name, std::vector<std::pair<std::string, DebugValue>> fields) {
    DebugValue value;
    value.shape_ = Shape::Record;
    value.text_ = std::move(name);
    value.fields_ = std::move(fields);
    return value;
}

DebugValue DebugValue::tuple(std::string name, std::vector<DebugValue> items) {
    DebugValue value;
    value.shape_ = Shape::Tuple;
    value.text_ = std::move(name);
    value.items_ = std::move(items);
    return value;
}

DebugValue DebugValue::list(std::vector<DebugValue> items) {
    DebugValue value;
    value.shape_ = Shape::List;
    value.items_ = std::move(items);
    return value;
}

// Keys share `fields_` with record names and are printed unquoted, so a key that needs quotation
// marks must arrive with them.
DebugValue DebugValue::map(std::vector<std::pair<std::string, DebugValue>> entries) {
    DebugValue value;
    value.shape_ = Shape::Map;
    value.fields_ = std::move(entries);
    return value;
}

// Moves the value into a vector by `push_back`, since an initializer list would copy the whole
// subtree. A raw `5` prints compactly as `Some(5)`.
DebugValue DebugValue::some(DebugValue inner) {
    std::vector<DebugValue> items;
    items.push_back(std::move(inner));
    return tuple("Some", std::move(items));
}

std::string DebugValue::compact() const {
    std::string out;
    write_compact(out);
    return out;
}

std::string DebugValue::pretty() const {
    std::string out;
    write_pretty(out, 0);
    return out;
}

void DebugValue::write_compact(std::string& out) const {
    switch (shape_) {
        case Shape::Raw: out += text_; return;
        case Shape::Record:
            out += text_;
            // A record without fields is just its name, with no braces.
            if (fields_.empty()) return;
            out += " { ";
            write_compact_fields(out);
            out += " }";
            return;
        case Shape::Map:
            out += "{";
            write_compact_fields(out);
            out += "}";
            return;
        case Shape::Tuple:
        case Shape::List: {
            const bool list = shape_ == Shape::List;
            out += list ? "[" : text_ + "(";
            for (std::size_t i = 0; i < items_.size(); ++i) {
                // Putting the separator before each item but the first leaves no trailing comma.
                if (i) out += ", ";
                items_[i].write_compact(out);
            }
            out += list ? "]" : ")";
            return;
        }
    }
}

void DebugValue::write_compact_fields(std::string& out) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i) out += ", ";
        out += fields_[i].first;
        out += ": ";
        fields_[i].second.write_compact(out);
    }
}

// `indent` is the indentation of the line the value starts on. The caller has already written that
// line's beginning, so only the inner lines and the closing bracket are indented here. A record
// `P` with a raw field `a` of 1 gives `P {`, then `    a: 1,`, then `}`.
void DebugValue::write_pretty(std::string& out, std::size_t indent) const {
    const std::string inner(indent + 4, ' ');
    const std::string outer(indent, ' ');
    switch (shape_) {
        case Shape::Raw: out += text_; return;
        case Shape::Record:
        case Shape::Map:
            if (shape_ == Shape::Record) {
                out += text_;
                if (fields_.empty()) return;
                out += " ";
            } else if (fields_.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            for (const auto& [name, value] : fields_) {
                out += inner;
                out += name;
                out += ": ";
                value.write_pretty(out, indent + 4);
                out += ",\n";
            }
            out += outer;
            out += "}";
            return;
        case Shape::Tuple:
        case Shape::List: {
            const bool list = shape_ == Shape::List;
            if (list && items_.empty()) {
                out += "[]";
                return;
            }
            out += list ? "[\n" : text_ + "(\n";
            for (const DebugValue& item : items_) {
                out += inner;
                item.write_pretty(out, indent + 4);
                out += ",\n";
            }
            out += outer;
            out += list ? "]" : ")";
            return;
        }
    }
}

}  // namespace sentrel_client::codec
