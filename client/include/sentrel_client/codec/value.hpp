/*
 * Turns reader tokens into typed values, appends values to a string as JSON and builds debug
 * values from them, with the rules picked at compile time from the static type. Optionals,
 * containers and records handle their own layer and hand inner values back to decode_into,
 * write_json_value or debug_value, so the recursion follows the nesting of the types. The reader
 * holds the position in the input: a codec peeks, consumes one value and closes what it opened. A
 * failure is returned at once through every level, and the target may then be partly filled.
 * Records take their behaviour from the field rules in Record<T>.
 */
#pragma once
// Reading, writing and showing every kind of value a record field can hold. A type joins by
// specialising ValueCodec<T> with `decode`, `write_json` and `debug`.

#include <array>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sentrel_client/codec/debug_value.hpp"
#include "sentrel_client/codec/json_string.hpp"
#include "sentrel_client/codec/reader.hpp"
#include "sentrel_client/codec/record.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel_client::codec {

// Declared without a definition, so using a type that has no codec stops the build instead of
// failing at run time.
template <typename T>
struct ValueCodec;

// Reads one value into `out`. Containers and records fill `out` in place, so after a failure its
// contents must not be used; read_toml, for one, drops its value then.
template <typename T>
Decoded<void> decode_into(Reader& reader, T& out) {
    return ValueCodec<T>::decode(reader, out);
}

// Appends to `out` and never clears it, which lets nested codecs build one document in a single
// string.
template <typename T>
void write_json_value(std::string& out, const T& value) {
    ValueCodec<T>::write_json(out, value);
}

template <typename T>
DebugValue debug_value(const T& value) {
    return ValueCodec<T>::debug(value);
}

// Free-form JSON values: objects keep their members sorted by name.
Decoded<void> decode_json_value(Reader& reader, nlohmann::json& out);
void write_json_document(std::string& out, const nlohmann::json& value);

// Reads a text for a field whose expectation is `expected` ("a string", "path string").
Decoded<void> decode_text(Reader& reader, std::string& out, std::string_view expected);

template <>
struct ValueCodec<std::string> {
    static Decoded<void> decode(Reader& reader, std::string& out) { return decode_text(reader, out, "a string"); }
    static void write_json(std::string& out, const std::string& value) { append_json_string(out, value); }
    static DebugValue debug(const std::string& value) { return DebugValue::quoted(value); }
};

template <>
struct ValueCodec<bool> {
    static Decoded<void> decode(Reader& reader, bool& out);
    static void write_json(std::string& out, bool value) { out += value ? "true" : "false"; }
    static DebugValue debug(bool value) { return DebugValue::raw(value ? "true" : "false"); }
};

// The name handed to the integer decoders next to the limits. A further integer type needs its own
// line here before ValueCodec<I> can name it.
template <typename I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
}

// Reads a whole number in the range [minimum, maximum] of the integer type named `type_name`.
Decoded<std::int64_t> decode_signed(Reader& reader, std::int64_t minimum, std::int64_t maximum,
                                    std::string_view type_name);
Decoded<std::uint64_t> decode_unsigned(Reader& reader, std::uint64_t maximum, std::string_view type_name);

// Reads through a 64-bit decoder bounded by the limits of I, so one signed and one unsigned
// routine serve every width. For std::uint16_t the call is decode_unsigned(reader, 65535, "u16").
// bool is integral too, but is kept out because its JSON form is true or false.
template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct ValueCodec<I> {
    static Decoded<void> decode(Reader& reader, I& out) {
        constexpr auto max = std::numeric_limits<I>::max();
        if constexpr (std::is_signed_v<I>) {
            ASSIGN_OR_RETURN(auto read, decode_signed(reader, std::numeric_limits<I>::min(), max, integer_name<I>()));
            // The value was read within the limits of I, so narrowing it loses nothing.
            out = static_cast<I>(read);
        } else {
            ASSIGN_OR_RETURN(auto read, decode_unsigned(reader, max, integer_name<I>()));
            out = static_cast<I>(read);
        }
        return {};
    }
    // fmt prints std::uint8_t as a number, not as a character: 65 gives 65 and not A.
    static void write_json(std::string& out, I value) { fmt::format_to(std::back_inserter(out), "{}", value); }
    static DebugValue debug(I value) { return DebugValue::raw(fmt::format("{}", value)); }
};

template <>
struct ValueCodec<std::filesystem::path> {
    static Decoded<void> decode(Reader& reader, std::filesystem::path& out) {
        std::string text;
        auto read = decode_text(reader, text, "path string");
        // Assigned on success alone, so a failed read leaves the caller's path as it was.
        if (read) out = std::move(text);
        return read;
    }
    static void write_json(std::string& out, const std::filesystem::path& value) {
        append_json_string(out, value.string());
    }
    static DebugValue debug(const std::filesystem::path& value) { return DebugValue::quoted(value.string()); }
};

// Null and absent are the same state here: null reads as an empty optional, and an empty optional
// writes null. Whether a record leaves out an empty member altogether is decided in
// write_record_members.
template <typename T>
struct ValueCodec<std::optional<T>> {
    static Decoded<void> decode(Reader& reader, std::optional<T>& out) {
        // Peeking leaves the value unread, so the codec of T can still read it from its start.
        ASSIGN_OR_RETURN(auto token, reader.peek());
        if (token == Token::Null) {
            out.reset();
            // The null has to be consumed as well, otherwise the next call on the reader would
            // meet it again.
            return reader.skip();
        }
        // Replaces any earlier content with a fresh T before decoding into it. If that read fails,
        // the optional stays engaged with whatever was read so far.
        out.emplace();
        return decode_into(reader, *out);
    }
    static void write_json(std::string& out, const std::optional<T>& value) {
        if (value) {
            write_json_value(out, *value);
        } else {
            out += "null";
        }
    }
    static DebugValue debug(const std::optional<T>& value) {
        return value ? DebugValue::some(debug_value(*value)) : DebugValue::none();
    }
};

template <typename T>
struct ValueCodec<std::vector<T>> {
    static Decoded<void> decode(Reader& reader, std::vector<T>& out) {
        ASSIGN_OR_RETURN(auto token, reader.peek());
        // Checked before begin_array so that the failure names the expected kind, a sequence.
        if (token != Token::Array) return std::unexpected(reader.invalid_type("a sequence"));
        RETURN_IF_ERROR(reader.begin_array());
        // The result replaces the old elements; nothing is appended to them.
        out.clear();
        while (true) {
            // Asked before the first element too, so an empty array ends the loop at once. For
            // [7,8] the answers are true, true, false, and end_array follows the false.
            ASSIGN_OR_RETURN(auto more, reader.has_element());
            if (!more) break;
            // The element is created first and filled in place, so a failure leaves a partly read
            // last element behind.
            RETURN_IF_ERROR(decode_into(reader, out.emplace_back()));
        }
        return reader.end_array();
    }
    static void write_json(std::string& out, const std::vector<T>& values) {
        out.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The comma goes before each element but the first: 1, 2, 3 becomes [1,2,3], and an
            // empty vector becomes [].
            if (i) out.push_back(',');
            write_json_value(out, values[i]);
        }
        out.push_back(']');
    }
    static DebugValue debug(const std::vector<T>& values) {
        std::vector<DebugValue> items;
        items.reserve(values.size());
        for (const T& value : values) items.push_back(debug_value(value));
        return DebugValue::list(std::move(items));
    }
};

template <>
struct ValueCodec<nlohmann::json> {
    static Decoded<void> decode(Reader& reader, nlohmann::json& out) { return decode_json_value(reader, out); }
    static void write_json(std::string& out, const nlohmann::json& value) { write_json_document(out, value); }
    static DebugValue debug(const nlohmann::json& value);
};

// Holds for std::map and std::unordered_map keyed by std::string. The requires part is tested
// first, so a type without these member types, such as a vector, yields false instead of an error.
template <typename Map>
concept text_keyed_map = requires {
    typename Map::key_type;
    typename Map::mapped_type;
} && std::is_same_v<typename Map::key_type, std::string>;

// Writes the entries of a text-keyed map as members ("name":value), each preceded by a comma
// unless it is the first member of the object; entries for which `leave_out(name)` holds are
// not written.
template <typename Map, typename LeaveOut>
void write_map_members(std::string& out, const Map& values, bool& first, LeaveOut leave_out) {
    // The order is the map's own: sorted by name for std::map, unspecified for std::unordered_map.
    for (const auto& [key, value] : values) {
        if (leave_out(key)) continue;
        if (!first) out.push_back(',');
        // `first` belongs to the caller. A record passes the same flag for its own fields and its
        // merged maps, which keeps the commas right across both.
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        write_json_value(out, value);
    }
}

// Maps from names to values (extra claims, metadata, digital credentials): written in their
// own iteration order; a name read twice keeps its last value.
template <typename Map>
    requires text_keyed_map<Map>
struct ValueCodec<Map> {
    static Decoded<void> decode(Reader& reader, Map& out) {
        ASSIGN_OR_RETURN(auto token, reader.peek());
        if (token != Token::Object) return std::unexpected(reader.invalid_type("a map"));
        RETURN_IF_ERROR(reader.begin_object());
        out.clear();
        while (true) {
            ASSIGN_OR_RETURN(auto key, reader.next_key());
            if (!key) break;
            // A new value for each entry, so nothing read for one name carries over to the next.
            typename Map::mapped_type value{};
            RETURN_IF_ERROR(decode_into(reader, value));
            // With {"a":1,"a":2} the map ends up holding 2 for a. Records differ: a repeated field
            // of their own is a failure.
            out.insert_or_assign(std::move(*key), std::move(value));
        }
        return reader.end_object();
    }
    static void write_json(std::string& out, const Map& values) {
        out.push_back('{');
        bool first = true;
        // A map that stands alone has no fields to clash with, so no name is left out.
        write_map_members(out, values, first, [](const std::string&) { return false; });
        out.push_back('}');
    }
    static DebugValue debug(const Map& values) {
        std::vector<std::pair<std::string, DebugValue>> entries;
        for (const auto& [key, value] : values) entries.emplace_back(DebugValue::quoted(key).compact(), debug_value(value));
        return DebugValue::map(std::move(entries));
    }
};

// Uses the position in Enumeration<E>::texts as the numeric value of the enumerator. The
// enumerators must therefore count up from 0 in the same order as `texts` and `debug_names`;
// reordering one of the three alone would silently change meanings.
template <typename E>
    requires described_enumeration<E>
struct ValueCodec<E> {
    static Decoded<void> decode(Reader& reader, E& out) {
        ASSIGN_OR_RETURN(auto index, reader.unit_variant(Enumeration<E>::texts));
        out = static_cast<E>(index);
        return {};
    }
    static void write_json(std::string& out, E value) { append_json_string(out, text_of(value)); }
    static DebugValue debug(E value) {
        return DebugValue::raw(std::string(Enumeration<E>::debug_names[static_cast<std::size_t>(value)]));
    }
    // The index is not range checked, so `value` has to be one of the described enumerators.
    static std::string_view text_of(E value) { return Enumeration<E>::texts[static_cast<std::size_t>(value)]; }
};

// "struct Name with N elements" / "... element".
std::string record_length_expectation(std::string_view record_name, std::size_t field_count);

// Reads one field's value by the field's own decoder, else by its type's rules.
template <typename Rule, typename V>
Decoded<void> decode_field(Reader& reader, const Rule& rule, V& out) {
    // A decoder set on the rule takes precedence over the codec of the member's type.
    if (rule.decoder) return rule.decoder(reader, out);
    return decode_into(reader, out);
}

// Writes the members of a described record (without braces), each preceded by a comma unless
// it is the first member of the object.
template <typename T>
    requires described_record<T>
void write_record_members(std::string& out, const T& value, bool& first) {
    // Goes through the fields in declaration order, which is thus the order of the JSON members.
    // The callback returns true to go on to the next field and false to stop.
    for_each_field<T>([&](const auto& rule, std::size_t) {
        const auto& member = value.*rule.member;
        if (rule.write == Write::Never) return true;
        if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
            // An empty optional under any other write setting than these falls through to the end
            // and is written as null.
            if (!member && rule.write == Write::OmitIfAbsent) return true;
        }
        if constexpr (text_keyed_map<std::remove_cvref_t<decltype(member)>>) {
            if (rule.merged) {
                // The entries of a merged map become members of the record itself, without a
                // nested object. Entries named like a field of the record are left out, so the
                // field's own value is the one written: with a field id and a map holding id and
                // x, the map adds just x.
                write_map_members(out, member, first, [](const std::string& name) { return names_own_field<T>(name); });
                return true;
            }
        }
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, rule.name);
        out.push_back(':');
        write_json_value(out, member);
        return true;
    });
}

// Reads, writes and shows a struct from its field rules. The usual form is an object; an array by
// position and a datetime are taken under the conditions tested in decode.
template <typename T>
    requires described_record<T>
struct ValueCodec<T> {
    // What a failure says was expected, for example "struct AppAuth" for the record of that name.
    static std::string expectation() { return fmt::format("struct {}", Record<T>::name); }

    static Decoded<void> decode(Reader& reader, T& out) {
        ASSIGN_OR_RETURN(auto token, reader.peek());
        switch (token) {
            case Token::Object: return decode_object(reader, out);
            case Token::Array:
                // Both sides must agree: the record type has an array form and the reader's format
                // allows it. Otherwise the array is reported as an invalid type.
                if (reads_array_form<T>() && reader.takes_record_arrays()) return decode_array(reader, out);
                break;
            case Token::Datetime:
                // The datetime is consumed and then treated like a table in which no field was
                // found. `seen` starts with all bits clear, so defaults apply and a required field
                // fails as missing.
                if (reads_datetime_as_table<T>()) {
                    RETURN_IF_ERROR(reader.skip());
                    std::bitset<field_count<T>()> seen;
                    return fill_absent(reader, out, seen);
                }
                break;
            default: break;
        }
        return std::unexpected(reader.invalid_type(expectation()));
    }

    static void write_json(std::string& out, const T& value) {
        out.push_back('{');
        bool first = true;
        write_record_members(out, value, first);
        out.push_back('}');
    }

    // Lists all described fields, including those that are never read or written, so masking has
    // to be set on the rule itself.
    static DebugValue debug(const T& value) {
        std::vector<std::pair<std::string, DebugValue>> fields;
        for_each_field<T>([&](const auto& rule, std::size_t) {
            fields.emplace_back(std::string(rule.name), shown(rule, value.*rule.member));
            return true;
        });
        return DebugValue::record(std::string(Record<T>::name), std::move(fields));
    }

private:
    // Fields with a place of their own: read by name and in the array form.
    template <typename Rule>
    static constexpr bool placed(const Rule& rule) {
        return rule.read && !rule.merged;
    }

    // Counts at compile time or run time the fields that take a position in the array form; the
    // number appears in the invalid length message.
    static constexpr std::size_t readable_field_count() {
        std::size_t count = 0;
        for_each_field<T>([&](const auto& rule, std::size_t) {
            count += placed(rule) ? 1 : 0;
            return true;
        });
        return count;
    }

    template <typename Rule, typename V>
    static DebugValue shown(const Rule& rule, const V& member) {
        // Tested before the member is looked at, so the value of a masked field never enters the
        // debug text. An empty optional shows the mask too, which hides whether it was set.
        if (rule.shown == Shown::Masked) return DebugValue::quoted(mask);
        if constexpr (std::is_same_v<V, std::string>) {
            if (rule.shown_text) return DebugValue::quoted(rule.shown_text(member));
        }
        return debug_value(member);
    }

    // A member that names no field: kept by a merged map, else skipped.
    static Decoded<void> decode_other_member(Reader& reader, T& out, std::string&& key) {
        // Stays empty when no merged map took the member. Otherwise it holds the result of reading
        // the value, good or bad.
        std::optional<Decoded<void>> kept;
        for_each_field<T>([&](const auto& rule, std::size_t) {
            using V = typename std::remove_cvref_t<decltype(rule)>::value_type;
            if constexpr (text_keyed_map<V>) {
                // The first readable merged map in declaration order takes the member, and the
                // search stops there. Entries are added to what the map already holds, since
                // neither this step nor fill_absent clears it.
                if (rule.merged && rule.read) {
                    typename V::mapped_type value{};
                    kept = decode_into(reader, value);
                    // `key` is moved from on this path alone, so it is still intact for
                    // ignored_member below.
                    if (*kept) (out.*rule.member).insert_or_assign(std::move(key), std::move(value));
                    return false;
                }
            }
            return true;
        });
        if (kept) return std::move(*kept);
        // Reported before the value is skipped, while the reader still stands at this member.
        reader.ignored_member(key);
        return reader.skip();
    }

    static Decoded<void> decode_object(Reader& reader, T& out) {
        RETURN_IF_ERROR(reader.begin_object());
        // One bit for each field, at its index in the declaration. It serves to detect duplicates
        // and then tells fill_absent what is missing.
        std::bitset<field_count<T>()> seen;
        while (true) {
            ASSIGN_OR_RETURN(auto key, reader.next_key());
            if (!key) break;
            // The callback can only answer go on or stop, so a failure is carried out of it in
            // this variable.
            std::optional<DecodeError> failure;
            bool known = false;
            for_each_field<T>([&](const auto& rule, std::size_t index) {
                if (!placed(rule) || rule.name != *key) return true;
                known = true;
                // A second occurrence fails before its value is read, so the first value is not
                // overwritten.
                if (seen[index]) {
                    failure = reader.fail(fmt::format("duplicate field `{}`", rule.name));
                } else if (auto read = decode_field(reader, rule, out.*rule.member); !read) {
                    failure = std::move(read.error());
                }
                seen[index] = true;
                return false;
            });
            if (failure) return std::unexpected(std::move(*failure));
            if (!known) {
                RETURN_IF_ERROR(decode_other_member(reader, out, std::move(*key)));
            }
        }
        // The object is closed first, so a failure in its remaining text is reported ahead of a
        // missing field.
        RETURN_IF_ERROR(reader.end_object());
        return fill_absent(reader, out, seen);
    }

    // Missing members: the first required one in declaration order fails; the others take
    // their default or stay absent.
    static Decoded<void> fill_absent(Reader& reader, T& out, const std::bitset<field_count<T>()>& seen) {
        std::optional<DecodeError> failure;
        for_each_field<T>([&](const auto& rule, std::size_t index) {
            if (seen[index] || !placed(rule)) return true;
            // The default comes before the optional rule, so an optional field with a default gets
            // that default and not an empty value. Fields before a missing required one have
            // already been filled when the failure is returned.
            if (rule.default_value) {
                out.*rule.member = rule.default_value();
            } else if constexpr (is_optional_v<typename std::remove_cvref_t<decltype(rule)>::value_type>) {
                (out.*rule.member).reset();
            } else {
                failure = reader.fail(fmt::format("missing field `{}`", rule.name));
                return false;
            }
            return true;
        });
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }

    // Assigns elements to the placed fields by position. With three such fields and two elements,
    // the third has_element answers false, the array is closed, and the third field takes its
    // default or fails with "invalid length 2".
    static Decoded<void> decode_array(Reader& reader, T& out) {
        RETURN_IF_ERROR(reader.begin_array());
        std::optional<DecodeError> failure;
        bool ended = false;
        std::size_t read_count = 0;
        for_each_field<T>([&](const auto& rule, std::size_t) {
            if (!placed(rule)) return true;
            if (!ended) {
                auto more = reader.has_element();
                if (!more) {
                    failure = std::move(more.error());
                    return false;
                }
                if (*more) {
                    if (auto read = decode_field(reader, rule, out.*rule.member); !read) {
                        failure = std::move(read.error());
                        return false;
                    }
                    ++read_count;
                    return true;
                }
                // Remembered so that the reader is neither asked for more elements nor closed
                // again for the remaining fields.
                ended = true;
                if (auto closed = reader.end_array(); !closed) {
                    failure = std::move(closed.error());
                    return false;
                }
            }
            // Stricter than the object form: an optional field without a default is an error here,
            // not left empty.
            if (rule.default_value) {
                out.*rule.member = rule.default_value();
                return true;
            }
            failure = reader.fail(fmt::format("invalid length {}, expected {}", read_count,
                                              record_length_expectation(Record<T>::name, readable_field_count())));
            return false;
        });
        if (failure) return std::unexpected(std::move(*failure));
        // Each placed field got an element, so has_element has not yet answered false and the
        // array is still open; it is closed by the call meant for records.
        if (!ended) return reader.end_record_array();
        return {};
    }
};

}  // namespace sentrel_client::codec
