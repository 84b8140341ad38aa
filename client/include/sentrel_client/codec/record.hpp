#pragma once
// A record's wire form described once: its name and its fields in declaration order, each with
// its rules for reading, writing and the debug form. Specialise `Record<T>` beside the type:
//
//   template <> struct Record<LogConfig> {
//       static constexpr std::string_view name = "LogConfig";
//       static constexpr auto fields = std::tuple{field("level", &LogConfig::level).defaulted(&default_log_level)};
//   };

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "sentrel_client/codec/reader.hpp"

namespace sentrel_client::codec {

template <typename T>
struct Record;  // no definition: only described types are records

template <typename T>
concept described_record = requires {
    { Record<T>::name } -> std::convertible_to<std::string_view>;
    Record<T>::fields;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
inline constexpr bool is_optional_v = is_optional<T>::value;

// How an absent value is written.
enum class Write : unsigned char {
    Always,        // written whatever it holds
    OmitIfAbsent,  // an empty optional is left out
    NullIfAbsent,  // an empty optional is written as null
    Never,         // never written
};

// How the value shows in the debug form.
enum class Shown : unsigned char {
    Clear,
    Masked,  // "**********" whatever it holds, set or not
};

inline constexpr std::string_view mask = "**********";

template <typename R, typename T>
struct FieldSpec {
    using record_type = R;
    using value_type = T;

    std::string_view name;
    T R::*member;
    T (*default_value)() = nullptr;
    Write write = is_optional_v<T> ? Write::OmitIfAbsent : Write::Always;
    Shown shown = Shown::Clear;
    bool read = true;  // false: never read, the member keeps its initial value
    bool merged = false;  // a map whose entries are members of the enclosing object
    // Reads the value in place of the type's own rules (a field with a wire form of its own).
    Decoded<void> (*decoder)(Reader&, T&) = nullptr;
    // For a text field: the text shown in its place (a setting with its secrets masked).
    std::string (*shown_text)(std::string_view) = nullptr;

    // Taken when the member is missing (and when an array form ends before it).
    constexpr FieldSpec defaulted(T (*make)()) const {
        FieldSpec copy = *this;
        copy.default_value = make;
        return copy;
    }
    // The empty value (an empty list or map) when missing.
    constexpr FieldSpec defaulted_to_empty() const {
        return defaulted([] { return T{}; });
    }
    constexpr FieldSpec written_as(Write rule) const {
        FieldSpec copy = *this;
        copy.write = rule;
        return copy;
    }
    constexpr FieldSpec shown_as(Shown rule) const {
        FieldSpec copy = *this;
        copy.shown = rule;
        return copy;
    }
    constexpr FieldSpec shown_through(std::string (*show)(std::string_view)) const {
        FieldSpec copy = *this;
        copy.shown_text = show;
        return copy;
    }
    constexpr FieldSpec never_read() const {
        FieldSpec copy = *this;
        copy.read = false;
        return copy;
    }
    // For a map field: written as members of the enclosing object (names of the record's own
    // fields left out, so that they are never overwritten); on reading it collects the members
    // that name no field, a repeated name keeping its last value. It has no place in the array form.
    constexpr FieldSpec merged_into_record() const {
        FieldSpec copy = *this;
        copy.merged = true;
        return copy;
    }
    constexpr FieldSpec decoded_with(Decoded<void> (*read_value)(Reader&, T&)) const {
        FieldSpec copy = *this;
        copy.decoder = read_value;
        return copy;
    }

    constexpr bool required() const { return default_value == nullptr && !is_optional_v<T>; }
};

template <typename R, typename T>
constexpr FieldSpec<R, T> field(std::string_view name, T R::*member) {
    return FieldSpec<R, T>{name, member};
}

// Per-record switches with their usual values; a Record<T> may override them.
template <typename T>
constexpr bool reads_array_form() {
    if constexpr (requires { Record<T>::array_form; }) return Record<T>::array_form;
    return true;
}

// TOML dates read as a table holding none of the record's keys unless the record says otherwise.
template <typename T>
constexpr bool reads_datetime_as_table() {
    if constexpr (requires { Record<T>::datetime_as_table; }) return Record<T>::datetime_as_table;
    return true;
}

template <typename T>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// Calls f(field, index) for every field in declaration order; stops when f returns false.
template <typename T, typename F>
constexpr bool for_each_field(F&& f) {
    return std::apply(
        [&](const auto&... fields) {
            std::size_t index = 0;
            return (f(fields, index++) && ...);
        },
        Record<T>::fields);
}

// Whether `name` is the name of one of T's own fields (merged maps excluded).
template <typename T>
constexpr bool names_own_field(std::string_view name) {
    return !for_each_field<T>([&](const auto& rule, std::size_t) { return rule.merged || rule.name != name; });
}

// An enumeration without data, read and written as one of its texts.
template <typename E>
struct Enumeration;  // specialise: static constexpr std::array<std::string_view, N> texts, debug_names

template <typename E>
concept described_enumeration = requires {
    Enumeration<E>::texts;
    Enumeration<E>::debug_names;
};

}  // namespace sentrel_client::codec
