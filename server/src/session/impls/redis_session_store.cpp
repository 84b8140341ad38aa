#include "session/impls/redis_session_store.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "crypto/encoding.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::session {
namespace {

template <class T>
using Result = std::expected<T, AuthError>;

constexpr std::string_view session_prefix = "session:";
// Redis refuses an expiry whose deadline in milliseconds would overflow; ages beyond this bound
// (about 31,700 years) are as good as never.
constexpr std::int64_t longest_ttl = 1'000'000'000'000;

AuthError step_error(std::string_view step, std::string_view cause) {
    return AuthError::Generic(fmt::format("{}: {}", step, cause));
}
std::unexpected<AuthError> failed(std::string_view step, std::string_view cause) {
    return std::unexpected(step_error(step, cause));
}
auto failure_of(std::string_view step) {
    return [step](const std::string& cause) { return step_error(step, cause); };
}

std::string session_key(std::string_view session_id) { return fmt::format("{}{}", session_prefix, session_id); }

std::string user_sessions_key(std::string_view realm_id, std::string_view username, std::string_view scheme) {
    return fmt::format("user_sessions:{}:{}:{}", realm_id, username, scheme);
}

std::string user_sessions_key(const SessionData& session) {
    return user_sessions_key(session.realm_id, session.username, session.auth_scheme);
}

// The realm id's length first, so that no realm and user name pair reads as another.
std::string login_throttle_key(std::string_view realm_id, std::string_view username) {
    return fmt::format("login_throttle:{}:{}:{}", realm_id.size(), realm_id, username);
}

// One more failure at ARGV[1], counted from one again when the last was at or before ARGV[2];
// the key expires ARGV[3] milliseconds after its last failure. One script, so that failures
// recorded at once by several instances all count.
constexpr std::string_view record_login_failure_script = R"lua(
local last = tonumber(redis.call('HGET', KEYS[1], 'last_failure_ms'))
if last and last > tonumber(ARGV[2]) then
  redis.call('HINCRBY', KEYS[1], 'failures', 1)
else
  redis.call('HSET', KEYS[1], 'failures', 1)
end
redis.call('HSET', KEYS[1], 'last_failure_ms', ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
return 1
)lua";

std::string ttl_text(std::int64_t ttl) { return std::to_string(std::min(ttl, longest_ttl)); }

Result<drivers::RedisReply> send(drivers::RedisConnection& redis, std::string_view step,
                        std::initializer_list<std::string_view> arguments) {
    ASSIGN_OR_RETURN(auto reply, redis.command(arguments), failure_of(step));
    return reply;
}

constexpr std::string_view get_step = "Failed to get session from Redis";

// The stored JSON of a session key; nothing when the key is gone.
Result<std::optional<std::string>> get_value(drivers::RedisConnection& redis, std::string_view key) {
    ASSIGN_OR_RETURN(const auto reply, send(redis, get_step, {"GET", key}));
    const drivers::RedisValue value = reply.value();
    if (value.is_nil()) return std::nullopt;
    const auto text = value.text();
    if (!text) return failed(get_step, "the reply is not a string");
    return std::string(*text);
}

// Reads a session and, in the same round trip, moves its expiry to the earlier of its absolute
// end and now plus its idle limit, while that leaves it time to live. Answers nil for a missing
// key, else the stored value and 1 when the expiry moved, 0 when the caller must decide: the
// session has ended, or its value is not what the script can judge exactly (Lua numbers are
// doubles, so only deadlines well inside 2^53 are taken).
constexpr std::string_view read_and_slide_script = R"lua(
local value = redis.call('GET', KEYS[1])
if not value then return false end
local ok, session = pcall(cjson.decode, value)
local function exact(n) return type(n) == 'number' and n == math.floor(n) and math.abs(n) < 2^51 end
if ok and type(session) == 'table' and exact(session.created_at) and exact(session.max_age_seconds)
    and exact(session.max_stale_age_seconds) then
  local ttl = math.min(session.created_at + session.max_age_seconds - tonumber(ARGV[1]),
                       session.max_stale_age_seconds)
  if ttl > 0 then
    redis.call('EXPIRE', KEYS[1], string.format('%d', math.min(ttl, tonumber(ARGV[2]))))
    return {value, 1}
  end
end
return {value, 0}
)lua";

const std::string& read_and_slide_sha1() {
    static const std::string sha1 = [] {
        std::array<std::uint8_t, 20> digest{};
        EVP_Digest(read_and_slide_script.data(), read_and_slide_script.size(), digest.data(), nullptr, EVP_sha1(),
                   nullptr);
        return crypto::hex_encode(digest);
    }();
    return sha1;
}

struct ReadAndSlide {
    std::optional<std::string> value;  // nothing when the key is gone
    bool slid = false;
};

// The script by its digest; its text only when the server does not know it (yet, or since a restart).
Result<ReadAndSlide> read_and_slide(drivers::RedisConnection& redis, std::string_view key, std::int64_t now) {
    const std::string now_text = std::to_string(now);
    const std::string longest = std::to_string(longest_ttl);
    auto reply = redis.command({"EVALSHA", read_and_slide_sha1(), "1", key, now_text, longest});
    if (!reply && reply.error().starts_with("NOSCRIPT")) {
        reply = redis.command({"EVAL", read_and_slide_script, "1", key, now_text, longest});
    }
    if (!reply) return failed(get_step, reply.error());
    const drivers::RedisValue answer = reply->value();
    if (answer.is_nil()) return ReadAndSlide{};
    const auto parts = answer.elements();
    const auto value = parts.size() == 2 ? parts[0].text() : std::nullopt;
    const auto slid = parts.size() == 2 ? parts[1].integer() : std::nullopt;
    if (!value || !slid) return failed(get_step, "the reply is not a value and a flag");
    return ReadAndSlide{std::string(*value), *slid == 1};
}

Result<SessionData> read_session(std::string_view json) {
    ASSIGN_OR_RETURN(auto session, sentrel_client::codec::read_json<SessionData>(json),
                     failure_of("Failed to deserialize session data"));
    return session;
}

Result<void> done(Result<drivers::RedisReply> reply) {
    RETURN_IF_ERROR(std::move(reply));
    return {};
}

// Removes a session that has ended: its key, then its id from the user session set.
Result<void> drop_ended(drivers::RedisConnection& redis, std::string_view key, std::string_view set_key,
                        std::string_view session_id, std::string_view remove_step) {
    RETURN_IF_ERROR(send(redis, "Failed to delete expired session", {"DEL", key}));
    return done(send(redis, remove_step, {"SREM", set_key, session_id}));
}

// Removes a session on request: its id from the user session set of the stored session (when one
// was read), then its key.
Result<void> forget(drivers::RedisConnection& redis, const SessionData* stored, std::string_view key,
                    std::string_view session_id) {
    if (stored) {
        const std::string set_key = user_sessions_key(*stored);
        RETURN_IF_ERROR(send(redis, "Failed to remove session from user set", {"SREM", set_key, session_id}));
    }
    return done(send(redis, "Failed to delete session from Redis", {"DEL", key}));
}

// Every "session:" key of the database, collected before anything is changed.
Result<std::vector<std::string>> scan_session_keys(drivers::RedisConnection& redis) {
    const std::string pattern = fmt::format("{}*", session_prefix);
    std::vector<std::string> keys;
    std::string cursor = "0";
    std::string_view step = "Failed to start Redis scan";
    do {
        ASSIGN_OR_RETURN(const auto reply, send(redis, step, {"SCAN", cursor, "MATCH", pattern}));
        const auto parts = reply.value().elements();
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

RedisSessionStore::RedisSessionStore(drivers::RedisClient client, UnixClock clock)
    : client_(std::move(client)), clock_(std::move(clock)) {}

// Runs `work(connection)` on a leased connection: in a fiber on the caller's event loop while an
// idle connection that still works is at hand; otherwise (no idle connection, one the server
// closed that must be reopened, or a caller on no event loop) on the client's threads, which open
// connections, and work begun in a fiber starts over there. The operation's deadline runs from
// the call.
template <class F>
auto RedisSessionStore::on_connection(F work) -> boost::asio::awaitable<std::invoke_result_t<F&, drivers::RedisConnection&>> {
    co_return co_await client_.run([this, &work]() -> std::invoke_result_t<F&, drivers::RedisConnection&> {
        ASSIGN_OR_RETURN(auto lease, client_.acquire(), failure_of("Failed to get Redis connection"));
        return work(lease.connection());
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
    co_return co_await on_connection([&](drivers::RedisConnection& redis) -> Result<void> {
        RETURN_IF_ERROR(send(redis, "Failed to set session in Redis", {"SETEX", key, ttl, value}));
        RETURN_IF_ERROR(send(redis, "Failed to add session to user set", {"SADD", set_key, session_id}));
        // NX gives a new set its expiry, GT raises an existing one; neither lowers it.
        constexpr std::string_view ttl_step = "Failed to set TTL on user sessions set";
        RETURN_IF_ERROR(send(redis, ttl_step, {"EXPIRE", set_key, set_ttl, "NX"}));
        return done(send(redis, ttl_step, {"EXPIRE", set_key, set_ttl, "GT"}));
    });
}

// The common case takes one round trip: the script reads the session and moves its expiry. What
// the script leaves to the caller (an ended session, deadlines beyond its exact range) is decided
// here, with the same rules.
SessionTask<std::optional<SessionData>> RedisSessionStore::get_session(std::string_view session_id) {
    const std::int64_t now = clock_();
    const std::string key = session_key(session_id);
    co_return co_await on_connection([&](drivers::RedisConnection& redis) -> Result<std::optional<SessionData>> {
        ASSIGN_OR_RETURN(const auto found, read_and_slide(redis, key, now));
        if (!found.value) return std::nullopt;
        ASSIGN_OR_RETURN(auto session, read_session(*found.value));
        if (found.slid) return session;
        const std::int64_t end = saturating_add(session.created_at, session.max_age_seconds);
        const std::int64_t ttl = end < now ? 0 : std::min(end - now, session.max_stale_age_seconds);
        if (ttl <= 0) {
            RETURN_IF_ERROR(drop_ended(redis, key, user_sessions_key(session), session_id,
                                       "Failed to remove session from user set"));
            return std::nullopt;
        }
        RETURN_IF_ERROR(send(redis, "Failed to refresh TTL in Redis", {"EXPIRE", key, ttl_text(ttl)}));
        return session;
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
    co_return co_await on_connection([&](drivers::RedisConnection& redis) -> Result<std::vector<SessionData>> {
        std::vector<SessionData> sessions;
        for (const auto& set_key : set_keys) {
            ASSIGN_OR_RETURN(const auto members,
                             send(redis, "Failed to get user sessions from Redis", {"SMEMBERS", set_key}));
            for (const auto& member : members.value().elements()) {
                const std::string session_id(member.text().value_or(""));
                const std::string key = session_key(session_id);
                ASSIGN_OR_RETURN(const auto value, get_value(redis, key));
                if (!value) {
                    RETURN_IF_ERROR(send(redis, "Failed to remove non-existent session from user set",
                                         {"SREM", set_key, session_id}));
                    continue;
                }
                ASSIGN_OR_RETURN(auto session, read_session(*value));
                if (saturating_add(session.created_at, session.max_age_seconds) < now) {
                    RETURN_IF_ERROR(drop_ended(redis, key, set_key, session_id,
                                               "Failed to remove expired session from user set"));
                    continue;
                }
                sessions.push_back(std::move(session));
            }
        }
        return sessions;
    });
}

SessionTask<void> RedisSessionStore::delete_sessions(std::span<const std::string> session_ids) {
    if (session_ids.empty()) co_return Result<void>{};
    co_return co_await on_connection([&](drivers::RedisConnection& redis) -> Result<void> {
        for (const auto& session_id : session_ids) {
            const std::string key = session_key(session_id);
            ASSIGN_OR_RETURN(const auto value, get_value(redis, key));
            std::optional<SessionData> stored;
            if (value) {
                ASSIGN_OR_RETURN(stored, read_session(*value));
            }
            RETURN_IF_ERROR(forget(redis, stored ? &*stored : nullptr, key, session_id));
        }
        return {};
    });
}

SessionTask<void> RedisSessionStore::delete_expired_sessions() { co_return Result<void>{}; }

SessionTask<void> RedisSessionStore::delete_sessions_for_realm(std::string_view realm_id) {
    co_return co_await on_connection([&](drivers::RedisConnection& redis) -> Result<void> {
        ASSIGN_OR_RETURN(const auto keys, scan_session_keys(redis));
        for (const auto& key : keys) {
            ASSIGN_OR_RETURN(const auto value, get_value(redis, key));
            if (!value) continue;
            auto stored = read_session(*value);
            if (!stored || stored->realm_id != realm_id) continue;
            const std::string session_id = key.substr(session_prefix.size());
            RETURN_IF_ERROR(forget(redis, &*stored, key, session_id));
        }
        return {};
    });
}

SessionTask<std::optional<LoginFailures>> RedisSessionStore::get_login_failures(std::string_view realm_id,
                                                                               std::string_view username,
                                                                               std::int64_t now_ms) {
    constexpr std::string_view step = "Failed to read login failures";
    const std::string key = login_throttle_key(realm_id, username);
    co_return co_await on_connection([&](drivers::RedisConnection& redis) -> Result<std::optional<LoginFailures>> {
        ASSIGN_OR_RETURN(const auto reply, send(redis, step, {"HMGET", key, "failures", "last_failure_ms"}));
        const auto fields = reply.value().elements();
        if (fields.size() != 2 || fields[0].is_nil() || fields[1].is_nil()) return std::nullopt;
        const auto number = [](const drivers::RedisValue& field) -> std::optional<std::int64_t> {
            const auto text = field.text();
            std::int64_t value = 0;
            if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc{}) {
                return std::nullopt;
            }
            return value;
        };
        const auto count = number(fields[0]);
        const auto last_failure_ms = number(fields[1]);
        if (!count || !last_failure_ms) return failed(step, "the stored count is not two integers");
        if (*last_failure_ms <= saturating_add(now_ms, -login_failures_kept_ms)) return std::nullopt;
        return LoginFailures{*count, *last_failure_ms};
    });
}

SessionTask<void> RedisSessionStore::record_login_failure(std::string_view realm_id, std::string_view username,
                                                          std::int64_t now_ms) {
    const std::string key = login_throttle_key(realm_id, username);
    const std::string now_text = std::to_string(now_ms);
    const std::string lapsed_text = std::to_string(saturating_add(now_ms, -login_failures_kept_ms));
    const std::string kept_text = std::to_string(login_failures_kept_ms);
    co_return co_await on_connection([&](drivers::RedisConnection& redis) {
        return done(send(redis, "Failed to record a login failure",
                         {"EVAL", record_login_failure_script, "1", key, now_text, lapsed_text, kept_text}));
    });
}

SessionTask<void> RedisSessionStore::clear_login_failures(std::string_view realm_id, std::string_view username) {
    const std::string key = login_throttle_key(realm_id, username);
    co_return co_await on_connection([&](drivers::RedisConnection& redis) {
        return done(send(redis, "Failed to clear login failures", {"DEL", key}));
    });
}

SessionTask<void> RedisSessionStore::ping() {
    co_return co_await on_connection(
        [](drivers::RedisConnection& redis) { return done(send(redis, "Failed to ping Redis", {"PING"})); });
}

}  // namespace sentrel::session
