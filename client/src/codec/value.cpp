/*
 * Sits between the readers and the typed values: it decodes scalars and whole JSON values from any
 * `Reader`, words the errors, and writes JSON text. Decoders peek at the token first and take the
 * value only when its type fits, so that `invalid_type` can still read and describe it. A failure
 * is returned at once to the caller. Error texts and JSON output share one float format.
 */
#include "sentrel_client/codec/value.hpp"

#include <charconv>

#include "vantor_logger/debug_text.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel_client::codec {
namespace {

// The shortest text that reads back as the same double, with a decimal point or an exponent.
std::string format_float(double value) {
    // The three special values leave here because their text has no exponent, which the splitting
    // below needs.
    if (value != value) return "NaN";
    if (value == std::numeric_limits<double>::infinity()) return "inf";
    if (value == -std::numeric_limits<double>::infinity()) return "-inf";
    // The longest shortest-form double takes 24 characters, so the conversion cannot run out of
    // room and its error code is not looked at.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string sign;
    if (text.front() == '-') {
        sign = "-";
        text.remove_prefix(1);
    }
    // Splits the text into bare digits and an exponent: 1234.5 arrives as `1.2345e+03`, giving
    // digits `12345`, exponent 3 and point 4, which is printed as `1234.5`.
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    const int exponent = std::stoi(std::string(text.substr(e + 1)));
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    // Plain notation holds up to 16 integer digits: 1e15 is written out with its zeros and `.0`,
    // while 1e16 has point 17 and becomes `1e16`. Zero has point 1 and prints as `0.0`.
    if (point > 0 && point <= 16) {
        if (count <= point) return sign + digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
        return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    // Small numbers stay plain down to 0.00001, where point is -4; 0.00012 has point -3 and gets
    // three zeros before `12`. 1e-6 falls through to the exponent form.
    if (point > -5 && point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    std::string mantissa = count == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
    return sign + mantissa + "e" + std::to_string(point - 1);
}

}  // namespace

// Names the kind along with the value, since the result is set into error sentences. The last
// branch serves both the signed and the unsigned integer.
std::string describe(const Scalar& value) {
    return std::visit(
        []<typename V>(const V& v) -> std::string {
            if constexpr (std::is_same_v<V, Null>) {
                return "null";
            } else if constexpr (std::is_same_v<V, bool>) {
                return fmt::format("boolean `{}`", v);
            } else if constexpr (std::is_same_v<V, double>) {
                return fmt::format("floating point `{}`", format_float(v));
            } else if constexpr (std::is_same_v<V, std::string>) {
                return "string " + vantor_logger::debug_quoted(v);
            } else {
                return fmt::format("integer `{}`", v);
            }
        },
        value);
}

// Must be called while the offending value is still unread: it peeks again and takes a scalar to
// describe it. If that reading fails, the reader's own error is returned instead.
DecodeError Reader::invalid_type(std::string_view expected) {
    auto token = peek();
    if (!token) return token.error();
    std::string found;
    switch (*token) {
        case Token::Array: found = "sequence"; break;
        case Token::Object: found = "map"; break;
        case Token::Datetime: {
            // A `Scalar` has no datetime alternative, so the value is skipped and only its kind is
            // named.
            auto skipped = skip();
            if (!skipped) return skipped.error();
            found = "datetime";
            break;
        }
        default: {
            auto value = scalar();
            if (!value) return value.error();
            found = describe(*value);
        }
    }
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// For callers that have already taken the scalar and found it out of range; the value is passed in
// because the reader can no longer be asked for it.
DecodeError Reader::invalid_value(const Scalar& found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

// The wording follows the number of names: `a` alone, `a` or `b` for two, and from three on a list
// such as one of `a`, `b`, `c`.
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names) {
    std::string expected;
    if (names.empty()) {
        expected = "there are no variants";
    } else if (names.size() == 1) {
        expected = fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

Decoded<void> decode_text(Reader& reader, std::string& out, std::string_view expected) {
    ASSIGN_OR_RETURN(auto token, reader.peek());
    // Nothing has been consumed yet, so the reader can still describe what it found. `expected` is
    // the caller's wording for the message.
    if (token != Token::String) return std::unexpected(reader.invalid_type(expected));
    ASSIGN_OR_RETURN(auto value, reader.scalar());
    // `std::get` throws on another alternative, so this counts on a reader giving a string
    // wherever it peeked `Token::String`.
    out = std::move(std::get<std::string>(value));
    return {};
}

Decoded<void> ValueCodec<bool>::decode(Reader& reader, bool& out) {
    ASSIGN_OR_RETURN(auto token, reader.peek());
    if (token != Token::Bool) return std::unexpected(reader.invalid_type("a boolean"));
    ASSIGN_OR_RETURN(auto value, reader.scalar());
    out = std::get<bool>(value);
    return {};
}

namespace {

// On success the scalar is expected to be one of the two integer alternatives, which the callers
// tell apart by sign.
Decoded<Scalar> integer_scalar(Reader& reader, std::string_view type_name) {
    ASSIGN_OR_RETURN(auto token, reader.peek());
    if (token != Token::Integer) return std::unexpected(reader.invalid_type(type_name));
    return reader.scalar();
}

}  // namespace

Decoded<std::int64_t> decode_signed(Reader& reader, std::int64_t minimum, std::int64_t maximum,
                                    std::string_view type_name) {
    ASSIGN_OR_RETURN(auto value, integer_scalar(reader, type_name));
    if (const auto* positive = std::get_if<std::uint64_t>(&value)) {
        // The maximum is cast to unsigned for the comparison, so it must not be negative. For a
        // range of -128 to 127, 200 is refused here and -5 goes on to the minimum check.
        if (*positive > static_cast<std::uint64_t>(maximum)) return std::unexpected(reader.invalid_value(value, type_name));
        return static_cast<std::int64_t>(*positive);
    }
    // Only the minimum is checked from here on. That is enough because a reader hands non-negative
    // integers out as unsigned, as `TomlReader::scalar` does.
    const std::int64_t negative = std::get<std::int64_t>(value);
    if (negative < minimum) return std::unexpected(reader.invalid_value(value, type_name));
    return negative;
}

Decoded<std::uint64_t> decode_unsigned(Reader& reader, std::uint64_t maximum, std::string_view type_name) {
    ASSIGN_OR_RETURN(auto value, integer_scalar(reader, type_name));
    const auto* positive = std::get_if<std::uint64_t>(&value);
    // A signed alternative means a negative number, which is refused whatever the maximum.
    if (!positive || *positive > maximum) return std::unexpected(reader.invalid_value(value, type_name));
    return *positive;
}

// Calls itself for each element and member, so the nesting of the input sets the depth of the
// recursion. After a failure `out` may hold the part read so far.
Decoded<void> decode_json_value(Reader& reader, nlohmann::json& out) {
    ASSIGN_OR_RETURN(auto token, reader.peek());
    switch (token) {
        case Token::Array: {
            RETURN_IF_ERROR(reader.begin_array());
            out = nlohmann::json::array();
            while (true) {
                ASSIGN_OR_RETURN(auto more, reader.has_element());
                if (!more) break;
                nlohmann::json element;
                RETURN_IF_ERROR(decode_json_value(reader, element));
                out.push_back(std::move(element));
            }
            return reader.end_array();
        }
        case Token::Object: {
            RETURN_IF_ERROR(reader.begin_object());
            out = nlohmann::json::object();
            while (true) {
                ASSIGN_OR_RETURN(auto key, reader.next_key());
                if (!key) break;
                nlohmann::json member;
                RETURN_IF_ERROR(decode_json_value(reader, member));
                // A key that comes up again overwrites the earlier value, so the last one wins.
                out[std::move(*key)] = std::move(member);
            }
            return reader.end_object();
        }
        // JSON has no date type, and the value is refused instead of being turned into a string.
        case Token::Datetime: return std::unexpected(reader.invalid_type("any valid JSON value"));
        default: {
            ASSIGN_OR_RETURN(auto value, reader.scalar());
            std::visit(
                [&out]<typename V>(V& v) {
                    // `Null` is a type of this codec, so it is translated to the library's null;
                    // the other alternatives convert by assignment.
                    if constexpr (std::is_same_v<V, Null>) {
                        out = nullptr;
                    } else {
                        out = std::move(v);
                    }
                },
                value);
            return {};
        }
    }
}

// Appends compact JSON without spaces to what `out` already holds, recursing into arrays and
// objects. Every kind gives some output, so the commas and brackets around it stay well formed.
void write_json_document(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        // A discarded value, like the binary one further down, has no JSON text and is written as
        // null.
        case nlohmann::json::value_t::discarded: out += "null"; return;
        case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer:
            fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            // Non-finite numbers have no JSON form.
            out += std::isfinite(number) ? format_float(number) : "null";
            return;
        }
        case nlohmann::json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::binary: out += "null"; return;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                write_json_document(out, element);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                write_json_document(out, member);
            }
            out.push_back('}');
            return;
        }
    }
}

DebugValue ValueCodec<nlohmann::json>::debug(const nlohmann::json& value) {
    std::string text;
    write_json_document(text, value);
    // Handed over as raw text, so the JSON is not quoted a second time.
    return DebugValue::raw(std::move(text));
}

// Gives phrases such as `struct Point with 1 element` or `struct Point with 2 elements`, meant to
// follow the word expected in an error.
std::string record_length_expectation(std::string_view record_name, std::size_t field_count) {
    return fmt::format("struct {} with {} element{}", record_name, field_count, field_count == 1 ? "" : "s");
}

}  // namespace sentrel_client::codec
