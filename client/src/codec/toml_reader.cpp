/*
 * Walks a parsed TOML tree through the pull calls of a reader and reports failures with the
 * offending source line. `next_` is the node the next call will read, `last_` the node an error is
 * placed at, and `frames_` a stack of open containers with a cursor each. A caller opens a
 * container, asks for elements or keys until none is left, reads each value in between, and then
 * closes it. Errors go through `fail`, which draws carets under the region of `last_`.
 */
#include "sentrel_client/codec/toml_reader.hpp"

#include <utility>

#include <fmt/format.h>

#include "sentrel_client/codec/utf8.hpp"

namespace sentrel_client::codec {
namespace {

// Lines count from 1, and a line past the end gives an empty view instead of failing. A trailing
// carriage return is cut, so files with CRLF endings print the same.
std::string_view nth_line(std::string_view source, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < line; ++i) {
        const std::size_t end = source.find('\n', start);
        if (end == std::string_view::npos) return {};
        start = end + 1;
    }
    std::string_view rest = source.substr(std::min(start, source.size()));
    rest = rest.substr(0, rest.find('\n'));
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    return rest;
}

}  // namespace

std::string render_toml_error(std::string_view source, const toml::source_region& where, std::string_view message) {
    const std::size_t line = std::max<std::size_t>(where.begin.line, 1);
    const std::size_t column = std::max<std::size_t>(where.begin.column, 1) - 1;
    const std::string_view content = nth_line(source, line);
    const std::size_t line_length = utf8_code_points(content);
    std::size_t highlight = 1;
    if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
        highlight = where.end.column - where.begin.column;
    } else if (where.end.line > where.begin.line && line > 1) {
        highlight = line_length > column ? line_length - column : 1;
    }
    // Carets never run past the printed line, and at least one is drawn even for an empty line.
    highlight = std::max<std::size_t>(1, std::min(highlight, line_length > column ? line_length - column : 1));

    const std::string gutter(std::to_string(line).size() + 1, ' ');
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column + 1);
    out += gutter + "|\n";
    out += fmt::format("{} | {}\n", line, content);
    // One space matches the one after the bar in the line above, the other `column` spaces lead up
    // to the marked text.
    out += gutter + "|" + std::string(column + 1, ' ') + std::string(highlight, '^') + "\n";
    out += message;
    out += '\n';
    return out;
}

// Relies on `last_` being set by an earlier call. `has_element` and `next_key` move only `next_`,
// so a failure straight after them still points at the node handled before.
DecodeError TomlReader::fail(std::string message) {
    return DecodeError{render_toml_error(source_, last_->source(), message)};
}

Decoded<Token> TomlReader::peek() {
    // Peeking consumes nothing, but it moves the error position to the node looked at.
    last_ = next_;
    switch (next_->type()) {
        case toml::node_type::string: return Token::String;
        case toml::node_type::integer: return Token::Integer;
        case toml::node_type::floating_point: return Token::Float;
        case toml::node_type::boolean: return Token::Bool;
        case toml::node_type::array: return Token::Array;
        case toml::node_type::table: return Token::Object;
        default: return Token::Datetime;
    }
}

Decoded<Scalar> TomlReader::scalar() {
    last_ = next_;
    if (const auto* text = next_->as_string()) return Scalar{text->get()};
    if (const auto* number = next_->as_integer()) {
        const std::int64_t value = number->get();
        // Non-negative integers are handed out unsigned and only negative ones signed;
        // `decode_signed` and `decode_unsigned` depend on this split.
        if (value >= 0) return Scalar{static_cast<std::uint64_t>(value)};
        return Scalar{value};
    }
    if (const auto* number = next_->as_floating_point()) return Scalar{number->get()};
    if (const auto* flag = next_->as_boolean()) return Scalar{flag->get()};
    return Scalar{Null{}};
}

Decoded<void> TomlReader::skip() {
    // Nothing has to be stepped over, since the next `has_element` or `next_key` replaces `next_`.
    last_ = next_;
    return {};
}

Decoded<void> TomlReader::begin_array() {
    last_ = next_;
    // An element of an array has no key of its own: it belongs to the array's.
    frames_.push_back(Frame{next_, std::exchange(key_, {})});
    return {};
}

Decoded<bool> TomlReader::has_element() {
    // Needs an open array on top of the stack. Each true result has already moved the cursor on,
    // whether or not the element is then read.
    Frame& frame = frames_.back();
    const toml::array& array = *frame.container->as_array();
    if (frame.index >= array.size()) return false;
    next_ = array.get(frame.index++);
    return true;
}

Decoded<void> TomlReader::end_array() {
    // Back to the container itself, so that an error raised after closing is placed at the whole
    // array or table.
    last_ = next_ = frames_.back().container;
    frames_.pop_back();
    return {};
}

// Elements after the record's last field are ignored.
Decoded<void> TomlReader::end_record_array() { return end_array(); }

// A frame holds just the node and its key, so opening is the same for tables; the kind matters
// first in `next_key`.
Decoded<void> TomlReader::begin_object() { return begin_array(); }

Decoded<std::optional<std::string>> TomlReader::next_key() {
    Frame& frame = frames_.back();
    const toml::table& table = *frame.container->as_table();
    if (frame.index >= table.size()) return std::optional<std::string>();
    // Tables keep their keys sorted by byte order.
    auto entry = std::next(table.begin(), static_cast<std::ptrdiff_t>(frame.index++));
    next_ = &entry->second;
    // Remembered so that, if the value is a container, its frame can carry the key for
    // `ignored_member`.
    key_ = entry->first.str();
    return std::optional<std::string>(key_);
}

Decoded<void> TomlReader::end_object() { return end_array(); }

// Joins the keys of the open frames into a dotted path: a stray `c` under `[a.b]` is recorded as
// table `a.b`, key `c`. Frames with an empty key add no part.
void TomlReader::ignored_member(std::string_view key) {
    std::string table;
    for (const Frame& frame : frames_) {
        if (frame.key.empty()) continue;
        if (!table.empty()) table += '.';
        table += frame.key;
    }
    ignored_.push_back(IgnoredTomlKey{std::move(table), std::string(key)});
}

// Accepts the bare name or a table whose single key is the name and whose value is an empty table
// or array, as in `{ name = {} }`. The result is the index into `names`.
Decoded<std::size_t> TomlReader::unit_variant(std::span<const std::string_view> names) {
    last_ = next_;
    std::string text;
    if (const auto* value = next_->as_string()) {
        text = value->get();
    } else if (const auto* table = next_->as_table()) {
        if (table->empty()) return std::unexpected(fail("wanted exactly 1 element, found 0 elements"));
        if (table->size() > 1) return std::unexpected(fail("wanted exactly 1 element, more than 1 element"));
        const auto only = table->begin();  // its proxy lives in the iterator
        const toml::node& value = only->second;
        const bool empty_value = (value.is_table() && value.as_table()->empty()) ||
                                 (value.is_array() && value.as_array()->empty());
        if (!empty_value) {
            // `invalid_type` peeks at `next_`, so both pointers move to the inner value for the
            // message to describe and mark it, not the table around it.
            last_ = next_ = &value;
            return std::unexpected(invalid_type("unit variant"));
        }
        text = only->first.str();
    } else {
        return std::unexpected(fail("wanted string or table"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return i;
    }
    return std::unexpected(fail(unknown_variant_message(text, names)));
}

}  // namespace sentrel_client::codec
