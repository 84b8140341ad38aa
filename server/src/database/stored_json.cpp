/*
 * Turns credential fields into JSON text for storage and back into typed values through the client
 * codec. Each writer is a single codec call. Apart from policy lists, the readers go through one
 * shared template that wraps a codec failure as an Unexpected store error, worded by the calling
 * reader. Realm parameters also pass through a small per-thread cache, which needs no lock because
 * threads never share it.
 */
#include "database/stored_json.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sentrel_client/codec/json.hpp"

namespace sentrel::database {
namespace {

namespace codec = sentrel_client::codec;

// `describe_failure` runs only on failure and before this returns, so callers' lambdas may capture
// their borrowed string views by reference.
template <class T>
std::expected<T, AuthDbError> parse_or(std::string_view text, auto describe_failure) {
    auto value = codec::read_json<T>(text);
    if (!value) return std::unexpected(AuthDbError::Unexpected(describe_failure(value.error())));
    return std::move(*value);
}

}  // namespace

std::string auth_params_json(const RealmAuthParams& params) { return codec::write_json(params); }

std::expected<RealmAuthParams, AuthDbError> parse_auth_params(std::string_view text) {
    // Every request that names a realm reads its row, and the few realms in use parse once per
    // thread: the cache is keyed by the whole stored text, so any change, whoever made it, is a
    // new text and parses afresh.
    struct Parsed {
        std::string text;
        RealmAuthParams params;
    };
    constexpr std::size_t kept = 8;
    thread_local std::vector<Parsed> recent;
    thread_local std::size_t next_replaced = 0;
    for (const Parsed& parsed : recent) {
        if (parsed.text == text) return parsed.params;
    }
    // Only a successful parse reaches the cache below; a text that fails is parsed again, and
    // reports its error again, on each call.
    auto params = parse_or<RealmAuthParams>(
        text, [](const std::string& error) { return fmt::format("Failed to deserialize auth_params: {}", error); });
    if (!params) return params;
    Parsed parsed{std::string(text), *params};
    if (recent.size() < kept) {
        recent.push_back(std::move(parsed));
    } else {
        // Slots are overwritten in the order they were filled, and hits do not change that order:
        // the ninth distinct text replaces slot 0, the tenth slot 1, and after slot 7 the index
        // wraps to 0.
        recent[next_replaced] = std::move(parsed);
        next_replaced = (next_replaced + 1) % kept;
    }
    return params;
}

std::string string_list_json(const std::vector<std::string>& list) { return codec::write_json(list); }

std::expected<std::vector<std::string>, AuthDbError> parse_roles(std::string_view text, std::string_view username) {
    return parse_or<std::vector<std::string>>(text, [&](const std::string& error) {
        return fmt::format("failed to deserialize roles for user '{}': {}", username, error);
    });
}

std::vector<std::string> parse_policies_or_empty(std::string_view text) {
    // The codec's error is dropped here, so the caller sees the same result as for a stored empty
    // list.
    auto list = codec::read_json<std::vector<std::string>>(text);
    return list ? std::move(*list) : std::vector<std::string>{};
}

std::string extra_claims_json(const ExtraClaims& claims) { return codec::write_json(claims); }

std::expected<ExtraClaims, AuthDbError> parse_extra_claims(std::string_view text, std::string_view username) {
    return parse_or<ExtraClaims>(text, [&](const std::string& error) {
        return fmt::format("failed to deserialize extra_claims for user '{}': {}", username, error);
    });
}

std::string digital_credentials_json(const DigitalCredentials& credentials) { return codec::write_json(credentials); }

std::expected<DigitalCredentials, AuthDbError> parse_digital_credentials(std::string_view text,
                                                                         std::string_view failure) {
    // With `failure` "bad row" and a codec error "eof", the message reads "bad row: eof".
    return parse_or<DigitalCredentials>(
        text, [&](const std::string& error) { return fmt::format("{}: {}", failure, error); });
}

}  // namespace sentrel::database
