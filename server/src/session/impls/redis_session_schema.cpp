#include "session/impls/redis_session_schema.hpp"

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sentrel_client/error/expected_macros.hpp"
#include "sql/schema_version.hpp"

namespace sentrel::session {
namespace {

using sentrel_client::error::AuthError;
using Step = std::expected<void, std::string> (*)(drivers::RedisConnection&);

constexpr std::string_view version_key = "sentrel_schema:session";

// The keys of the first release: nothing to change.
std::expected<void, std::string> first_release_keys(drivers::RedisConnection&) { return {}; }

// The numbered steps: append new ones at the end, never change one that a release has run. Two
// instances may run a step at once, so a step must give the same keys when it runs twice.
constexpr Step steps[] = {
    /* 1 */ first_release_keys,
};

AuthError schema_failure(std::string_view cause) {
    return AuthError::Generic(fmt::format("Failed to check the session schema: {}", cause));
}

std::expected<std::int64_t, AuthError> stored_version(drivers::RedisConnection& redis) {
    ASSIGN_OR_RETURN(const auto reply, redis.command({"GET", version_key}), schema_failure);
    if (reply.value().is_nil()) return 0;
    const auto text = reply.value().text().value_or("");
    std::int64_t version = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), version);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected(AuthError::Init(
            fmt::format("the key {} holds '{}', which is no schema version", version_key, text)));
    }
    return version;
}

}  // namespace

std::expected<void, AuthError> open_redis_session_schema(drivers::RedisConnection& redis, drivers::OlderSchema older) {
    const auto ours = static_cast<std::int64_t>(std::size(steps));
    ASSIGN_OR_RETURN(const std::int64_t found, stored_version(redis));
    ASSIGN_OR_RETURN(const bool upgrade, sql::needs_upgrade("session", found, ours, older), AuthError::Init);
    if (!upgrade) return {};
    for (const Step step : std::span(steps).subspan(static_cast<std::size_t>(found))) {
        RETURN_IF_ERROR(step(redis), schema_failure);
    }
    RETURN_IF_ERROR(redis.command({"SET", version_key, std::to_string(ours)}), schema_failure);
    sql::log_schema_upgraded("session", found, ours);
    return {};
}

}  // namespace sentrel::session
