#include "session/impls/redis_session_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "sentrel_client/codec/json.hpp"

namespace sentrel::session {
namespace {

template <class T>
using Result = std::expected<T, AuthError>;

constexpr std::string_view session_prefix = "session:";
// Redis refuses an expiry whose deadline in milliseconds would overflow; ages beyond this bound
// (about 31,700 years) are as good as never.
constexpr std::int64_t longest_ttl = 1'000'000'000'000;

std::unexpected<AuthError> failed(std::string_view step, std::string_view cause) {
    return std::unexpected(AuthError::Generic(fmt::format("{}: {}", step, cause)));
}

std::string session_key(std::string_view session_id) { return fmt::format("{}{}", session_prefix, session_id); }

std::string user_sessions_key(std::string_view realm_id, std::string_view username, std::string_view scheme) {
    return fmt::format("user_sessions:{}:{}:{}", realm_id, username, scheme);
}

std::string user_sessions_key(const SessionData& session) {
    return user_sessions_key(session.realm_id, session.username, session.auth_scheme);
}

std::string ttl_text(std::int64_t ttl) { return std::to_string(std::min(ttl, longest_ttl)); }

Result<RedisReply> send(RedisConnection& redis, std::string_view step,
                        std::initializer_list<std::string_view> arguments) {
    auto reply = redis.command(arguments);
    if (!reply) return failed(step, reply.error());
    return std::move(*reply);
}

// The stored JSON of a session key; nothing when the key is gone.
Result<std::optional<std::string>> get_value(RedisConnection& redis, std::string_view key) {
    constexpr std::string_view step = "Failed to get session from Redis";
    auto reply = send(redis, step, {"GET", key});
    if (!reply) return std::unexpected(std::move(reply.error()));
    const RedisValue value = reply->value();
    if (value.is_nil()) return std::nullopt;
    const auto text = value.text();
    if (!text) return failed(step, "the reply is not a string");
    return std::string(*text);
}

Result<SessionData> read_session(std::string_view json) {
    auto session = sentrel_client::codec::read_json<SessionData>(json);
    if (!session) return failed("Failed to deserialize session data", session.error());
    return std::move(*session);
}

Result<void> done(const Result<RedisReply>& reply) {
    if (!reply) return std::unexpected(reply.error());
    return {};
}

// Removes a session that has ended: its key, then its id from the user session set.
Result<void> drop_ended(RedisConnection& redis, std::string_view key, std::string_view set_key,
                        std::string_view session_id, std::string_view remove_step) {
    if (auto deleted = done(send(redis, "Failed to delete expired session", {"DEL", key})); !deleted) return deleted;
    return done(send(redis, remove_step, {"SREM", set_key, session_id}));
}

// Removes a session on request: its id from the user session set of the stored session (when one
// was read), then its key.
Result<void> forget(RedisConnection& redis, const SessionData* stored, std::string_view key,
                    std::string_view session_id) {
    if (stored) {
        const std::string set_key = user_sessions_key(*stored);
        auto removed = done(send(redis, "Failed to remove session from user set", {"SREM", set_key, session_id}));
        if (!removed) return removed;
    }
    return done(send(redis, "Failed to delete session from Redis", {"DEL", key}));
}

// Every "session:" key of the database, collected before anything is changed.
Result<std::vector<std::string>> scan_session_keys(RedisConnection& redis) {
    const std::string pattern = fmt::format("{}*", session_prefix);
    std::vector<std::string> keys;
    std::string cursor = "0";
    std::string_view step = "Failed to start Redis scan";
    do {
        auto reply = send(redis, step, {"SCAN", cursor, "MATCH", pattern});
        if (!reply) return std::unexpected(std::move(reply.error()));
        const auto parts = reply->value().elements();
        const auto next = parts.size() == 2 ? parts[0].text() : std::nullopt;
        if (!next) return failed(step, "the reply is not a cursor and a list of keys");
        cursor = *next;
        for (const auto& key : parts[1].elements()) {
            if (const auto name = key.text()) keys.emplace_back(*name);
        }
        step = "Failed to continue Redis scan";
    } while (cursor != "0");
    return keys;
}

}  // namespace

RedisSessionStore::RedisSessionStore(RedisClient client, UnixClock clock)
    : client_(std::move(client)), clock_(std::move(clock)) {}

// Runs `work(connection)` on the client's threads with a connection of its own.
template <class F>
auto RedisSessionStore::on_connection(F work) -> boost::asio::awaitable<std::invoke_result_t<F&, RedisConnection&>> {
    co_return co_await client_.run([this, &work]() -> std::invoke_result_t<F&, RedisConnection&> {
        auto lease = client_.acquire();
        if (!lease) return failed("Failed to get Redis connection", lease.error());
        return work(lease->connection());
    });
}

SessionTask<void> RedisSessionStore::upsert_session(std::string_view session_id, const Realm& realm,
                                                    const AuthenticatedClientScheme& client,
                                                    std::string_view cookie_string) {
    SessionData session;
    session.session_id = session_id;
    session.realm_id = realm.id;
    session.username = client.username;
    session.auth_scheme = scheme_text(client.auth_scheme);
    session.cookie_string = cookie_string;
    session.max_stale_age_seconds = realm.session_max_stale_age_seconds;
    session.max_age_seconds = realm.session_max_age_seconds;
    session.created_at = clock_();
    const std::string value = sentrel_client::codec::write_json(session);
    const std::string key = session_key(session_id);
    const std::string set_key = user_sessions_key(session);
    const std::string ttl =
        ttl_text(std::max<std::int64_t>(1, std::min(realm.session_max_age_seconds, realm.session_max_stale_age_seconds)));
    // The set must outlive every session in it, or a logout by client would miss live sessions:
    // its expiry only ever grows, to cover this session's whole lifetime.
    const std::string set_ttl = ttl_text(std::max<std::int64_t>(1, realm.session_max_age_seconds));
    co_return co_await on_connection([&](RedisConnection& redis) -> Result<void> {
        if (auto set = done(send(redis, "Failed to set session in Redis", {"SETEX", key, ttl, value})); !set) {
            return set;
        }
        auto added = done(send(redis, "Failed to add session to user set", {"SADD", set_key, session_id}));
        if (!added) return added;
        // NX gives a new set its expiry, GT raises an existing one; neither lowers it.
        constexpr std::string_view ttl_step = "Failed to set TTL on user sessions set";
        if (auto fresh = done(send(redis, ttl_step, {"EXPIRE", set_key, set_ttl, "NX"})); !fresh) return fresh;
        return done(send(redis, ttl_step, {"EXPIRE", set_key, set_ttl, "GT"}));
    });
}

SessionTask<std::optional<SessionData>> RedisSessionStore::get_session(std::string_view session_id) {
    const std::int64_t now = clock_();
    const std::string key = session_key(session_id);
    co_return co_await on_connection([&](RedisConnection& redis) -> Result<std::optional<SessionData>> {
        auto value = get_value(redis, key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value) return std::nullopt;
        auto session = read_session(**value);
        if (!session) return std::unexpected(std::move(session.error()));
        const std::int64_t end = saturating_add(session->created_at, session->max_age_seconds);
        const std::int64_t ttl = end < now ? 0 : std::min(end - now, session->max_stale_age_seconds);
        if (ttl <= 0) {
            auto dropped = drop_ended(redis, key, user_sessions_key(*session), session_id,
                                      "Failed to remove session from user set");
            if (!dropped) return std::unexpected(std::move(dropped.error()));
            return std::nullopt;
        }
        auto refreshed = done(send(redis, "Failed to refresh TTL in Redis", {"EXPIRE", key, ttl_text(ttl)}));
        if (!refreshed) return std::unexpected(std::move(refreshed.error()));
        return std::move(*session);
    });
}

SessionTask<std::vector<SessionData>> RedisSessionStore::get_sessions_for_clients(
    std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) {
    if (clients.empty()) co_return std::vector<SessionData>{};
    const std::int64_t now = clock_();
    std::vector<std::string> set_keys;
    set_keys.reserve(clients.size());
    for (const auto& client : clients) {
        set_keys.push_back(user_sessions_key(realm_id, client.username, scheme_text(client.auth_scheme)));
    }
    co_return co_await on_connection([&](RedisConnection& redis) -> Result<std::vector<SessionData>> {
        std::vector<SessionData> sessions;
        for (const auto& set_key : set_keys) {
            auto members = send(redis, "Failed to get user sessions from Redis", {"SMEMBERS", set_key});
            if (!members) return std::unexpected(std::move(members.error()));
            for (const auto& member : members->value().elements()) {
                const std::string session_id(member.text().value_or(""));
                const std::string key = session_key(session_id);
                auto value = get_value(redis, key);
                if (!value) return std::unexpected(std::move(value.error()));
                if (!*value) {
                    auto removed = done(send(redis, "Failed to remove non-existent session from user set",
                                             {"SREM", set_key, session_id}));
                    if (!removed) return std::unexpected(std::move(removed.error()));
                    continue;
                }
                auto session = read_session(**value);
                if (!session) return std::unexpected(std::move(session.error()));
                if (saturating_add(session->created_at, session->max_age_seconds) < now) {
                    auto dropped = drop_ended(redis, key, set_key, session_id,
                                              "Failed to remove expired session from user set");
                    if (!dropped) return std::unexpected(std::move(dropped.error()));
                    continue;
                }
                sessions.push_back(std::move(*session));
            }
        }
        return sessions;
    });
}

SessionTask<void> RedisSessionStore::delete_sessions(std::span<const std::string> session_ids) {
    if (session_ids.empty()) co_return Result<void>{};
    co_return co_await on_connection([&](RedisConnection& redis) -> Result<void> {
        for (const auto& session_id : session_ids) {
            const std::string key = session_key(session_id);
            auto value = get_value(redis, key);
            if (!value) return std::unexpected(std::move(value.error()));
            std::optional<SessionData> stored;
            if (*value) {
                auto read = read_session(**value);
                if (!read) return std::unexpected(std::move(read.error()));
                stored = std::move(*read);
            }
            if (auto forgotten = forget(redis, stored ? &*stored : nullptr, key, session_id); !forgotten) {
                return forgotten;
            }
        }
        return {};
    });
}

SessionTask<void> RedisSessionStore::delete_expired_sessions() { co_return Result<void>{}; }

SessionTask<void> RedisSessionStore::delete_sessions_for_realm(std::string_view realm_id) {
    co_return co_await on_connection([&](RedisConnection& redis) -> Result<void> {
        auto keys = scan_session_keys(redis);
        if (!keys) return std::unexpected(std::move(keys.error()));
        for (const auto& key : *keys) {
            auto value = get_value(redis, key);
            if (!value) return std::unexpected(std::move(value.error()));
            if (!*value) continue;
            auto stored = read_session(**value);
            if (!stored || stored->realm_id != realm_id) continue;
            const std::string session_id = key.substr(session_prefix.size());
            if (auto forgotten = forget(redis, &*stored, key, session_id); !forgotten) {
                return forgotten;
            }
        }
        return {};
    });
}

}  // namespace sentrel::session
