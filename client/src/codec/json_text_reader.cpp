/*
 * Reads JSON text on demand: the caller peeks at the kind of the next value, then takes it as a
 * scalar, walks it as a container or skips it. `index_` moves forward through the text, `frames_`
 * holds an entry for each open container, and `remaining_depth_` limits nesting. Containers are
 * walked by a begin call, then `has_element` or `next_key` before each child, then the matching
 * end call. A key leaves its colon pending for the next `peek`. After the outermost value,
 * `finish` checks that only white space is left.
 */
#include "sentrel_client/codec/json_text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "sentrel_client/codec/utf8.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel_client::codec {
namespace {

// The four characters JSON allows between tokens; `std::isspace` would also accept a vertical tab
// or form feed.
bool is_white_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in one to four bytes, the first of which marks the length. U+20AC takes
// the three-byte branch and gives E2 82 AC. Surrogates aren't checked here, so `read_string` has
// to combine or refuse them first.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

// Returns the next character without consuming it. The result `'\0'` means either the end or a
// real NUL byte in the text, so callers ask `at_end()` to tell them apart.
char JsonTextReader::skip_white_space() {
    while (!at_end() && is_white_space(current())) ++index_;
    return at_end() ? '\0' : current();
}

DecodeError JsonTextReader::error_at(std::size_t index, std::string message) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return DecodeError{fmt::format("{} at line {} column {}", message, line, index - line_start)};
}

// Points just past the current character, which makes its column count from 1, and stops at the
// end of the text.
DecodeError JsonTextReader::syntax_error(std::string_view message) const {
    return error_at(std::min(text_.size(), index_ + 1), std::string(message));
}

// Uses `index_` as it stands, because the value complained about has normally been consumed
// already.
DecodeError JsonTextReader::fail(std::string message) { return error_at(index_, std::move(message)); }

// Does nothing unless `next_key` has just read a key, so `peek` can call it before any value,
// inside an object or not.
Decoded<void> JsonTextReader::take_colon() {
    if (!colon_pending_) return {};
    colon_pending_ = false;
    const char c = skip_white_space();
    if (c == ':') {
        ++index_;
        return {};
    }
    return std::unexpected(syntax_error(at_end() ? "EOF while parsing an object" : "expected `:`"));
}

// Consumes only the pending colon and white space, so a repeated call gives the same token. Words
// are judged by their first letter: `nope` peeks as Null and fails once `scalar` reads it.
Decoded<Token> JsonTextReader::peek() {
    RETURN_IF_ERROR(take_colon());
    switch (skip_white_space()) {
        case '\0':
            if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
            return std::unexpected(syntax_error("expected value"));
        case 'n': return Token::Null;
        case 't':
        case 'f': return Token::Bool;
        case '"': return Token::String;
        case '[': return Token::Array;
        case '{': return Token::Object;
        default: {
            if (current() != '-' && !is_digit(current())) return std::unexpected(syntax_error("expected value"));
            // Integers and floats are told apart by their text; malformed numbers fail when read.
            std::size_t i = current() == '-' ? index_ + 1 : index_;
            std::uint64_t significand = 0;
            bool overflow = false;
            for (; i < text_.size() && is_digit(text_[i]); ++i) {
                const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
                // Tests before multiplying whether the next digit still fits. After
                // 1844674407370955161, a 5 gives exactly UINT64_MAX, while a 6 sets the flag. The
                // flag stays set, so the wrapped significand no longer matters.
                overflow = overflow || significand > (UINT64_MAX - digit) / 10;
                significand = significand * 10 + digit;
            }
            const bool fraction = i < text_.size() && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E');
            // The negative range reaches one further than the positive: -9223372036854775808 is an
            // Integer, -9223372036854775809 a Float. These limits must match those in
            // `read_number`, or the token would disagree with the scalar.
            const bool too_negative = current() == '-' && significand > static_cast<std::uint64_t>(INT64_MAX) + 1;
            return fraction || overflow || too_negative ? Token::Float : Token::Integer;
        }
    }
}

// Checks the letters after the first and leaves what follows to the next step: for a top-level
// `nullx`, `finish` refuses the `x`.
Decoded<void> JsonTextReader::expect_word(std::string_view rest) {
    ++index_;  // the first letter, already seen
    for (char expected : rest) {
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
        if (current() != expected) return std::unexpected(syntax_error("expected ident"));
        ++index_;
    }
    return {};
}

// Calls `peek` to get past a pending colon and white space and to make sure a character is there
// for the switch. It isn't meant for containers: a bracket would fall to `read_number` and fail as
// an invalid number.
Decoded<Scalar> JsonTextReader::scalar() {
    RETURN_IF_ERROR(peek());
    switch (current()) {
        case 'n':
            RETURN_IF_ERROR(expect_word("ull"));
            return Scalar{Null{}};
        case 't':
            RETURN_IF_ERROR(expect_word("rue"));
            return Scalar{true};
        case 'f':
            RETURN_IF_ERROR(expect_word("alse"));
            return Scalar{false};
        case '"': {
            ASSIGN_OR_RETURN(auto text, read_string());
            return Scalar{std::move(text)};
        }
        default: return read_number();
    }
}

// Checks the JSON grammar by hand, since `std::strtod` would also accept forms such as `.5` or
// `0x10`. The significand is built along the way, so integers that fit keep full precision and
// never pass through a double.
Decoded<Scalar> JsonTextReader::read_number() {
    const std::size_t start = index_;
    const bool negative = current() == '-';
    if (negative) ++index_;
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
    if (!is_digit(current())) return std::unexpected(syntax_error("invalid number"));

    bool overflow = false;
    std::uint64_t significand = 0;
    // A leading zero must be the whole integer part: `0`, `0.5` and `0e1` pass, `01` doesn't.
    if (current() == '0') {
        ++index_;
        if (!at_end() && is_digit(current())) return std::unexpected(syntax_error("invalid number"));
    } else {
        while (!at_end() && is_digit(current())) {
            const auto digit = static_cast<std::uint64_t>(current() - '0');
            if (significand > (UINT64_MAX - digit) / 10) overflow = true;
            significand = significand * 10 + digit;
            ++index_;
        }
    }
    bool fractional = false;
    if (!at_end() && current() == '.') {
        fractional = true;
        ++index_;
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
        if (!is_digit(current())) return std::unexpected(syntax_error("invalid number"));
        while (!at_end() && is_digit(current())) ++index_;
    }
    if (!at_end() && (current() == 'e' || current() == 'E')) {
        fractional = true;
        ++index_;
        if (!at_end() && (current() == '+' || current() == '-')) ++index_;
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
        if (!is_digit(current())) return std::unexpected(syntax_error("invalid number"));
        while (!at_end() && is_digit(current())) ++index_;
    }

    if (!fractional && !overflow) {
        // -0 is zero, which reads as unsigned like every non-negative integer.
        if (!negative || significand == 0) return Scalar{significand};
        if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            // Negates without overflow. For 2^63, subtracting 1 first gives INT64_MAX, and
            // negating that and subtracting 1 gives INT64_MIN. Zero was handled above, so
            // `significand - 1` can't wrap.
            return Scalar{static_cast<std::int64_t>(-static_cast<std::int64_t>(significand - 1) - 1)};
        }
    }
    // Numbers with a fraction or an exponent, and integers beyond the 64-bit ranges.
    const std::string literal(text_.substr(start, index_ - start));
    // `std::strtod` needs a terminated string, which a view into the text doesn't promise, hence
    // the copy in `literal`.
    const double value = std::strtod(literal.c_str(), nullptr);
    // A number too large for a double, such as `1e400`, comes back as infinity and is refused.
    if (std::isinf(value)) return std::unexpected(error_at(index_, "number out of range"));
    return Scalar{value};
}

// Expects `index_` on the opening quotation mark, returns the text with escapes resolved and
// leaves `index_` after the closing mark.
Decoded<std::string> JsonTextReader::read_string() {
    ++index_;  // opening quotation mark
    std::string out;
    while (true) {
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing a string"));
        const char c = current();
        if (c == '"') {
            ++index_;
            return out;
        }
        // A raw line feed inside a string is an error; it has to be written as `\n`.
        if (static_cast<unsigned char>(c) < 0x20) {
            return std::unexpected(syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            if (static_cast<unsigned char>(c) < 0x80) {
                out.push_back(c);
                ++index_;
                continue;
            }
            // Copies a multi-byte character whole. A length of 0 means the bytes aren't a valid
            // sequence, so malformed UTF-8 doesn't reach the result.
            const std::size_t length = utf8_sequence_length(text_.substr(index_));
            if (length == 0) return std::unexpected(syntax_error("invalid unicode code point"));
            out.append(text_.substr(index_, length));
            index_ += length;
            continue;
        }
        ++index_;
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing a string"));
        const char escape = current();
        ++index_;
        switch (escape) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto read_hex = [this]() -> Decoded<char32_t> {
                    char32_t code = 0;
                    for (int i = 0; i < 4; ++i) {
                        if (at_end()) return std::unexpected(syntax_error("EOF while parsing a string"));
                        const int digit = hex_value(current());
                        if (digit < 0) return std::unexpected(syntax_error("invalid escape"));
                        code = (code << 4) | static_cast<char32_t>(digit);
                        ++index_;
                    }
                    return code;
                };
                ASSIGN_OR_RETURN(auto code, read_hex());
                if (code >= 0xDC00 && code <= 0xDFFF) {
                    return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
                }
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
                        return std::unexpected(syntax_error("unexpected end of hex escape"));
                    }
                    index_ += 2;
                    ASSIGN_OR_RETURN(auto low, read_hex());
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            // The escape letter is already consumed, so `index_` itself marks it; `syntax_error`
            // would point one character too far.
            default: return std::unexpected(error_at(index_, "invalid escape"));
        }
    }
}

// Expects `index_` on the opening bracket. The counter is lowered before the test, so a budget of
// N permits N - 1 open containers. Whatever closes a container has to pop the frame and give the
// level back.
Decoded<void> JsonTextReader::enter() {
    if (--remaining_depth_ == 0) return std::unexpected(syntax_error("recursion limit exceeded"));
    ++index_;
    frames_.push_back(Frame{});
    return {};
}

// Here `peek` only moves to the bracket; its token isn't checked, so the caller must already know
// that an array follows.
Decoded<void> JsonTextReader::begin_array() {
    RETURN_IF_ERROR(peek());
    return enter();
}

// Takes the comma between elements but leaves `]` for `end_array`. In `[1,]` the second call
// consumes the comma, meets `]` and reports a trailing comma.
Decoded<bool> JsonTextReader::has_element() {
    Frame& frame = frames_.back();
    char c = skip_white_space();
    if (c == ']') return false;
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a list"));
    if (!frame.first) {
        if (c != ',') return std::unexpected(syntax_error("expected `,` or `]`"));
        ++index_;
        c = skip_white_space();
        if (c == ']') return std::unexpected(syntax_error("trailing comma"));
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
    }
    frame.first = false;
    return true;
}

// Also serves callers that stop before the last element: anything but `]` is then an error.
Decoded<void> JsonTextReader::end_array() {
    const char c = skip_white_space();
    if (c == ']') {
        ++index_;
        frames_.pop_back();
        ++remaining_depth_;
        return {};
    }
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a list"));
    if (c == ',') {
        ++index_;
        return std::unexpected(syntax_error(skip_white_space() == ']' ? "trailing comma" : "trailing characters"));
    }
    return std::unexpected(syntax_error("trailing characters"));
}

// Needs no check of its own, since `end_array` already refuses leftover elements.
Decoded<void> JsonTextReader::end_record_array() { return end_array(); }

Decoded<void> JsonTextReader::begin_object() {
    RETURN_IF_ERROR(peek());
    return enter();
}

// An empty optional means `}` was reached, which stays for `end_object`. After a key, the caller
// must read or skip the value before asking for the next one, because that is what consumes the
// colon.
Decoded<std::optional<std::string>> JsonTextReader::next_key() {
    Frame& frame = frames_.back();
    char c = skip_white_space();
    if (c == '}') return std::optional<std::string>();
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing an object"));
    if (!frame.first) {
        if (c != ',') return std::unexpected(syntax_error("expected `,` or `}`"));
        ++index_;
        c = skip_white_space();
    }
    frame.first = false;
    if (c == '"') {
        ASSIGN_OR_RETURN(auto key, read_string());
        colon_pending_ = true;
        return std::optional<std::string>(std::move(key));
    }
    if (c == '}') return std::unexpected(syntax_error("trailing comma"));
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
    return std::unexpected(syntax_error("key must be a string"));
}

Decoded<void> JsonTextReader::end_object() {
    const char c = skip_white_space();
    if (c == '}') {
        ++index_;
        frames_.pop_back();
        ++remaining_depth_;
        return {};
    }
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing an object"));
    return std::unexpected(syntax_error(c == ',' ? "trailing comma" : "trailing characters"));
}

// Enters directly because `skip` has already peeked and `index_` is on the bracket. Nested
// containers recurse through `skip`, with the depth limit in `enter` bounding the recursion.
Decoded<void> JsonTextReader::skip_container() {
    const bool array = current() == '[';
    RETURN_IF_ERROR(enter());
    while (true) {
        if (array) {
            ASSIGN_OR_RETURN(auto more, has_element());
            if (!more) return end_array();
        } else {
            ASSIGN_OR_RETURN(auto key, next_key());
            if (!key) return end_object();
        }
        RETURN_IF_ERROR(skip());
    }
}

// Skipped values are parsed in full, so a malformed string or number fails even in a field nobody
// wants.
Decoded<void> JsonTextReader::skip() {
    ASSIGN_OR_RETURN(auto token, peek());
    if (token == Token::Array || token == Token::Object) return skip_container();
    RETURN_IF_ERROR(scalar());
    return {};
}

// Accepts a variant as `"name"` or as `{"name": null}` and returns the position of the name in
// `names`.
Decoded<std::size_t> JsonTextReader::unit_variant(std::span<const std::string_view> names) {
    auto find = [&](const std::string& text) -> Decoded<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) return i;
        }
        return std::unexpected(fail(unknown_variant_message(text, names)));
    };
    ASSIGN_OR_RETURN(auto token, peek());
    if (token == Token::String) {
        ASSIGN_OR_RETURN(auto text, read_string());
        return find(text);
    }
    if (token != Token::Object) return std::unexpected(syntax_error("expected value"));
    // {"variant": null}
    RETURN_IF_ERROR(enter());
    // Making sure of a quotation mark first means `next_key` either fails or yields a key, so
    // `*key` below is never empty.
    if (skip_white_space() != '"') return std::unexpected(invalid_type("variant identifier"));
    ASSIGN_OR_RETURN(auto key, next_key());
    auto index = find(*key);
    if (!index) return index;
    ASSIGN_OR_RETURN(const Token value, peek());
    if (value != Token::Null) return std::unexpected(invalid_type("unit variant"));
    RETURN_IF_ERROR(scalar());
    // Only one key is allowed, so a comma here is an error too.
    if (skip_white_space() != '}') {
        return std::unexpected(syntax_error(at_end() ? "EOF while parsing an object" : "expected value"));
    }
    // Closes the object by hand with the same bookkeeping as `end_object`, keeping the different
    // error text above.
    ++index_;
    frames_.pop_back();
    ++remaining_depth_;
    return index;
}

Decoded<void> JsonTextReader::finish() {
    skip_white_space();
    if (!at_end()) return std::unexpected(syntax_error("trailing characters"));
    return {};
}

}  // namespace sentrel_client::codec
