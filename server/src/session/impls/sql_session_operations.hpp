/*
 * Carries out the session and login-throttle operations of SqlSessionStore for a Dialect that
 * supplies the connection type, the SQL text and compile-time switches. Operations fix their bound
 * values, hand a function over a Connection to the pool or to the batches, and turn an SqlError
 * into an AuthError for the step that failed. The switches pick the path of get_session: one
 * statement run alone, a lookup followed by a queued write, or a place in a batch of reads.
 * Changes outside a read go through write() or delete_now(), save for imports and the schema.
 */
#pragma once
// The operations of SqlSessionStore, with their steps, bound values, column reads and error
// texts; included once per dialect by the file that compiles the store for it.

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sentrel_client/error/expected_macros.hpp"
#include "session/impls/session_rows.hpp"
#include "session/impls/sql_session_store.hpp"
#include "sql/access.hpp"
#include "sql/loop_batches.hpp"
#include "sql/placeholder_list.hpp"
#include "sql/schema_version.hpp"
#include "sql/stored_rows.hpp"

namespace sentrel::session {
namespace sql_session {

template <class T>
using Result = std::expected<T, AuthError>;

// Runs a statement whose rows, if it has any, do not matter; a driver error leaves as an AuthError
// made by failing(step). The arguments are bound in the order given, so they must follow the
// placeholders of `sql`.
template <class C, class... Args>
Result<void> execute_step(C& db, std::string_view step, std::string_view sql, const Args&... args) {
    RETURN_IF_ERROR(Sql::execute(db, sql, args...), failing(step));
    return {};
}

// The looked-up row of `sql` with `args` bound in order, or none; every row is read, so that a
// compound statement runs to its end.
template <class C, class... Args>
Sql::Result<std::optional<LookedUp>> look_up(C& db, std::string_view session_id, std::int64_t now,
                                             std::string_view sql, const Args&... args) {
    // The id is handed over beside the row because select_session does not return that column;
    // `now` is what the row's deadlines are judged against.
    const auto from_row = [&](const auto& row) { return read_looked_up(row, session_id, now); };
    ASSIGN_OR_RETURN(auto rows, Sql::fetch_all(db, sql, from_row, args...));
    // An unknown id is no error: it yields an empty optional. Only the first row is used.
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// A session as a read in one statement left it: that statement judged and wrote, and its row is
// judged again here by the same rule, to tell a live session from one that it deleted.
inline Result<std::optional<SessionData>> still_live(Sql::Result<std::optional<LookedUp>> found) {
    // Three cases become two here: a driver error stays an error, while an unknown id and an ended
    // session both give an empty optional, so callers cannot tell those two apart.
    RETURN_IF_ERROR(found, failing("Failed to fetch session"));
    if (!*found || (*found)->ended) return std::nullopt;
    return std::move((*found)->session);
}

// What a read in separate steps writes after its lookup: the delete of an ended session, or the
// move of a live one's idle deadline. A deadline that would not move is not written: reads within
// one second, or of a session whose idle deadline is its absolute end.
struct Slide {
    // Names the write for the error text. It views a string literal in slide_of, so a Slide may be
    // kept across a co_await.
    std::string_view step;
    bool remove = false;
    // Used only when `remove` is false; a delete leaves it at 0.
    std::int64_t next_stale_at = 0;
};

// Decides from the row as it was read what has to be written, if anything. With an idle limit of
// 600 seconds, a read at 1060 of a row holding 1600 asks for 1660, provided the session's absolute
// end is not earlier; with an absolute end of 1600 the deadline stays and nothing is written.
inline std::optional<Slide> slide_of(const LookedUp& found, std::int64_t now) {
    // The end is tested first, because moving the deadline of an ended session would bring it back
    // to life.
    if (found.ended) return Slide{"Failed to delete expired session", true};
    const std::int64_t next_stale_at = next_idle_deadline(found.session, now);
    if (next_stale_at == found.stale_at) return std::nullopt;
    return Slide{"Failed to update session stale_at", false, next_stale_at};
}

template <class Dialect, class C>
Result<void> write_slide(C& db, const Slide& slide, std::string_view session_id) {
    if (slide.remove) return execute_step(db, slide.step, Dialect::delete_session, session_id);
    // The deadline is bound before the id, in the order of SET and WHERE. The update touches
    // existing rows only, so a session deleted since the lookup is not created anew.
    return execute_step(db, slide.step, Dialect::update_stale_at, slide.next_stale_at, session_id);
}

// A session read in separate steps on one connection.
template <class Dialect, class C>
Result<std::optional<SessionData>> read_in_steps(C& db, std::string_view session_id, std::int64_t now) {
    // The id goes in twice: first to label the row that is read, then as the statement's bound
    // value.
    ASSIGN_OR_RETURN(auto found, look_up(db, session_id, now, Dialect::select_session, session_id),
                     failing("Failed to fetch session"));
    if (!found) return std::nullopt;
    if (const auto slide = slide_of(*found, now)) {
        // A failed write fails the whole read, so a session is not handed out when its new
        // deadline could not be stored.
        RETURN_IF_ERROR(write_slide<Dialect>(db, *slide, session_id));
    }
    // The row was read before the write and still holds the ended session, so it must be turned
    // into none here, after its delete.
    if (found->ended) return std::nullopt;
    return std::move(found->session);
}

// Sessions read together on one connection, at the batch's `now`: in one statement where the
// dialect takes it there, else each in its steps. One outcome per id, in their order.
template <class Dialect, class C>
std::vector<Result<std::optional<SessionData>>> read_all(C& db, std::span<const std::string> ids, std::int64_t now,
                                                         typename Dialect::Options options) {
    std::vector<Result<std::optional<SessionData>>> outcomes;
    outcomes.reserve(ids.size());
    // In this branch an error stays in the slot of its own id, and the ids after it are still
    // read.
    if (!Dialect::reads_at_once(db, options)) {
        for (const auto& id : ids) outcomes.push_back(read_in_steps<Dialect>(db, id, now));
        return outcomes;
    }
    // Each row names its own id, since the order and number of the rows need not match `ids`: an
    // unknown id has no row.
    const auto from_row = [&](const auto& row) -> Sql::Result<LookedUp> {
        std::string id;
        RETURN_IF_ERROR(row.read(sql::Into{Dialect::read_all_id_column, id}));
        return read_looked_up(row, id, now);
    };
    // The statement's text depends on the length of the list, so rounding up keeps the number of
    // different texts small: batches of 5, 6, 7 and 8 ids share the text for 8. The outcomes below
    // still follow `ids`, not the padded list.
    const auto padded = sql::padded_to_power_of_two(ids);
    const sql::TextList listed{padded};
    // The values follow the statement's order: the time once, then the same list three times.
    auto rows = Sql::fetch_all(db, Dialect::read_and_slide_all(padded.size()), from_row, now, listed, listed, listed);
    // The recursion goes one level deep: each call holds a single id, for which this condition is
    // false, and a second failure then lands in that id's outcome below.
    if (!rows && ids.size() > 1) {
        // A batch that failed as a whole (chosen as the victim of a deadlock with another writer
        // of its rows, say) fails no read that succeeds alone.
        for (const auto& id : ids) outcomes.push_back(std::move(read_all<Dialect>(db, {&id, 1}, now, options).front()));
        return outcomes;
    }
    for (const auto& id : ids) {
        if (!rows) {
            outcomes.push_back(std::unexpected(step_error("Failed to fetch session", rows.error())));
            continue;
        }
        // That statement judged and wrote; its row is judged again here by the same rule, to tell
        // a live session from one that it deleted.
        const auto found = std::ranges::find(*rows, id, [](const LookedUp& row) { return row.session.session_id; });
        // The session is copied and not moved out of the row, because `ids` may hold the same id
        // twice and both entries then find the same row.
        outcomes.push_back(found == rows->end() || found->ended ? std::nullopt : std::optional(found->session));
    }
    return outcomes;
}

// The run of a batch of reads (LoopBatches): one pooled connection for all of them.
template <class Dialect>
auto read_batches(typename Dialect::Pool pool, UnixClock clock, typename Dialect::Options options) {
    using Outcome = Result<std::optional<SessionData>>;
    const auto failed = [](drivers::SqlError error) { return step_error("Failed to fetch session", error); };
    // Captures by value, since LoopBatches keeps this function after read_batches has returned and
    // references to its parameters would dangle.
    auto run = [pool, clock = std::move(clock), options, failed](std::span<const std::string> ids,
                                                                drivers::PoolClock::time_point deadline)
        -> boost::asio::awaitable<std::vector<Outcome>> {
        auto lease = co_await pool.acquire_until(deadline);
        // Without a connection there must still be one outcome per id, so each waiting read gets
        // the same error.
        if (!lease) co_return std::vector<Outcome>(ids.size(), Outcome(std::unexpect, failed(lease.error())));
        // The time is taken once the connection is there, so the wait counts toward expiry: a
        // session with an idle deadline of 1600 that was asked for at 1599 and is served at 1601
        // has ended.
        const std::int64_t now = clock();
        co_return co_await std::move(*lease).run(
            [&](typename Dialect::Connection& db) { return read_all<Dialect>(db, ids, now, options); });
    };
    return sql::LoopBatches<std::string, std::optional<SessionData>, AuthError>(std::move(run), failed,
                                                                                Dialect::reads_batched_up_to);
}

// Both charges of a login attempt on one connection, within a transaction; the client's first,
// and nothing more when it must wait.
template <class Dialect, class C>
Sql::Result<LoginCharge> charge_on(C& db, const login_throttle_sql::ChargeValues& v) {
    // The dialect hands over the arguments as a tuple, which lets it choose their order and number
    // to suit its own upsert; std::apply spreads them over the placeholders.
    const auto charge_client = [&](const auto&... args) { return Sql::execute(db, Dialect::charge_client, args...); };
    RETURN_IF_ERROR(std::apply(charge_client, Dialect::charge_client_arguments(v)));
    LoginCharge charge;
    std::int64_t charged_by = 0;
    const auto client_row = [&](const auto& row) -> Sql::Result<bool> {
        RETURN_IF_ERROR(row.read(sql::Into{0, charge.client_failures}, sql::Into{1, charge.client_last_ms},
                                 sql::Into{2, charge.client_opened_by}, sql::Into{3, charged_by}));
        return true;
    };
    RETURN_IF_ERROR(
        Sql::fetch_optional(db, Dialect::select_throttled_client, client_row, v.realm_id, v.username, v.scheme, v.client));
    // The row read back after the upsert tells how it went: if it holds this attempt's charge_id,
    // say 42, the charge was taken; if it still holds an earlier 17, the client has to wait.
    charge.charged = charged_by == v.charge_id;
    // A client that must wait does not reach the account's count, so its repeated tries cannot
    // push the account over its cap.
    if (!charge.charged) return charge;

    const auto charge_account = [&](const auto&... args) { return Sql::execute(db, Dialect::charge_account, args...); };
    RETURN_IF_ERROR(std::apply(charge_account, Dialect::charge_account_arguments(v)));
    const auto account_row = [&](const auto& row) -> Sql::Result<bool> {
        RETURN_IF_ERROR(row.read(sql::Into{0, charge.account_failures}, sql::Into{1, charge.account_window_start_ms},
                                 sql::Into{2, charge.account_opened_by}));
        return true;
    };
    RETURN_IF_ERROR(Sql::fetch_optional(db, Dialect::select_throttled_account, account_row, v.realm_id, v.username,
                                        v.scheme));
    // Whether the client is known matters only for an account over its cap, so the extra query is
    // spared otherwise. In that case known_client keeps its initial value and says nothing about
    // the client.
    if (account_over_cap(charge)) {
        // That a row exists is the whole answer, so no column is read.
        const auto known_row = [](const auto&) -> Sql::Result<bool> { return true; };
        ASSIGN_OR_RETURN(const auto known, Sql::fetch_optional(db, Dialect::select_known_client, known_row, v.realm_id,
                                                               v.username, v.scheme, v.client, v.now_ms));
        charge.known_client = known.has_value();
    }
    return charge;
}

}  // namespace sql_session

// Sets up reads_ and writes_ only for dialects whose switches ask for them. get_session, write()
// and delete_now() use them under the same switches, so the conditions must stay in step or an
// empty member would be used.
template <class Dialect>
SqlSessionStore<Dialect>::SqlSessionStore(typename Dialect::Pool pool, UnixClock clock, Options options)
    : pool_(pool), clock_(std::move(clock)), options_(options) {
    // Takes clock_ and not the parameter, which was moved from in the initialiser list.
    if constexpr (Dialect::reads_batched_up_to > 0) reads_.emplace(sql_session::read_batches<Dialect>(pool, clock_, options));
    // The pool is moved last, after pool_ and the read batches have taken their copies.
    if constexpr (Dialect::writes_batched) writes_ = std::make_shared<SqliteBatchedWrites>(std::move(pool));
}

// Runs `work` through the shared batches of writes or on a connection from the pool, as the
// dialect has it. The functions passed in capture their callers' locals by reference, so the task
// must be awaited while those are still alive.
template <class Dialect>
template <class F>
SessionTask<void> SqlSessionStore<Dialect>::write(std::string_view step, F work) const {
    if constexpr (Dialect::writes_batched) {
        co_return co_await writes_->run(step, work);
    } else {
        // failing(step) words the failure to get or use the connection; `work` returns its own
        // errors already worded.
        co_return co_await Sql::with_connection(pool_, std::move(work), failing(step));
    }
}

// Runs a delete outside the batches of writes, on a connection taken for it. Where writes are
// batched, writes_->alone wraps the work, so that it still goes through the object that runs the
// batches and does not bypass it.
template <class Dialect>
template <class T, class F>
SessionTask<T> SqlSessionStore<Dialect>::delete_now(std::string_view step, bool durable, F work) const {
    co_return co_await Sql::with_connection(
        pool_,
        [&](Connection& db) -> sql_session::Result<T> {
            if constexpr (Dialect::writes_batched) {
                return writes_->alone([&]() -> sql_session::Result<T> {
                    // `durable` counts only with batched writes and a void result; a delete that
                    // returns a count ignores it. Deletes by id and by realm pass true. The expiry
                    // sweep passes false and can afford to: a swept row that came back would be
                    // judged ended again at its next read.
                    if constexpr (std::is_void_v<T>) {
                        if (durable) return Dialect::durably(db, step, work);
                    }
                    return work(db);
                });
            } else {
                return work(db);
            }
        },
        failing(step));
}

// Stores the idle limit as a point in time and the absolute limit as an age. With now = 1000, an
// idle limit of 600 and a maximum age of 3600, the row gets stale_at 1600, both limits and
// created_at 1000. saturating_add keeps a huge idle limit from wrapping round into a deadline in
// the past. What happens when the id is already stored is up to Dialect::insert_session.
template <class Dialect>
SessionTask<void> SqlSessionStore<Dialect>::upsert_session(std::string_view session_id, const Realm& realm,
                                                           const AuthenticatedClientScheme& client,
                                                           std::string_view cookie_string) {
    constexpr std::string_view step = "Failed to insert session";
    const std::int64_t now = clock_();
    // Kept in the coroutine frame because the write binds a view of it and may run after a
    // suspension.
    const std::string scheme = scheme_text(client.auth_scheme);
    co_return co_await write(step, [&](Connection& db) {
        return sql_session::execute_step(db, step, Dialect::insert_session, session_id, std::string_view(realm.id),
                                         std::string_view(client.username), std::string_view(scheme), cookie_string,
                                         saturating_add(now, realm.session_max_stale_age_seconds),
                                         realm.session_max_stale_age_seconds, realm.session_max_age_seconds, now);
    });
}

template <class Dialect>
SessionTask<std::optional<SessionData>> SqlSessionStore<Dialect>::get_session(std::string_view session_id) {
    // No stored id holds a NUL byte, and some drivers would cut the id there and look up another.
    if (session_id.find('\0') != std::string_view::npos) co_return std::nullopt;
    constexpr std::string_view step = "Failed to fetch session";
    const std::int64_t now = clock_();
    if constexpr (Dialect::reads_alone) {
        const auto from_row = [&](const auto& row) { return read_looked_up(row, session_id, now); };
        // A tuple again, since the dialect decides how often and in which order the id and the
        // time are bound.
        const auto parameters = Dialect::read_parameters(session_id, now);
        co_return sql_session::still_live(co_await std::apply(
            [&](const auto&... args) {
                return Sql::fetch_optional_alone(pool_, Dialect::read_and_slide, from_row, args...);
            },
            parameters));
    } else if constexpr (Dialect::writes_batched) {
        // The lookup on the caller's thread where it need not wait; its write queued for the batch.
        CO_ASSIGN_OR_RETURN(auto found,
                            co_await Sql::with_connection<drivers::Access::read_only>(
                                pool_,
                                [&](Connection& db) {
                                    return sql_session::look_up(db, session_id, now, Dialect::select_session,
                                                                session_id);
                                }),
                            failing(step));
        if (!found) co_return std::nullopt;
        // `slide` and `session_id` are captured by reference; that holds because this frame waits
        // for the queued write before it goes on. A failed write fails the read, as in
        // read_in_steps.
        if (const auto slide = sql_session::slide_of(*found, now)) {
            CO_RETURN_IF_ERROR(co_await write(slide->step, [&](Connection& db) {
                return sql_session::write_slide<Dialect>(db, *slide, session_id);
            }));
        }
        if (found->ended) co_return std::nullopt;
        co_return std::move(found->session);
    } else {
        // A dialect that chooses none of the three paths must not compile: reads_ is empty unless
        // this number is above zero.
        static_assert(Dialect::reads_batched_up_to > 0);
        // The batch reads the clock itself and takes its own copy of the id. The deadline is fixed
        // here, before the read joins a batch.
        co_return co_await reads_->read(std::string(session_id), pool_.operation_deadline());
    }
}

template <class Dialect>
SessionTask<std::vector<ListedSession>> SqlSessionStore<Dialect>::get_sessions_for_clients(
    std::string_view realm_id, std::span<const AuthenticatedClientScheme> clients) {
    // The statement needs at least one client, since its last condition would otherwise be an
    // empty pair of brackets.
    if (clients.empty()) co_return std::vector<ListedSession>{};
    constexpr std::string_view step = "Failed to fetch sessions";
    const std::int64_t now = clock_();
    // Owns the texts whose views are bound below. It is filled completely before a view is taken,
    // and it lives in the frame until the query is done.
    std::vector<std::string> schemes;
    schemes.reserve(clients.size());
    for (const auto& client : clients) schemes.push_back(scheme_text(client.auth_scheme));
    const std::string sql = Dialect::select_sessions_for_clients(clients.size());
    co_return co_await Sql::with_connection(
        pool_,
        [&](Connection& db) -> sql_session::Result<std::vector<ListedSession>> {
            // Works in SqlError throughout, so that preparing, binding and fetching are worded
            // once, by the macro that calls it, and not at each step.
            const auto listed = [&]() -> Sql::Result<std::vector<ListedSession>> {
                // The first three values are bound here and the loop goes on from there, so two
                // clients make 3 + 2 * 2 = 7. The order has to match the text of the statement:
                // realm, time for the idle deadline, time for the age, then the pairs.
                ASSIGN_OR_RETURN(auto statement, Sql::prepare(db, sql, realm_id, now, now));
                for (std::size_t i = 0; i < clients.size(); ++i) {
                    RETURN_IF_ERROR(Sql::bind_all(statement, std::string_view(clients[i].username),
                                                  std::string_view(schemes[i])));
                }
                const auto from_row = [](const auto& row) { return read_listed_session(row); };
                return Sql::all_rows(statement, from_row);
            };
            ASSIGN_OR_RETURN(auto sessions, listed(), failing(step));
            return sessions;
        },
        failing(step));
}

template <class Dialect>
SessionTask<void> SqlSessionStore<Dialect>::delete_sessions(std::span<const std::string> requested_ids) {
    // No stored id holds a NUL byte, and some drivers cannot carry one: such ids are not stored
    // and are ignored like any other.
    std::vector<std::string> session_ids;
    std::ranges::copy_if(requested_ids, std::back_inserter(session_ids),
                         [](const std::string& id) { return id.find('\0') == std::string::npos; });
    // The list may also be empty only after the filter. Nothing to delete is a success and needs
    // no connection.
    if (session_ids.empty()) co_return sql_session::Result<void>{};
    constexpr std::string_view step = "Failed to delete sessions";
    const std::string sql = Dialect::delete_sessions(session_ids.size());
    co_return co_await delete_now<void>(step, true, [&](Connection& db) {
        return sql_session::execute_step(db, step, sql, sql::TextList{session_ids});
    });
}

// Sweeps ended sessions, then the login-throttle rows that no longer count. The number returned
// covers the sessions alone. The steps run in turn and the first failure ends the sweep, so when a
// throttle step fails the caller gets its error and not the count.
template <class Dialect>
SessionTask<std::uint64_t> SqlSessionStore<Dialect>::delete_expired_sessions() {
    constexpr std::string_view step = "Failed to delete expired sessions";
    constexpr std::string_view throttle_step = "Failed to delete lapsed login throttle counts";
    const std::int64_t now = clock_();
    // Sessions are timed in seconds and the throttle in milliseconds: now = 5 becomes 5000, and a
    // time near the 64-bit limit stops at the limit instead of overflowing.
    const std::int64_t now_ms = saturating_multiply(now, 1000);
    co_return co_await delete_now<std::uint64_t>(step, false, [&](Connection& db) -> sql_session::Result<std::uint64_t> {
        // The time is bound once for the idle deadline and once for the age. A session created at
        // 100 with a maximum age of 50 goes at now = 150, because 50 <= 150 - 100; the listing
        // asks for 50 > 50 at that moment and leaves it out, so the two conditions stay exact
        // opposites.
        ASSIGN_OR_RETURN(const std::int64_t deleted, Sql::execute_counting(db, Dialect::delete_expired_sessions, now, now),
                         failing(step));
        // Adding the negated span gives the cut-off without risk of overflow: at now_ms = 5000 a
        // span of 2000 would give 3000.
        RETURN_IF_ERROR(sql_session::execute_step(db, throttle_step, Dialect::delete_lapsed_clients,
                                                  saturating_add(now_ms, -client_failures_kept_ms)));
        RETURN_IF_ERROR(sql_session::execute_step(db, throttle_step, Dialect::delete_closed_accounts,
                                                  saturating_add(now_ms, -account_window_ms)));
        RETURN_IF_ERROR(sql_session::execute_step(db, throttle_step, Dialect::delete_forgotten_clients, now_ms));
        // A negative count would become a huge unsigned number, -1 turning into 2^64 - 1, so it is
        // reported as 0.
        return static_cast<std::uint64_t>(std::max<std::int64_t>(deleted, 0));
    });
}

template <class Dialect>
SessionTask<void> SqlSessionStore<Dialect>::delete_sessions_for_realm(std::string_view realm_id,
                                                                    std::optional<AuthScheme> scheme) {
    constexpr std::string_view step = "Failed to delete sessions for realm";
    // Lives outside the function below so that the bound view stays valid. Without a scheme this
    // text is not bound at all; the statement for the whole realm is run instead.
    const std::string scheme_value = scheme ? scheme_text(*scheme) : std::string();
    co_return co_await delete_now<void>(step, true, [&](Connection& db) {
        if (scheme) {
            return sql_session::execute_step(db, step, Dialect::delete_scheme_sessions_for_realm, realm_id,
                                             std::string_view(scheme_value));
        }
        return sql_session::execute_step(db, step, Dialect::delete_sessions_for_realm, realm_id);
    });
}

template <class Dialect>
SessionTask<void> SqlSessionStore<Dialect>::ping() {
    // The row is not looked at, because an answer of whatever kind shows that the store responds;
    // only an error makes the ping fail.
    const auto answered = [](const auto&) -> Sql::Result<bool> { return true; };
    CO_RETURN_IF_ERROR(co_await Sql::fetch_optional_alone(pool_, "SELECT 1", answered),
                       failing("Failed to ping the session store"));
    co_return sql_session::Result<void>{};
}

template <class Dialect>
SessionTask<base::RowPage> SqlSessionStore<Dialect>::export_rows(const base::StoredTable& table,
                                                                 const std::optional<base::StoredRow>& after,
                                                                 std::size_t limit) {
    // Built at run time from the table's name, so it has to stay in the frame: both the step
    // inside and the connection's own failure are worded from it.
    const std::string step = fmt::format("Failed to read the rows of {}", table.name);
    co_return co_await Sql::with_connection<drivers::Access::read_only>(
        pool_,
        [&](Connection& db) -> sql_session::Result<base::RowPage> {
            ASSIGN_OR_RETURN(auto page, (sql::stored_rows::read_page<Sql>(db, table, after, limit)),
                             failing(step));
            return page;
        },
        failing(step));
}

// Outside the batches of writes: no instance serves while a copy writes.
template <class Dialect>
SessionTask<std::uint64_t> SqlSessionStore<Dialect>::import_rows(const base::StoredTable& table,
                                                                 std::span<const base::StoredRow> rows) {
    const std::string step = fmt::format("Failed to write the rows of {}", table.name);
    co_return co_await Sql::with_connection(
        pool_,
        [&](Connection& db) -> sql_session::Result<std::uint64_t> {
            // The extra parentheses keep the macro from splitting its argument at the comma in
            // <Dialect, Sql>.
            ASSIGN_OR_RETURN(const auto written, (sql::stored_rows::write_page<Dialect, Sql>(db, table, rows)),
                             failing(step));
            return written;
        },
        failing(step));
}

// Returns the counts as they stand after this attempt. A client that must wait is a normal result
// with `charged` false and not an error, and its transaction is committed like the others.
template <class Dialect>
SessionTask<LoginCharge> SqlSessionStore<Dialect>::charge_login(const LoginAccount& account, const LoginGuess& guess,
                                                                std::int64_t now_ms) {
    constexpr std::string_view step = "Failed to charge a login attempt";
    // The last two values are the cut-offs that the sweep in delete_expired_sessions also uses, so
    // both must change together: a charge may meet a lapsed row that the sweep has not yet
    // removed.
    const login_throttle_sql::ChargeValues values{account.realm_id,
                                                  account.username,
                                                  account.scheme,
                                                  guess.client,
                                                  now_ms,
                                                  guess.charge_id,
                                                  saturating_add(now_ms, -client_failures_kept_ms),
                                                  saturating_add(now_ms, -account_window_ms)};
    // Filled from inside the write and returned only once that has succeeded; an error leaves
    // before it is read.
    LoginCharge charge;
    CO_RETURN_IF_ERROR(co_await write(step, [&](Connection& db) -> sql_session::Result<void> {
        if constexpr (Dialect::writes_batched) {
            // No transaction is begun in this branch: the batch that runs the work takes its
            // place.
            ASSIGN_OR_RETURN(charge, sql_session::charge_on<Dialect>(db, values), failing(step));
        } else {
            // The upserts' row locks, held to the commit, make each upsert and its read one step.
            ASSIGN_OR_RETURN(auto transaction, Sql::Transaction<Connection>::begin(db, Dialect::begin_transaction),
                             failing(step));
            ASSIGN_OR_RETURN(charge, sql_session::charge_on<Dialect>(db, values), failing(step));
            // Committed before the charge is reported, so the caller acts on a stored count.
            RETURN_IF_ERROR(transaction.commit(), failing(step));
        }
        return {};
    }));
    co_return charge;
}

template <class Dialect>
SessionTask<void> SqlSessionStore<Dialect>::take_back_login(const LoginAccount& account, std::string_view client,
                                                            const LoginCharge& charge) {
    constexpr std::string_view step = "Failed to take back a login attempt";
    // charge_on stopped before the account's count for such an attempt, so there is nothing to
    // undo, and going on could take away a failure that another attempt added.
    if (!charge.charged) co_return sql_session::Result<void>{};
    co_return co_await write(step, [&](Connection& db) -> sql_session::Result<void> {
        // The opened_by values are those that charge_on read back, so `charge` must be the one
        // that charge_login returned for this same account and client. The client comes before the
        // account, as it does when charging.
        RETURN_IF_ERROR(sql_session::execute_step(db, step, Dialect::take_back_client, account.realm_id,
                                                  account.username, account.scheme, client, charge.client_opened_by));
        return sql_session::execute_step(db, step, Dialect::take_back_account, account.realm_id, account.username,
                                         account.scheme, charge.account_opened_by);
    });
}

// Clears the failures of this client and then remembers it as known until now_ms plus
// known_client_kept_ms. The account's own count is not touched here. The end is stored as a point
// in time, which is why the sweep compares it with the plain time and no cut-off.
template <class Dialect>
SessionTask<void> SqlSessionStore<Dialect>::record_login_success(const LoginAccount& account, std::string_view client,
                                                                 std::int64_t now_ms) {
    constexpr std::string_view step = "Failed to record a login";
    co_return co_await write(step, [&](Connection& db) -> sql_session::Result<void> {
        RETURN_IF_ERROR(sql_session::execute_step(db, step, Dialect::clear_throttled_client, account.realm_id,
                                                  account.username, account.scheme, client));
        return sql_session::execute_step(db, step, Dialect::record_known_client, account.realm_id, account.username,
                                         account.scheme, client, saturating_add(now_ms, known_client_kept_ms));
    });
}

// Binds the password scheme alone, so clients known under another scheme of the same user are not
// asked for.
template <class Dialect>
SessionTask<void> SqlSessionStore<Dialect>::forget_known_clients(std::string_view realm_id, std::string_view username) {
    constexpr std::string_view step = "Failed to forget the known clients";
    const std::string scheme = scheme_text(AuthScheme::UsernamePassword);
    co_return co_await write(step, [&](Connection& db) {
        return sql_session::execute_step(db, step, Dialect::forget_known_clients, realm_id, username,
                                         std::string_view(scheme));
    });
}

// Clears the counts of the user's clients and then that of the account. No scheme is bound, unlike
// in forget_known_clients, and the known clients are left as they are.
template <class Dialect>
SessionTask<void> SqlSessionStore<Dialect>::clear_login_throttle(std::string_view realm_id, std::string_view username) {
    constexpr std::string_view step = "Failed to clear the login throttle counts";
    co_return co_await write(step, [&](Connection& db) -> sql_session::Result<void> {
        RETURN_IF_ERROR(sql_session::execute_step(db, step, Dialect::clear_clients_of_user, realm_id, username));
        return sql_session::execute_step(db, step, Dialect::clear_account_of_user, realm_id, username);
    });
}

// Brings the session tables up to the dialect's schema_steps on one connection. Both the schema
// work and a failure to get the connection are worded by schema_failed.
template <class Dialect>
SessionTask<void> open_session_schema(const typename Dialect::Pool& pool, drivers::OlderSchema older) {
    using Connection = typename Dialect::Connection;
    // A refused version is the operator's to mend; a failed step names the table.
    const auto schema_failed = [](const drivers::SqlError& error) {
        // The two kinds must stay apart: a refused version keeps its own message as an Init error,
        // while other failures become Generic with the table named in front.
        if (error.code == sql::schema_version_refused) return AuthError::Init(error.message);
        return AuthError::Generic("Failed to create session table: " + error.message);
    };
    const auto finish = [](Connection& db) -> std::expected<void, drivers::SqlError> {
        // finish_schema is optional. The requires test leaves the call out for a dialect that does
        // not define it, and the step then succeeds without doing anything.
        if constexpr (requires { Dialect::finish_schema(db); }) return Dialect::finish_schema(db);
        return {};
    };
    co_return co_await Sql::with_connection(
        pool,
        [&](Connection& db) -> sql_session::Result<void> {
            RETURN_IF_ERROR(sql::bring_schema_up<Dialect>(db, "session", Dialect::schema_steps, older, finish),
                            schema_failed);
            return {};
        },
        schema_failed);
}

}  // namespace sentrel::session
