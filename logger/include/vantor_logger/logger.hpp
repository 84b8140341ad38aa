#pragma once
// Structured logging: one line per event, fields before the message, a level filter by target.
// Call sites name their target and function; the line format is fixed here and nowhere else.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace vantor_logger {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// A field value shown in its display form, without quotes (for values that are not texts).
// Control characters in it are escaped all the same.
struct Display {
    std::string text;
};

template <typename T>
Display display(const T& value) {
    return Display{fmt::format("{}", value)};
}

// One named field of an event. Texts are written quoted with escapes; numbers, flags and
// Display values are written plain.
class Field {
public:
    using Value = std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool, Display>;

    Field(std::string_view name, std::string_view text) : name_(name), value_(text) {}
    Field(std::string_view name, const std::string& text) : name_(name), value_(std::string_view(text)) {}
    Field(std::string_view name, const char* text) : name_(name), value_(std::string_view(text)) {}
    Field(std::string_view name, bool flag) : name_(name), value_(flag) {}
    Field(std::string_view name, Display shown) : name_(name), value_(std::move(shown)) {}
    Field(std::string_view name, double number) : name_(name), value_(number) {}
    template <typename Int>
        requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
    Field(std::string_view name, Int number)
        : name_(name),
          value_(std::is_signed_v<Int> ? Value(static_cast<std::int64_t>(number))
                                       : Value(static_cast<std::uint64_t>(number))) {}

    std::string_view name() const { return name_; }
    const Value& value() const { return value_; }

private:
    std::string_view name_;
    Value value_;
};

using Fields = std::initializer_list<Field>;

// Standard output with ANSI colours and the given level filter; the other outputs stay off. The
// general set-up with every output is `tracing_init` (tracing_init.hpp).
void log_init(std::optional<std::string_view> filter);

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one event; callers go through the level functions below.
void write_event(Level level, std::string_view target, const std::source_location& where,
                 std::string_view fn_name, Fields fields, std::string_view message);

// A format string together with the place of the logging call.
template <typename... Args>
struct Message {
    fmt::format_string<Args...> format;
    std::source_location where;

    template <typename Text>
    consteval Message(const Text& text, std::source_location location = std::source_location::current())
        : format(text), where(location) {}
};

// A text whose line breaks are its own layout, put into a message unescaped: a multi-line dump
// whose outside texts are all already quoted with escapes (the configuration dump).
struct Preformatted {
    std::string_view text;
};

namespace detail {

// A message argument whose formatted text has its control characters escaped: the format
// text is the program's own, the arguments may come from outside.
template <typename T>
struct Escaped {
    const T& value;
};

template <>
struct Escaped<std::string_view> {
    std::string_view value;
};

template <typename T>
auto escaped(const T& value) {
    if constexpr (std::is_same_v<T, Preformatted>) {
        return value;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Escaped<std::string_view>{std::string_view(value)};
    } else {
        return Escaped<T>{value};
    }
}

std::string escaped_message_text(std::string_view text);

}  // namespace detail

template <typename... Args>
void log(Level level, std::string_view target, std::string_view fn_name, Fields fields,
         Message<std::type_identity_t<Args>...> message, Args&&... args) {
    if (!enabled(level, target)) return;
    const auto arguments = std::make_tuple(detail::escaped(args)...);
    const std::string text = std::apply(
        [&message](const auto&... wrapped) {
            return fmt::vformat(fmt::string_view(message.format), fmt::make_format_args(wrapped...));
        },
        arguments);
    write_event(level, target, message.where, fn_name, fields, text);
}

#define VANTOR_LOGGER_LEVEL_FUNCTION(name, level)                                                  \
    template <typename... Args>                                                                    \
    void name(std::string_view target, std::string_view fn_name, Fields fields,                    \
              Message<std::type_identity_t<Args>...> message, Args&&... args) {                    \
        log<Args...>(level, target, fn_name, fields, message, std::forward<Args>(args)...);        \
    }

VANTOR_LOGGER_LEVEL_FUNCTION(trace, Level::Trace)
VANTOR_LOGGER_LEVEL_FUNCTION(debug, Level::Debug)
VANTOR_LOGGER_LEVEL_FUNCTION(info, Level::Info)
VANTOR_LOGGER_LEVEL_FUNCTION(warn, Level::Warn)
VANTOR_LOGGER_LEVEL_FUNCTION(error, Level::Error)
#undef VANTOR_LOGGER_LEVEL_FUNCTION

}  // namespace vantor_logger

template <typename T>
struct fmt::formatter<vantor_logger::detail::Escaped<T>> : fmt::formatter<T> {
    auto format(const vantor_logger::detail::Escaped<T>& argument, fmt::format_context& context) {
        fmt::memory_buffer raw;
        fmt::format_context raw_context(fmt::appender(raw), {}, context.locale());
        fmt::formatter<T>::format(argument.value, raw_context);
        const std::string escaped = vantor_logger::detail::escaped_message_text({raw.data(), raw.size()});
        return std::copy(escaped.begin(), escaped.end(), context.out());
    }
};

template <>
struct fmt::formatter<vantor_logger::Preformatted> : fmt::formatter<std::string_view> {
    auto format(const vantor_logger::Preformatted& argument, fmt::format_context& context) const {
        return fmt::formatter<std::string_view>::format(argument.text, context);
    }
};
