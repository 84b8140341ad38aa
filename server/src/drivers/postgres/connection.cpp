#include "drivers/postgres/connection.hpp"
#include "sentrel_client/error/expected_macros.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "config/connection_secrets.hpp"
#include "drivers/postgres/placeholders.hpp"
#include "drivers/postgres/type_oids.hpp"
#include "runtime/fiber_work.hpp"
#include "runtime/operation_deadline.hpp"

namespace sentrel::drivers {
namespace {

using detail::binary_format;

std::string trimmed(const char* text) {
    std::string_view view = text ? text : "";
    while (!view.empty() && (view.back() == '\n' || view.back() == ' ')) view.remove_suffix(1);
    return std::string(view);
}

void ignore_notice(void*, const char*) {}

// The values of a statement's parameters as libpq takes them.
struct BoundValues {
    explicit BoundValues(std::span<const std::optional<std::string>> params) {
        values.reserve(params.size());
        lengths.reserve(params.size());
        for (const auto& value : params) {
            values.push_back(value ? value->c_str() : nullptr);
            lengths.push_back(value ? static_cast<int>(value->size()) : 0);
        }
    }

    std::vector<const char*> values;
    std::vector<int> lengths;
};

}  // namespace

std::expected<std::unique_ptr<PostgresConnection>, SqlError> PostgresConnection::open(const std::string& url,
                                                                                      std::chrono::seconds timeout) {
    // libpq's own connect_timeout counts whole seconds, and at least two: the handshake is polled
    // here instead, until the time-out or the operation's deadline, to the millisecond.
    const auto end = runtime::end_within_operation_deadline(timeout);
    // `dbname` holding a URL or key=value text is expanded.
    const char* keys[] = {"dbname", nullptr};
    const char* values[] = {url.c_str(), nullptr};
    pg_conn* raw = PQconnectStartParams(keys, values, 1);
    if (raw == nullptr) return std::unexpected(SqlError{0, "out of memory while connecting to PostgreSQL"});
    std::unique_ptr<PostgresConnection> connection(new PostgresConnection(raw));
    // libpq quotes parts of a setting it cannot read, its password included.
    const auto failed = [&] {
        return std::unexpected(SqlError{0, config::mask_connection_secrets_in(trimmed(PQerrorMessage(raw)), url)});
    };
    if (PQstatus(raw) == CONNECTION_BAD) return failed();
    for (PostgresPollingStatusType polled = PGRES_POLLING_WRITING; polled != PGRES_POLLING_OK;
         polled = PQconnectPoll(raw)) {
        if (polled == PGRES_POLLING_FAILED) return failed();
        pollfd socket{.fd = PQsocket(raw), .events = static_cast<short>(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT),
                      .revents = 0};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) {
                return std::unexpected(SqlError{0, "connecting to the PostgreSQL server failed: timeout expired"});
            }
            const int ready = ::poll(&socket, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return failed();
        }
    }
    // Notices such as "relation already exists, skipping" would go to standard error otherwise.
    PQsetNoticeProcessor(raw, ignore_notice, nullptr);
    // Commands are sent without blocking and their results awaited with wait_for_socket.
    if (PQsetnonblocking(raw, 1) != 0) {
        return std::unexpected(SqlError{0, trimmed(PQerrorMessage(raw))});
    }
    return connection;
}

PostgresConnection::~PostgresConnection() { PQfinish(connection_); }

std::expected<PgResult, SqlError> PostgresConnection::execute(std::string_view sql, const PgParams& params) {
    if (params.size() == 0) return execute_unprepared(sql, params);
    if (const std::string* name = statements_.find(sql, params.types_)) {
        auto result = execute_prepared(*name, params);
        if (result || !is_cached_plan_changed(result.error())) return result;
        // A schema change altered the statement's result columns: prepare it anew, once. Inside a
        // transaction that error has failed it, so the error stands and the next run prepares;
        // the stale statement then stays on the server until the connection closes.
        const std::string stale = *name;
        statements_.erase(sql, params.types_);
        if (PQtransactionStatus(connection_) != PQTRANS_IDLE) return result;
        RETURN_IF_ERROR(execute_unprepared("DEALLOCATE " + stale, {}));
    } else if (statements_.full()) {
        // The cache holds the statements this connection ran first, which are the stores' steady
        // ones; rather than evict them at the cost of a DEALLOCATE round trip, newcomers (such as
        // texts whose placeholder count follows the call) run unprepared, as cheaply as before.
        return execute_unprepared(sql, params);
    }
    ASSIGN_OR_RETURN(const std::string* name, prepare_statement(sql, params.types_));
    return execute_prepared(*name, params);
}

int PostgresConnection::send_unprepared(std::string_view sql, const PgParams& params) {
    const std::string text = numbered_placeholders(sql);
    const BoundValues bound(params.values_);
    return PQsendQueryParams(connection_, text.c_str(), static_cast<int>(params.size()), params.types_.data(),
                             bound.values.data(), bound.lengths.data(), params.formats_.data(), binary_format);
}

int PostgresConnection::send_prepared(const std::string& name, const PgParams& params) {
    const BoundValues bound(params.values_);
    return PQsendQueryPrepared(connection_, name.c_str(), static_cast<int>(params.size()), bound.values.data(),
                               bound.lengths.data(), params.formats_.data(), binary_format);
}

int PostgresConnection::send_preparation(const std::string& name, std::string_view sql,
                                         std::span<const unsigned> types) {
    const std::string text = numbered_placeholders(sql);
    return PQsendPrepare(connection_, name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data());
}

int PostgresConnection::send_empty_query() {
    return PQsendQueryParams(connection_, "", 0, nullptr, nullptr, nullptr, nullptr, 0);
}

std::expected<PgResult, SqlError> PostgresConnection::execute_unprepared(std::string_view sql, const PgParams& params) {
    return exchange([&] { return send_unprepared(sql, params); });
}

std::expected<PgResult, SqlError> PostgresConnection::execute_prepared(const std::string& name, const PgParams& params) {
    return exchange([&] { return send_prepared(name, params); });
}

std::expected<const std::string*, SqlError> PostgresConnection::prepare_statement(std::string_view sql,
                                                                                 std::span<const unsigned> types) {
    std::string name = statements_.next_name();
    RETURN_IF_ERROR(exchange([&] { return send_preparation(name, sql, types); }));
    return &statements_.add(sql, types, std::move(name));
}

std::expected<PgResult, SqlError> PostgresConnection::exchange(const std::function<int()>& send) {
    const bool probing = std::exchange(probe_due_, false);
    auto sent = send_command(send, probing);
    if (!sent) {
        // Nothing the server answered: the probe failed with the rest, unless time ran out, which
        // no other connection would change.
        probe_failed_ = probing && !timed_out_;
        return std::unexpected(std::move(sent.error()));
    }
    if (!probing) {
        // The last result counts, as with a blocking run; one command has one.
        PgResult last(nullptr);
        for (;;) {
            RETURN_IF_ERROR(await_result());
            pg_result* next = PQgetResult(connection_);
            if (next == nullptr) break;
            last = PgResult(next);
            if (PQstatus(connection_) == CONNECTION_BAD) break;
        }
        return outcome(std::move(last));
    }
    // Each command's results end with a null one; the sync point ends the pipeline.
    PgResult probe(nullptr);
    PgResult command(nullptr);
    const auto probe_answered = [&] {
        return probe.result_ != nullptr && PQresultStatus(probe.result_) == PGRES_EMPTY_QUERY;
    };
    for (int ended = 0; ended <= 2;) {
        if (auto waited = await_result(); !waited) {
            probe_failed_ = !probe_answered() && !timed_out_;
            return std::unexpected(std::move(waited.error()));
        }
        pg_result* next = PQgetResult(connection_);
        if (next == nullptr) {
            ++ended;
        } else {
            PgResult result(next);
            if (PQresultStatus(next) == PGRES_PIPELINE_SYNC) break;
            PgResult& first = ended == 0 ? probe : command;
            if (ended < 2 && first.result_ == nullptr) first = std::move(result);
        }
        if (PQstatus(connection_) == CONNECTION_BAD) break;
    }
    // Results left unread would leave the connection unusable.
    if (PQexitPipelineMode(connection_) == 0) lost_ = true;
    if (!probe_answered()) {
        probe_failed_ = true;
        auto failure = outcome(std::move(probe));
        lost_ = true;
        if (failure) return std::unexpected(SqlError{0, "the PostgreSQL server did not answer the probe"});
        return failure;
    }
    return outcome(std::move(command));
}

std::expected<void, SqlError> PostgresConnection::send_command(const std::function<int()>& send, bool probing) {
    // The probe and the command go out together, the probe first and with no sync point between
    // them: the server runs the command only once it has answered the probe. The probe is the
    // empty query, which the server answers without parsing or planning anything.
    if (probing && (PQenterPipelineMode(connection_) == 0 || send_empty_query() == 0)) {
        return link_failure();
    }
    if (send() == 0 || (probing && PQpipelineSync(connection_) == 0)) return link_failure();
    // The server sends nothing while it takes in commands: waiting until the socket takes more
    // cannot deadlock.
    for (int flushed; (flushed = PQflush(connection_)) != 0;) {
        if (flushed < 0) return link_failure();
        if (const auto waited = runtime::wait_for_socket(PQsocket(connection_), runtime::SocketWait::write);
            waited != runtime::Waited::ready) {
            return std::unexpected(given_up(waited));
        }
    }
    return {};
}

std::expected<void, SqlError> PostgresConnection::await_result() {
    while (PQisBusy(connection_) == 1) {
        if (const auto waited = runtime::wait_for_socket(PQsocket(connection_), runtime::SocketWait::read);
            waited != runtime::Waited::ready) {
            return std::unexpected(given_up(waited));
        }
        if (PQconsumeInput(connection_) == 0) return link_failure();
    }
    return {};
}

std::unexpected<SqlError> PostgresConnection::link_failure() {
    lost_ = true;
    return std::unexpected(SqlError{0, trimmed(PQerrorMessage(connection_))});
}

SqlError PostgresConnection::given_up(runtime::Waited waited) {
    lost_ = true;
    if (waited == runtime::Waited::timed_out) {
        timed_out_ = true;
        return timed_out_error(runtime::operation_timed_out());
    }
    return SqlError{0, "the wait for the PostgreSQL server was given up"};
}

SqlError PostgresConnection::timed_out_error(std::string_view timed_out) {
    return SqlError{0, fmt::format("the wait for the PostgreSQL server {}", timed_out)};
}

std::expected<PgResult, SqlError> PostgresConnection::outcome(PgResult result) {
    pg_result* const raw = result.result_;
    if (raw == nullptr) return link_failure();
    const auto status = PQresultStatus(raw);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char* sqlstate = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
    // An error that the server did not send (no SQLSTATE) comes from the link itself, which libpq
    // does not always mark as bad; a connection exception or a shutdown ends the session too.
    const std::string_view state = sqlstate ? sqlstate : "";
    if (state.empty() || state.starts_with("08") || state.starts_with("57P")) lost_ = true;
    return std::unexpected(SqlError{sqlstate ? sqlstate_code(sqlstate) : 0,
                                    primary ? std::string(primary) : trimmed(PQerrorMessage(connection_))});
}

SqlError PostgresConnection::link_error() const {
    std::string text = trimmed(PQerrorMessage(connection_));
    return SqlError{0, text.empty() ? "the connection to the PostgreSQL server was lost" : std::move(text)};
}

bool PostgresConnection::ended_session(const SqlError& error) {
    // Class 57P: the server's operator or the server itself ended the session.
    constexpr int class_size = 36 * 36;
    return error.code / class_size == sqlstate_code("57P00") / class_size;
}

bool PostgresConnection::is_broken() const noexcept {
    return lost_ || PQstatus(connection_) != CONNECTION_OK || PQtransactionStatus(connection_) != PQTRANS_IDLE;
}

bool PostgresConnection::is_alive() noexcept {
    if (is_broken()) return false;
    try {
        return execute("SELECT 1").has_value();
    } catch (...) {
        return false;
    }
}

}  // namespace sentrel::drivers
