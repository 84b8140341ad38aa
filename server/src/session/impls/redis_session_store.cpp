#include "session/impls/redis_session_store.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "crypto/encoding.hpp"
#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "session/copied_tables.hpp"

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
// A command that found no connection fails as such, whatever its step.
std::unexpected<AuthError> failed(std::string_view step, const drivers::RedisFailure& failure) {
    return failed(failure.unconnected ? "Failed to get Redis connection" : step, failure.message);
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

// The account throttle's keys, apart from the per-account keys "login_throttle:…" that older
// servers may still write. The realm id and user name go with their lengths, so that ':' in
// names and in IPv6 clients cannot make one account or client read as another.
std::string account_part(std::string_view realm_id, std::string_view username) {
    return fmt::format("{}:{}:{}:{}", realm_id.size(), realm_id, username.size(), username);
}
std::string throttled_client_key(const LoginAccount& account, std::string_view client) {
    return fmt::format("login_throttle_client:{}:{}:{}", account_part(account.realm_id, account.username),
                       account.scheme, client);
}
std::string throttled_account_key(const LoginAccount& account) {
    return fmt::format("login_throttle_account:{}:{}", account_part(account.realm_id, account.username),
                       account.scheme);
}
std::string known_clients_key(std::string_view realm_id, std::string_view username, std::string_view scheme) {
    return fmt::format("login_known_clients:{}:{}", account_part(realm_id, username), scheme);
}

// A glob pattern that matches `text` itself.
std::string glob_escaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Charges a guess in one round trip. KEYS: the client's count (a hash: f failures, l last charge,
// o opening charge), the account's (f, w window start, o) and its known clients (a sorted set by
// known-until). ARGV: now, the charge id, the client, the time a client count is kept, failures
// before waiting, first wait, doublings, longest wait, the account window, the account cap.
// Answers {0, f, l, o} when the client must wait (nothing charged), else
// {1, f, l, o, account f, w, o, known}. Lua numbers are doubles: every number here is far
// inside 2^53, and the charge ids stay strings.
constexpr std::string_view charge_login_script = R"lua(
local now = tonumber(ARGV[1])
local c = redis.call('HMGET', KEYS[1], 'f', 'l', 'o')
local f, l, o = tonumber(c[1]), tonumber(c[2]), c[3]
if not f or not l or not o or l <= now - tonumber(ARGV[4]) then
  f, o = 0, ARGV[2]
elseif f >= tonumber(ARGV[5]) then
  local wait = math.min(tonumber(ARGV[6]) * 2 ^ math.min(f - tonumber(ARGV[5]), tonumber(ARGV[7])), tonumber(ARGV[8]))
  if now < l + wait then return {0, f, l, o} end
end
f = f + 1
redis.call('HSET', KEYS[1], 'f', f, 'l', ARGV[1], 'o', o)
redis.call('PEXPIRE', KEYS[1], ARGV[4])
local a = redis.call('HMGET', KEYS[2], 'f', 'w', 'o')
local af, w, ao = tonumber(a[1]), tonumber(a[2]), a[3]
if not af or not w or not ao or w <= now - tonumber(ARGV[9]) then
  af, w, ao = 0, now, ARGV[2]
end
af = af + 1
redis.call('HSET', KEYS[2], 'f', af, 'w', w, 'o', ao)
redis.call('PEXPIRE', KEYS[2], math.max(w + tonumber(ARGV[9]) - now, 1))
local known = 0
if af > tonumber(ARGV[10]) then
  local until_ms = tonumber(redis.call('ZSCORE', KEYS[3], ARGV[3]))
  if until_ms and until_ms > now then known = 1 end
end
return {1, f, now, o, af, w, ao, known}
)lua";

// Takes back one failure of each count (KEYS: client, account) still opened by the charge of
// ARGV[1] and ARGV[2], never below zero.
constexpr std::string_view take_back_login_script = R"lua(
for i = 1, 2 do
  local count = redis.call('HMGET', KEYS[i], 'f', 'o')
  if count[2] == ARGV[i] and (tonumber(count[1]) or 0) > 0 then redis.call('HINCRBY', KEYS[i], 'f', -1) end
end
return 1
)lua";

// Ends the client's count (KEYS[1]) and knows the client ARGV[1] (KEYS[2]) until ARGV[2],
// forgetting those known until ARGV[3] or before; the set lasts ARGV[4] ms after its last login.
constexpr std::string_view record_login_success_script = R"lua(
redis.call('DEL', KEYS[1])
redis.call('ZADD', KEYS[2], ARGV[2], ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[3])
redis.call('PEXPIRE', KEYS[2], ARGV[4])
return 1
)lua";

// The charge as the script answered it.
std::optional<LoginCharge> read_charge(const drivers::RedisValue& reply) {
    const auto parts = reply.elements();
    const auto number = [&](std::size_t i) -> std::optional<std::int64_t> {
        if (i >= parts.size()) return std::nullopt;
        if (const auto integer = parts[i].integer()) return integer;
        const auto text = parts[i].text();
        std::int64_t value = 0;
        if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc{}) {
            return std::nullopt;
        }
        return value;
    };
    const auto charged = number(0);
    const auto failures = number(1);
    const auto last_ms = number(2);
    const auto opened_by = number(3);
    if (!charged || !failures || !last_ms || !opened_by) return std::nullopt;
    LoginCharge charge{.charged = *charged == 1, .client_failures = *failures, .client_last_ms = *last_ms,
                       .client_opened_by = *opened_by};
    if (!charge.charged) return charge;
    const auto account_failures = number(4);
    const auto window_start_ms = number(5);
    const auto account_opened_by = number(6);
    const auto known = number(7);
    if (!account_failures || !window_start_ms || !account_opened_by || !known) return std::nullopt;
    charge.account_failures = *account_failures;
    charge.account_window_start_ms = *window_start_ms;
    charge.account_opened_by = *account_opened_by;
    charge.known_client = *known == 1;
    return charge;
}

std::string ttl_text(std::int64_t ttl) { return std::to_string(std::min(ttl, longest_ttl)); }

using drivers::RedisCommand;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// The commands of one operation, each sent by the operation's deadline.
class Commands {
public:
    explicit Commands(const drivers::RedisClient& client) : client_(client), end_(client.operation_end()) {}

    boost::asio::awaitable<drivers::RedisResult> outcome(RedisCommand command) const {
        return client_.command(std::move(command), end_);
    }
    // The reply; a failure reads `step`: the cause.
    Task<drivers::RedisReply> send(std::string_view step, RedisCommand command) const {
        auto reply = co_await outcome(std::move(command));
        if (!reply) co_return failed(step, reply.error());
        co_return std::move(*reply);
    }
    Task<void> run(std::string_view step, RedisCommand command) const {
        CO_RETURN_IF_ERROR(co_await send(step, std::move(command)));
        co_return Result<void>{};
    }

private:
    const drivers::RedisClient& client_;
    const drivers::RedisClient::Clock::time_point end_;
};

constexpr std::string_view get_step = "Failed to get session from Redis";

// The stored JSON of a session key; nothing when the key is gone.
Task<std::optional<std::string>> get_value(const Commands& redis, std::string_view key) {
    CO_ASSIGN_OR_RETURN(const auto reply, co_await redis.send(get_step, RedisCommand::of("GET", key)));
    const drivers::RedisValue value = reply.value();
    if (value.is_nil()) co_return std::nullopt;
    const auto text = value.text();
    if (!text) co_return failed(get_step, "the reply is not a string");
    co_return std::string(*text);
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

// The stored JSON of a session key and the whole seconds from Redis's current second to the
// second its expiry falls in (-1 without an expiry), read in one step; no value when the key is
// gone. Counted in whole seconds on Redis's own clock, the expiry reads the same however often
// and whenever within a second it is read.
constexpr std::string_view get_with_expiry_script = R"lua(
local ttl = redis.call('PTTL', KEYS[1])
local seconds_left = -1
if ttl >= 0 then seconds_left = math.floor((tonumber(redis.call('TIME')[2]) / 1000 + ttl) / 1000) end
return {redis.call('GET', KEYS[1]), seconds_left}
)lua";

struct ValueAndExpiry {
    std::optional<std::string> value;
    std::int64_t seconds_left = -1;
};

Task<ValueAndExpiry> get_with_expiry(const Commands& redis, std::string_view key) {
    CO_ASSIGN_OR_RETURN(const auto reply,
                        co_await redis.send(get_step, RedisCommand::of("EVAL", get_with_expiry_script, "1", key)));
    const auto parts = reply.value().elements();
    const auto seconds_left = parts.size() == 2 ? parts[1].integer() : std::nullopt;
    if (!seconds_left) co_return failed(get_step, "the reply is not a value and an expiry");
    if (parts[0].is_nil()) co_return ValueAndExpiry{};
    const auto text = parts[0].text();
    if (!text) co_return failed(get_step, "the reply is not a string");
    co_return ValueAndExpiry{std::string(*text), *seconds_left};
}

struct ReadAndSlide {
    std::optional<std::string> value;  // nothing when the key is gone
    bool slid = false;
};

// The script by its digest; its text only when the server does not know it (yet, or since a restart).
Task<ReadAndSlide> read_and_slide(const Commands& redis, std::string_view key, std::int64_t now) {
    const std::string now_text = std::to_string(now);
    static const std::string longest = std::to_string(longest_ttl);
    auto reply = co_await redis.outcome(RedisCommand::of("EVALSHA", read_and_slide_sha1(), "1", key, now_text, longest));
    if (!reply && reply.error().message.starts_with("NOSCRIPT")) {
        reply = co_await redis.outcome(RedisCommand::of("EVAL", read_and_slide_script, "1", key, now_text, longest));
    }
    if (!reply) co_return failed(get_step, reply.error());
    const drivers::RedisValue answer = reply->value();
    if (answer.is_nil()) co_return ReadAndSlide{};
    const auto parts = answer.elements();
    const auto value = parts.size() == 2 ? parts[0].text() : std::nullopt;
    const auto slid = parts.size() == 2 ? parts[1].integer() : std::nullopt;
    if (!value || !slid) co_return failed(get_step, "the reply is not a value and a flag");
    co_return ReadAndSlide{std::string(*value), *slid == 1};
}

Result<SessionData> read_session(std::string_view json) {
    ASSIGN_OR_RETURN(auto session, sentrel_client::codec::read_json<SessionData>(json),
                     failure_of("Failed to deserialize session data"));
    return session;
}

// Removes a session that has ended: its key, then its id from the user session set.
Task<void> drop_ended(const Commands& redis, std::string_view key, std::string_view set_key,
                      std::string_view session_id, std::string_view remove_step) {
    CO_RETURN_IF_ERROR(co_await redis.run("Failed to delete expired session", RedisCommand::of("DEL", key)));
    co_return co_await redis.run(remove_step, RedisCommand::of("SREM", set_key, session_id));
}

// Removes a session on request: its id from the user session set of the stored session (when one
// was read), then its key.
Task<void> forget(const Commands& redis, const SessionData* stored, std::string_view key,
                  std::string_view session_id) {
    if (stored) {
        const std::string set_key = user_sessions_key(*stored);
        CO_RETURN_IF_ERROR(co_await redis.run("Failed to remove session from user set",
                                              RedisCommand::of("SREM", set_key, session_id)));
    }
    co_return co_await redis.run("Failed to delete session from Redis", RedisCommand::of("DEL", key));
}

// Every "session:" key of the database, collected before anything is changed.
Task<std::vector<std::string>> scan_keys(const Commands& redis, std::string pattern) {
    std::vector<std::string> keys;
    std::string cursor = "0";
    std::string_view step = "Failed to start Redis scan";
    do {
        CO_ASSIGN_OR_RETURN(const auto reply, co_await redis.send(step, RedisCommand::of("SCAN", cursor, "MATCH", pattern)));
        const auto parts = reply.value().elements();
        const auto next = parts.size() == 2 ? parts[0].text() : std::nullopt;
        if (!next) co_return failed(step, "the reply is not a cursor and a list of keys");
        cursor = *next;
        for (const auto& key : parts[1].elements()) {
            if (const auto name = key.text()) keys.emplace_back(*name);
        }
        step = "Failed to continue Redis scan";
    } while (cursor != "0");
    co_return keys;
}

// The copy between stores. Each table of the SQL stores is a kind of key here, whose rows the
// keys' names, values and expiries hold.
enum class CopiedKeys { sessions, client_counts, account_counts, known_clients };

std::optional<CopiedKeys> copied_keys_of(const base::StoredTable& table) {
    for (std::size_t i = 0; i < copied_session_tables.size(); ++i) {
        if (copied_session_tables[i].name == table.name) return static_cast<CopiedKeys>(i);
    }
    return std::nullopt;
}

std::string_view pattern_of(CopiedKeys keys) {
    switch (keys) {
        case CopiedKeys::sessions: return "session:*";
        case CopiedKeys::client_counts: return "login_throttle_client:*";
        case CopiedKeys::account_counts: return "login_throttle_account:*";
        case CopiedKeys::known_clients: return "login_known_clients:*";
    }
    return "";
}

// For each key (KEYS), what it holds and its PTTL: a string's value, a count's fields (ARGV[1]
// names the one besides f and o), a sorted set's members with their scores.
constexpr std::string_view read_copied_keys_script = R"lua(
local out = {}
for i, key in ipairs(KEYS) do
  local value
  if ARGV[1] == 'string' then value = redis.call('GET', key)
  elseif ARGV[1] == 'zset' then value = redis.call('ZRANGE', key, 0, -1, 'WITHSCORES')
  else value = redis.call('HMGET', key, 'f', ARGV[1], 'o') end
  out[i] = {value, redis.call('PTTL', key)}
end
return out
)lua";

std::string_view read_form_of(CopiedKeys keys) {
    switch (keys) {
        case CopiedKeys::sessions: return "string";
        case CopiedKeys::client_counts: return "l";
        case CopiedKeys::account_counts: return "w";
        case CopiedKeys::known_clients: return "zset";
    }
    return "";
}

std::optional<std::int64_t> integer_of(std::string_view text) {
    const char* const end = text.data() + text.size();
    std::int64_t value = 0;
    if (const auto read = std::from_chars(text.data(), end, value); read.ec == std::errc{} && read.ptr == end) {
        return value;
    }
    // A sorted set's score may come as a double.
    double number = 0;
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc{} || stop != end || number != std::floor(number) ||
        std::abs(number) > 9e15) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}
std::optional<std::int64_t> integer_of(const drivers::RedisValue& value) {
    if (const auto integer = value.integer()) return integer;
    const auto text = value.text();
    return text ? integer_of(*text) : std::nullopt;
}

// The realm id, user name and scheme of a throttle key's name after its prefix, and what follows
// the scheme (a client) when `with_client`; nothing for a name of another form.
std::optional<base::StoredRow> account_of_key(std::string_view name, bool with_client) {
    base::StoredRow row;
    for (int part = 0; part < 2; ++part) {
        const auto colon = name.find(':');
        const auto length = colon == std::string_view::npos ? std::nullopt : integer_of(name.substr(0, colon));
        if (!length || *length < 0 || static_cast<std::size_t>(*length) > name.size() - colon - 1 ||
            name.substr(colon + 1 + *length, 1) != ":") {
            return std::nullopt;
        }
        row.emplace_back(std::string(name.substr(colon + 1, *length)));
        name.remove_prefix(colon + 2 + *length);
    }
    if (!with_client) {
        row.emplace_back(std::string(name));
        return row;
    }
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    row.emplace_back(std::string(name.substr(0, colon)));
    row.emplace_back(std::string(name.substr(colon + 1)));
    return row;
}

// The rows that one key holds, none when it went meanwhile; a key that holds what the store
// never wrote fails, rather than be left behind unnoticed.
Result<std::vector<base::StoredRow>> rows_of_key(CopiedKeys keys, std::string_view name,
                                                 const drivers::RedisValue& held, std::int64_t now_ms) {
    const auto unreadable = [&] {
        return failed("Failed to read the keys to copy", fmt::format("key {} holds what the store never wrote", name));
    };
    const auto parts = held.elements();
    if (parts.size() != 2) return unreadable();
    const auto value = parts[0];
    const auto pttl = parts[1].integer().value_or(-2);
    if (pttl == -2 || value.is_nil()) return std::vector<base::StoredRow>{};
    if (keys == CopiedKeys::sessions) {
        const auto text = value.text();
        if (!text) return unreadable();
        auto session = sentrel_client::codec::read_json<SessionData>(*text);
        if (!session) return unreadable();
        // The key expires at the idle deadline; one without an expiry lasts the whole lifetime.
        const std::int64_t end = saturating_add(session->created_at, session->max_age_seconds);
        const std::int64_t stale_at = pttl < 0 ? end : (now_ms + pttl) / 1000;
        return std::vector<base::StoredRow>{
            {std::move(session->session_id), std::move(session->realm_id), std::move(session->username),
             std::move(session->auth_scheme), std::move(session->cookie_string), stale_at,
             session->max_stale_age_seconds, session->max_age_seconds, session->created_at}};
    }
    auto account = account_of_key(name.substr(name.find(':') + 1), keys == CopiedKeys::client_counts);
    if (!account) return unreadable();
    const auto fields = value.elements();
    std::vector<base::StoredRow> rows;
    if (keys == CopiedKeys::known_clients) {
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            const auto client = fields[i].text();
            const auto until = integer_of(fields[i + 1]);
            if (!client || !until) return unreadable();
            auto row = *account;
            row.emplace_back(std::string(*client));
            row.emplace_back(*until);
            rows.push_back(std::move(row));
        }
        return rows;
    }
    const auto failures = fields.size() == 3 ? integer_of(fields[0]) : std::nullopt;
    const auto moment = fields.size() == 3 ? integer_of(fields[1]) : std::nullopt;
    const auto opened_by = fields.size() == 3 ? integer_of(fields[2]) : std::nullopt;
    if (!failures || !moment || !opened_by) return unreadable();
    auto row = std::move(*account);
    row.insert(row.end(), {*failures, *moment, *opened_by});
    // The charge that last moved the count matters only within that charge: the opening one stands in.
    if (keys == CopiedKeys::client_counts) row.emplace_back(*opened_by);
    rows.push_back(std::move(row));
    return rows;
}

// The row's value at `index` as a text or an integer; nothing when it holds another.
const std::string* text_at(const base::StoredRow& row, std::size_t index) {
    return index < row.size() ? std::get_if<std::string>(&row[index]) : nullptr;
}
std::optional<std::int64_t> integer_at(const base::StoredRow& row, std::size_t index) {
    const auto* value = index < row.size() ? std::get_if<std::int64_t>(&row[index]) : nullptr;
    return value ? std::optional(*value) : std::nullopt;
}

// A session as upsert_session stores it, in one round trip: KEYS the session's key and its
// client's set, ARGV the value, its expiry, the id and the set's expiry, which only ever grows.
constexpr std::string_view write_copied_session_script = R"lua(
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('SADD', KEYS[2], ARGV[3])
redis.call('EXPIRE', KEYS[2], ARGV[4], 'NX')
redis.call('EXPIRE', KEYS[2], ARGV[4], 'GT')
return 1
)lua";

// Writes one row into its keys, with the expiry its deadline gives; false when the deadline has
// passed and nothing was written.
Task<bool> write_row(const Commands& redis, CopiedKeys keys, const base::StoredRow& row, std::int64_t now_ms) {
    constexpr std::string_view step = "Failed to write a copied row";
    const auto text = [&](std::size_t i) { return text_at(row, i); };
    const auto number = [](std::int64_t value) { return std::to_string(value); };
    if (keys == CopiedKeys::sessions) {
        const auto stale_at = integer_at(row, 5);
        const auto max_stale = integer_at(row, 6);
        const auto max_age = integer_at(row, 7);
        const auto created_at = integer_at(row, 8);
        if (!text(0) || !text(1) || !text(2) || !text(3) || !text(4) || !stale_at || !max_stale || !max_age ||
            !created_at) {
            co_return failed(step, "a session row of another shape");
        }
        const SessionData session{*text(0), *text(1), *text(2), *text(3), *text(4), *max_stale, *max_age, *created_at};
        const std::int64_t now = now_ms / 1000;
        const std::int64_t end = saturating_add(session.created_at, session.max_age_seconds);
        const std::int64_t ttl = std::min(*stale_at, end) - now;
        if (ttl <= 0) co_return false;
        const std::string set_key = user_sessions_key(session);
        const std::string set_ttl = ttl_text(end - now);
        const std::string key = session_key(session.session_id);
        const std::string value = sentrel_client::codec::write_json(session);
        const std::string key_ttl = ttl_text(ttl);
        CO_RETURN_IF_ERROR(co_await redis.run(step, RedisCommand::of("EVAL", write_copied_session_script, "2", key, set_key,
                                                                     value, key_ttl, session.session_id, set_ttl)));
        co_return true;
    }
    if (!text(0) || !text(1) || !text(2)) co_return failed(step, "a throttle row of another shape");
    const LoginAccount account{*text(0), *text(1), *text(2)};
    if (keys == CopiedKeys::known_clients) {
        const auto until = integer_at(row, 4);
        if (!text(3) || !until) co_return failed(step, "a known client row of another shape");
        if (*until <= now_ms) co_return false;
        const std::string key = known_clients_key(account.realm_id, account.username, account.scheme);
        CO_RETURN_IF_ERROR(co_await redis.run(step, RedisCommand::of("ZADD", key, number(*until), *text(3))));
        CO_RETURN_IF_ERROR(co_await redis.run(step, RedisCommand::of("PEXPIREAT", key, number(*until), "NX")));
        CO_RETURN_IF_ERROR(co_await redis.run(step, RedisCommand::of("PEXPIREAT", key, number(*until), "GT")));
        co_return true;
    }
    const bool client_count = keys == CopiedKeys::client_counts;
    const std::size_t first = client_count ? 4 : 3;
    const auto failures = integer_at(row, first);
    const auto moment = integer_at(row, first + 1);
    const auto opened_by = integer_at(row, first + 2);
    if ((client_count && !text(3)) || !failures || !moment || !opened_by) {
        co_return failed(step, "a throttle row of another shape");
    }
    const std::int64_t until =
        saturating_add(*moment, client_count ? client_failures_kept_ms : account_window_ms);
    if (until <= now_ms) co_return false;
    const std::string key = client_count ? throttled_client_key(account, *text(3)) : throttled_account_key(account);
    const std::string_view moment_field = client_count ? "l" : "w";
    CO_RETURN_IF_ERROR(co_await redis.run(step, RedisCommand::of("HSET", key, "f", number(*failures), moment_field,
                                                                 number(*moment), "o", number(*opened_by))));
    CO_RETURN_IF_ERROR(co_await redis.run(step, RedisCommand::of("PEXPIREAT", key, number(until))));
    co_return true;
}

}  // namespace

RedisSessionStore::RedisSessionStore(drivers::RedisClient client, UnixClock clock)
    : client_(std::move(client)), clock_(std::move(clock)) {}

SessionTask<void> RedisSessionStore::upsert_session(std::string_view session_id, const Realm& realm,
                                                    const AuthenticatedClientScheme& client,
                                                    std::string_view cookie_string) {
    const Commands redis(client_);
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
    CO_RETURN_IF_ERROR(
        co_await redis.run("Failed to set session in Redis", RedisCommand::of("SETEX", key, ttl, value)));
    CO_RETURN_IF_ERROR(
        co_await redis.run("Failed to add session to user set", RedisCommand::of("SADD", set_key, session_id)));
    // NX gives a new set its expiry, GT raises an existing one; neither lowers it.
    constexpr std::string_view ttl_step = "Failed to set TTL on user sessions set";
    CO_RETURN_IF_ERROR(co_await redis.run(ttl_step, RedisCommand::of("EXPIRE", set_key, set_ttl, "NX")));
    co_return co_await redis.run(ttl_step, RedisCommand::of("EXPIRE", set_key, set_ttl, "GT"));
}

// The common case takes one round trip: the script reads the session and moves its expiry. What
// the script leaves to the caller (an ended session, deadlines beyond its exact range) is decided
// here, with the same rules.
SessionTask<std::optional<SessionData>> RedisSessionStore::get_session(std::string_view session_id) {
    const Commands redis(client_);
    const std::int64_t now = clock_();
    const std::string key = session_key(session_id);
    CO_ASSIGN_OR_RETURN(const auto found, co_await read_and_slide(redis, key, now));
    if (!found.value) co_return std::nullopt;
    CO_ASSIGN_OR_RETURN(auto session, read_session(*found.value));
    if (found.slid) co_return session;
    const std::int64_t end = saturating_add(session.created_at, session.max_age_seconds);
    const std::int64_t ttl = end < now ? 0 : std::min(end - now, session.max_stale_age_seconds);
    if (ttl <= 0) {
        CO_RETURN_IF_ERROR(co_await drop_ended(redis, key, user_sessions_key(session), session_id,
                                               "Failed to remove session from user set"));
        co_return std::nullopt;
    }
    CO_RETURN_IF_ERROR(
        co_await redis.run("Failed to refresh TTL in Redis", RedisCommand::of("EXPIRE", key, ttl_text(ttl))));
    co_return session;
}

SessionTask<std::vector<ListedSession>> RedisSessionStore::get_sessions_for_clients(
    std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) {
    if (clients.empty()) co_return std::vector<ListedSession>{};
    const Commands redis(client_);
    const std::int64_t now = clock_();
    std::vector<ListedSession> sessions;
    for (const auto& client : clients) {
        const std::string scheme = scheme_text(client.auth_scheme);
        const std::string set_key = user_sessions_key(realm_id, client.username, scheme);
        CO_ASSIGN_OR_RETURN(const auto members, co_await redis.send("Failed to get user sessions from Redis",
                                                                    RedisCommand::of("SMEMBERS", set_key)));
        for (const auto& member : members.value().elements()) {
            const std::string session_id(member.text().value_or(""));
            const std::string key = session_key(session_id);
            CO_ASSIGN_OR_RETURN(const auto found, co_await get_with_expiry(redis, key));
            if (!found.value) {
                CO_RETURN_IF_ERROR(co_await redis.run("Failed to remove non-existent session from user set",
                                                      RedisCommand::of("SREM", set_key, session_id)));
                continue;
            }
            CO_ASSIGN_OR_RETURN(auto session, read_session(*found.value));
            // Set keys join their parts with ':', which names may hold too: a set can be shared by
            // two clients, and each lists only its own sessions. A member whose id now holds a
            // session of another set (the id was stored again) is no longer this set's.
            if (session.realm_id != realm_id || session.username != client.username || session.auth_scheme != scheme) {
                if (user_sessions_key(session) != set_key) {
                    CO_RETURN_IF_ERROR(co_await redis.run("Failed to remove replaced session from user set",
                                                          RedisCommand::of("SREM", set_key, session_id)));
                }
                continue;
            }
            ListedSession listed{std::move(session), 0};
            if (listed.absolute_end() < now) {
                CO_RETURN_IF_ERROR(co_await drop_ended(redis, key, set_key, session_id,
                                                       "Failed to remove expired session from user set"));
                continue;
            }
            // The key's expiry is its idle deadline; a key without one (none is written so) lasts
            // to its absolute end.
            listed.stale_at =
                found.seconds_left < 0 ? listed.absolute_end() : saturating_add(now, found.seconds_left);
            sessions.push_back(std::move(listed));
        }
    }
    co_return sessions;
}

SessionTask<void> RedisSessionStore::delete_sessions(std::span<const std::string> session_ids) {
    const Commands redis(client_);
    for (const auto& session_id : session_ids) {
        const std::string key = session_key(session_id);
        CO_ASSIGN_OR_RETURN(const auto value, co_await get_value(redis, key));
        std::optional<SessionData> stored;
        if (value) {
            CO_ASSIGN_OR_RETURN(stored, read_session(*value));
        }
        CO_RETURN_IF_ERROR(co_await forget(redis, stored ? &*stored : nullptr, key, session_id));
    }
    co_return Result<void>{};
}

SessionTask<std::uint64_t> RedisSessionStore::delete_expired_sessions() { co_return std::uint64_t{0}; }

SessionTask<void> RedisSessionStore::delete_sessions_for_realm(std::string_view realm_id,
                                                              std::optional<AuthScheme> scheme) {
    const std::string scheme_value = scheme ? scheme_text(*scheme) : std::string();
    const Commands redis(client_);
    CO_ASSIGN_OR_RETURN(const auto keys, co_await scan_keys(redis, fmt::format("{}*", session_prefix)));
    for (const auto& key : keys) {
        CO_ASSIGN_OR_RETURN(const auto value, co_await get_value(redis, key));
        if (!value) continue;
        auto stored = read_session(*value);
        if (!stored || stored->realm_id != realm_id || (scheme && stored->auth_scheme != scheme_value)) continue;
        const std::string session_id = key.substr(session_prefix.size());
        CO_RETURN_IF_ERROR(co_await forget(redis, &*stored, key, session_id));
    }
    co_return Result<void>{};
}

SessionTask<LoginCharge> RedisSessionStore::charge_login(const LoginAccount& account, const LoginGuess& guess,
                                                         std::int64_t now_ms) {
    constexpr std::string_view step = "Failed to charge a login attempt";
    const Commands redis(client_);
    const auto text = [](std::int64_t value) { return std::to_string(value); };
    CO_ASSIGN_OR_RETURN(
        const auto reply,
        co_await redis.send(step, RedisCommand::of("EVAL", charge_login_script, "3", throttled_client_key(account, guess.client),
                                                   throttled_account_key(account),
                                                   known_clients_key(account.realm_id, account.username, account.scheme),
                                                   text(now_ms), text(guess.charge_id), guess.client,
                                                   text(client_failures_kept_ms), text(client_failures_before_waiting),
                                                   text(client_first_wait_ms), text(client_wait_doublings),
                                                   text(client_longest_wait_ms), text(account_window_ms),
                                                   text(account_failure_cap))));
    auto charge = read_charge(reply.value());
    if (!charge) co_return failed(step, "the reply is not a charge");
    co_return *charge;
}

SessionTask<void> RedisSessionStore::take_back_login(const LoginAccount& account, std::string_view client,
                                                     const LoginCharge& charge) {
    if (!charge.charged) co_return Result<void>{};
    const Commands redis(client_);
    co_return co_await redis.run(
        "Failed to take back a login attempt",
        RedisCommand::of("EVAL", take_back_login_script, "2", throttled_client_key(account, client),
                         throttled_account_key(account), std::to_string(charge.client_opened_by),
                         std::to_string(charge.account_opened_by)));
}

SessionTask<void> RedisSessionStore::record_login_success(const LoginAccount& account, std::string_view client,
                                                          std::int64_t now_ms) {
    const Commands redis(client_);
    co_return co_await redis.run(
        "Failed to record a login",
        RedisCommand::of("EVAL", record_login_success_script, "2", throttled_client_key(account, client),
                         known_clients_key(account.realm_id, account.username, account.scheme), client,
                         std::to_string(saturating_add(now_ms, known_client_kept_ms)), std::to_string(now_ms),
                         std::to_string(known_client_kept_ms)));
}

SessionTask<void> RedisSessionStore::forget_known_clients(std::string_view realm_id, std::string_view username) {
    const Commands redis(client_);
    co_return co_await redis.run(
        "Failed to forget the known clients",
        RedisCommand::of("DEL", known_clients_key(realm_id, username, scheme_text(AuthScheme::UsernamePassword))));
}

SessionTask<void> RedisSessionStore::clear_login_throttle(std::string_view realm_id, std::string_view username) {
    constexpr std::string_view step = "Failed to clear the login throttle counts";
    const Commands redis(client_);
    const std::string account = glob_escaped(account_part(realm_id, username));
    for (const auto prefix : {"login_throttle_client:", "login_throttle_account:"}) {
        CO_ASSIGN_OR_RETURN(const auto keys, co_await scan_keys(redis, fmt::format("{}{}:*", prefix, account)));
        for (const auto& key : keys) CO_RETURN_IF_ERROR(co_await redis.run(step, RedisCommand::of("DEL", key)));
    }
    co_return Result<void>{};
}

SessionTask<void> RedisSessionStore::ping() {
    const Commands redis(client_);
    co_return co_await redis.run("Failed to ping Redis", RedisCommand::of("PING"));
}

SessionTask<base::RowPage> RedisSessionStore::export_rows(const base::StoredTable& table,
                                                          const std::optional<base::StoredRow>& after,
                                                          std::size_t limit) {
    constexpr std::string_view step = "Failed to read the keys to copy";
    const auto keys = copied_keys_of(table);
    if (!keys) co_return failed(step, fmt::format("no keys hold table {}", table.name));
    const std::string* cursor = after ? text_at(*after, 0) : nullptr;
    if (after && !cursor) co_return failed(step, "a page cannot start there");
    const Commands redis(client_);
    // Built before the command: GCC 12 miscompiles a conditional's temporary in a co_await's expression.
    const std::string from = cursor ? *cursor : std::string("0");
    const std::string count = std::to_string(std::max<std::size_t>(limit, 1));
    CO_ASSIGN_OR_RETURN(const auto scanned, co_await redis.send(step, RedisCommand::of("SCAN", from, "MATCH",
                                                                                       pattern_of(*keys), "COUNT", count)));
    const auto parts = scanned.value().elements();
    const auto next = parts.size() == 2 ? parts[0].text() : std::nullopt;
    if (!next) co_return failed(step, "the reply is not a cursor and a list of keys");
    base::RowPage page;
    if (*next != "0") page.next = base::StoredRow{std::string(*next)};
    std::vector<std::string> names;
    for (const auto& key : parts[1].elements()) {
        if (const auto name = key.text()) names.emplace_back(*name);
    }
    if (names.empty()) co_return page;
    const std::string key_count = std::to_string(names.size());
    std::vector<std::string_view> arguments{"EVAL", read_copied_keys_script, key_count};
    arguments.insert(arguments.end(), names.begin(), names.end());
    arguments.push_back(read_form_of(*keys));
    CO_ASSIGN_OR_RETURN(const auto held, co_await redis.send(step, RedisCommand(arguments)));
    const auto values = held.value().elements();
    const std::int64_t now_ms = unix_now_ms();
    for (std::size_t i = 0; i < values.size() && i < names.size(); ++i) {
        CO_ASSIGN_OR_RETURN(auto rows, rows_of_key(*keys, names[i], values[i], now_ms));
        for (auto& row : rows) page.rows.push_back(std::move(row));
    }
    co_return page;
}

SessionTask<std::uint64_t> RedisSessionStore::import_rows(const base::StoredTable& table,
                                                          std::span<const base::StoredRow> rows) {
    const auto keys = copied_keys_of(table);
    if (!keys) co_return failed("Failed to write a copied row", fmt::format("no keys hold table {}", table.name));
    const Commands redis(client_);
    const std::int64_t now_ms = unix_now_ms();
    std::uint64_t written = 0;
    for (const auto& row : rows) {
        CO_ASSIGN_OR_RETURN(const bool kept, co_await write_row(redis, *keys, row, now_ms));
        written += kept ? 1 : 0;
    }
    co_return written;
}

}  // namespace sentrel::session
