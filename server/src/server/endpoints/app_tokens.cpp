/*
 * Builds an app token in three steps: random text, a record holding the digest of that text, then
 * the store. The text goes back to the caller only after the store has accepted the record, so a
 * login never hands out a token that was not saved.
 */
#include "server/endpoints/app_tokens.hpp"

#include <array>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "database/app_token_life.hpp"
#include "database/app_token_store.hpp"
#include "database/records.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "session/session_time.hpp"

namespace sentrel::server::endpoints {

namespace {

// 32 bytes take 43 Base64 characters without padding, so with the 4 of the prefix a token has 47.
// A failing random source ends the call here; otherwise the zeroed array would become the token.
std::expected<std::string, AuthError> random_token_text() {
    std::array<std::uint8_t, 32> random{};
    if (auto filled = crypto::fill_random(random); !filled) {
        return std::unexpected(AuthError::Unexpected(fmt::format("failed to generate app token: {}", filled.error())));
    }
    std::string text(app_token_prefix);
    crypto::append_base64(text, random, crypto::Base64Variant::UrlNoPad);
    return text;
}

database::AppToken token_record(const std::string& text, IssuingRole role, std::string entity,
                                std::vector<std::string> policies, std::int64_t ttl, bool renewable,
                                std::int64_t now) {
    const crypto::Sha256Digest digest = crypto::sha256(text);
    return database::AppToken{.token_hash = {digest.begin(), digest.end()},
                              .entity = std::move(entity),
                              .policies = std::move(policies),
                              .expiry = ttl > 0 ? session::saturating_add(now, ttl) : 0,
                              .renewable = renewable,
                              .lease_duration_secs = ttl,
                              .created_at = now,
                              .role_kind = std::string(role.kind),
                              .role_name = std::move(role.name),
                              .max_ttl_start = now};
}

}  // namespace

Answer<IssuedAppToken> issue_app_token(database::AppTokenStore& app_token_store, IssuingRole role, std::string entity,
                                       std::vector<std::string> policies, std::int64_t ttl, bool renewable,
                                       std::uint64_t max_ttl_secs) {
    CO_ASSIGN_OR_RETURN(auto text, random_token_text());
    const std::int64_t now = session::unix_now();
    database::AppToken record =
        token_record(text, std::move(role), std::move(entity), std::move(policies), ttl, renewable, now);
    // The cap needs the finished record. With now = 1000, ttl = 3600 and a longest life of 1800,
    // the expiry drops from 4600 to 2800, while lease_duration_secs stays 3600 for renewals.
    record.expiry = database::app_token_end(record, max_ttl_secs);
    CO_RETURN_IF_ERROR(from_store(co_await app_token_store.issue_app_token(record)));
    // Counts from the same `now` as the record, so time spent waiting for the store does not
    // shorten the reported lease.
    co_return IssuedAppToken{std::move(text), database::app_token_seconds_left(record, now, max_ttl_secs)};
}

}  // namespace sentrel::server::endpoints
