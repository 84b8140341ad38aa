#pragma once
// The pull interface that every reading front end offers (JSON text, parsed JSON values, TOML).
// Records and values are decoded once, over this interface, so that all front ends share the
// same rules; each front end decides positions, key order and its own syntax messages.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sentrel_client::codec {

// A reading failure; the text is complete, positions included.
struct DecodeError {
    std::string message;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

enum class Token : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object, Datetime };

struct Null {};
// A scalar as the front end found it. Integers keep their sign class: non-negative numbers are
// unsigned, negative ones signed, as the readers of the wire formats classify them.
using Scalar = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string>;

// Whether a record may also come as an array of its fields in order. Stored documents keep that
// form; what a request sends is read as objects only, so that no body sets fields by position.
enum class RecordForms : std::uint8_t { objects_and_arrays, objects_only };

// How a found value is named in type and value messages ("integer `5`", "string \"x\"").
std::string describe(const Scalar& value);

class Reader {
public:
    virtual ~Reader() = default;

    // The kind of the next value, without consuming it.
    virtual Decoded<Token> peek() = 0;
    // Consumes a scalar (the next value must not be an array or object).
    virtual Decoded<Scalar> scalar() = 0;
    // Consumes the whole next value, whatever it is.
    virtual Decoded<void> skip() = 0;

    virtual Decoded<void> begin_array() = 0;
    // Whether another element follows; false leaves the closing bracket for end_array.
    virtual Decoded<bool> has_element() = 0;
    virtual Decoded<void> end_array() = 0;
    // Ends a record read in array form after its last field: the front end decides what
    // further elements mean.
    virtual Decoded<void> end_record_array() = 0;

    virtual Decoded<void> begin_object() = 0;
    // The next member name, or none at the end; the value follows.
    virtual Decoded<std::optional<std::string>> next_key() = 0;
    virtual Decoded<void> end_object() = 0;
    // The member just named is no field of the record being read and is skipped next.
    virtual void ignored_member(std::string_view key) { (void)key; }

    // Reads an enumeration without data and returns the index of its name.
    virtual Decoded<std::size_t> unit_variant(std::span<const std::string_view> names) = 0;

    // A failure at the current place of reading.
    virtual DecodeError fail(std::string message) = 0;

    // The "invalid type" failure for the next value; consumes a scalar so that the position
    // lies after it, and leaves an array or object in place.
    DecodeError invalid_type(std::string_view expected);
    DecodeError invalid_value(const Scalar& found, std::string_view expected);

    bool takes_record_arrays() const { return record_forms_ == RecordForms::objects_and_arrays; }
    void set_record_forms(RecordForms forms) { record_forms_ = forms; }

private:
    RecordForms record_forms_ = RecordForms::objects_and_arrays;
};

// "unknown variant `x`, expected `a` or `b`" (one of `a`, `b`, `c` for three or more).
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names);

}  // namespace sentrel_client::codec
