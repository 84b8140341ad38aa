/*
 * Turns a SQLite URL into connection options, or into an error text that says why it does not
 * parse. The raw URL is first cut at its separators and only then percent-decoded piece by piece,
 * so an escaped separator stays part of a name or value. Options are applied in the order they
 * stand, and the first bad one ends the parse. The name of an in-memory database is settled last,
 * since `mode=memory` may stand anywhere in the query.
 */
#include "drivers/sqlite/url.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::drivers {
namespace {

std::expected<std::string, std::string> percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        const char* digits = text.data() + i + 1;
        unsigned value = 0;
        // Both digits must lie inside the text: for a closing `%4`, i + 2 equals the size, so the
        // error is set by hand instead of reading past the view.
        const auto read = i + 2 < text.size() ? std::from_chars(digits, digits + 2, value, 16)
                                              : std::from_chars_result{digits, std::errc::invalid_argument};
        // from_chars stops at the first character that is no hex digit, so `%4g` yields 4 without
        // an error; only the end pointer shows that a digit was missing.
        if (read.ec != std::errc() || read.ptr != digits + 2) {
            return std::unexpected(fmt::format("invalid percent-encoding in `{}`", text));
        }
        decoded += static_cast<char>(value);
        // Steps over the two digits; the loop's own increment steps over the `%`.
        i += 2;
    }
    return decoded;
}

// Every pool opened on ":memory:" gets a database of its own, shared by its connections.
std::string fresh_memory_name() {
    // Atomic, so that parses running at the same time still get different names.
    static std::atomic<std::uint64_t> next = 0;
    return fmt::format("/sentrel-memory-{}", next++);
}

// In-memory databases are shared between connections only under names that start with one "/".
std::string shared_memory_name(std::string_view name) {
    while (name.starts_with('/')) name.remove_prefix(1);
    // `cache` and `//cache` both become `/cache`, so either spelling names the same database.
    return fmt::format("/{}", name);
}

std::expected<void, std::string> apply_option(SqliteConnectOptions& options, std::string_view key,
                                              std::string_view value) {
    if (key == "mode") {
        if (value == "ro") {
            options.read_only = true;
        } else if (value == "rw") {
            options.read_only = false;
        } else if (value == "rwc") {
            options.read_only = false;
            options.create_if_missing = true;
        } else if (value == "memory") {
            options.in_memory = true;
        } else {
            return std::unexpected(
                fmt::format("invalid value `{}` for query option `mode`: expected ro, rw, rwc or memory", value));
        }
    } else if (key == "cache") {
        if (value != "shared" && value != "private") {
            return std::unexpected(
                fmt::format("invalid value `{}` for query option `cache`: expected shared or private", value));
        }
        options.shared_cache = value == "shared";
    } else {
        return std::unexpected(fmt::format("unknown query option `{}`", key));
    }
    return {};
}

}  // namespace

std::expected<SqliteConnectOptions, std::string> parse_sqlite_url(std::string_view url) {
    std::string_view rest = url;
    if (rest.starts_with("sqlite://")) {
        rest.remove_prefix(9);
    } else if (rest.starts_with("sqlite:")) {
        rest.remove_prefix(7);
    }
    const auto question = rest.find('?');
    std::string_view query = question == std::string_view::npos ? "" : rest.substr(question + 1);

    SqliteConnectOptions options;
    ASSIGN_OR_RETURN(options.filename, percent_decode(rest.substr(0, question)));
    // An empty name would give every pooled connection a private temporary database.
    if (options.filename.empty()) return std::unexpected(std::string("the URL names no database file"));

    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        ASSIGN_OR_RETURN(const std::string key, percent_decode(pair.substr(0, equals)));
        ASSIGN_OR_RETURN(const std::string value,
                         percent_decode(equals == std::string_view::npos ? "" : pair.substr(equals + 1)));
        RETURN_IF_ERROR(apply_option(options, key, value));
    }

    // Tested before `in_memory`, so that `:memory:` gets a fresh name even with `mode=memory`, not
    // the shared `/:memory:`.
    if (options.filename == ":memory:") {
        options.in_memory = true;
        options.filename = fresh_memory_name();
    } else if (options.in_memory) {
        options.filename = shared_memory_name(options.filename);
    }
    return options;
}

}  // namespace sentrel::drivers
