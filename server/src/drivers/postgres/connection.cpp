#include "drivers/postgres/connection.hpp"
#include "sentrel_client/error/expected_macros.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "config/connection_secrets.hpp"
#include "runtime/fiber_work.hpp"
#include "runtime/operation_deadline.hpp"

namespace sentrel::drivers {
namespace {

// Type OIDs of the built-in types this wrapper binds and reads.
constexpr Oid bool_oid = 16;
constexpr Oid bytea_oid = 17;
constexpr Oid name_oid = 19;
constexpr Oid int8_oid = 20;
constexpr Oid int2_oid = 21;
constexpr Oid int4_oid = 23;
constexpr Oid text_oid = 25;
constexpr Oid json_oid = 114;
constexpr Oid bpchar_oid = 1042;
constexpr Oid varchar_oid = 1043;
constexpr Oid text_array_oid = 1009;
constexpr Oid jsonb_oid = 3802;

constexpr int text_format = 0;
constexpr int binary_format = 1;

constexpr std::array<unsigned, 4> text_types{text_oid, varchar_oid, bpchar_oid, name_oid};
constexpr std::array<unsigned, 3> integer_types{int8_oid, int4_oid, int2_oid};
constexpr std::array<unsigned, 1> bool_types{bool_oid};
constexpr std::array<unsigned, 1> bytea_types{bytea_oid};
constexpr std::array<unsigned, 2> json_types{jsonb_oid, json_oid};

std::string trimmed(const char* text) {
    std::string_view view = text ? text : "";
    while (!view.empty() && (view.back() == '\n' || view.back() == ' ')) view.remove_suffix(1);
    return std::string(view);
}

std::int64_t big_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = (value << 8) | static_cast<std::uint8_t>(byte);
    // Sign-extend values narrower than 64 bits.
    const unsigned unused = 64 - 8 * static_cast<unsigned>(bytes.size());
    return unused == 0 ? static_cast<std::int64_t>(value)
                       : static_cast<std::int64_t>(value << unused) >> unused;
}

// An element of a text-array literal: quoted, with quotes and backslashes escaped.
std::string array_element(std::string_view value) {
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

void ignore_notice(void*, const char*) {}

// A prepared statement whose result columns a schema change altered ("cached plan must not
// change result type"); the SQLSTATE is that of any unsupported feature, so it is retried once.
bool is_cached_plan_changed(const SqlError& error) { return error.code == sqlstate_code("0A000"); }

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

void PgParams::add(unsigned type, std::optional<std::string> value, int format) {
    types_.push_back(type);
    values_.push_back(std::move(value));
    formats_.push_back(format);
}

PgParams& PgParams::text(std::string_view value) {
    add(text_oid, std::string(value), text_format);
    return *this;
}

PgParams& PgParams::int64(std::int64_t value) {
    add(int8_oid, std::to_string(value), text_format);
    return *this;
}

PgParams& PgParams::boolean(bool value) {
    add(bool_oid, value ? "t" : "f", text_format);
    return *this;
}

PgParams& PgParams::bytea(std::span<const std::uint8_t> value) {
    add(bytea_oid, std::string(value.begin(), value.end()), binary_format);
    return *this;
}

PgParams& PgParams::jsonb(std::string_view json) {
    add(jsonb_oid, std::string(json), text_format);
    return *this;
}

PgParams& PgParams::text_array(std::span<const std::string> values) {
    std::string literal = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) literal += ',';
        literal += array_element(values[i]);
    }
    add(text_array_oid, literal + "}", text_format);
    return *this;
}

PgParams& PgParams::null() {
    add(0, std::nullopt, text_format);
    return *this;
}

PgResult::PgResult(PgResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        PQclear(result_);
        result_ = std::exchange(other.result_, nullptr);
    }
    return *this;
}

PgResult::~PgResult() { PQclear(result_); }

int PgResult::rows() const { return PQntuples(result_); }

std::int64_t PgResult::affected() const {
    const char* count = PQcmdTuples(result_);
    return count && *count ? std::stoll(count) : 0;
}

bool PgResult::is_null(int row, int column) const { return PQgetisnull(result_, row, column) == 1; }

std::expected<std::string_view, SqlError> PgResult::raw(int row, int column, std::span<const unsigned> types,
                                                        std::string_view wanted) const {
    if (row < 0 || row >= rows() || column < 0 || column >= PQnfields(result_)) {
        return std::unexpected(SqlError{0, fmt::format("no column {} in row {} of the result", column, row)});
    }
    const char* name = PQfname(result_, column);
    if (std::ranges::find(types, PQftype(result_, column)) == types.end()) {
        return std::unexpected(SqlError{0, fmt::format("column `{}` has type OID {}, expected {}", name ? name : "?",
                                                       PQftype(result_, column), wanted)});
    }
    if (is_null(row, column)) {
        return std::unexpected(SqlError{0, fmt::format("column `{}` is NULL, expected {}", name ? name : "?", wanted)});
    }
    return std::string_view(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::expected<std::string, SqlError> PgResult::text(int row, int column) const {
    ASSIGN_OR_RETURN(auto value, raw(row, column, text_types, "TEXT"));
    return std::string(value);
}

std::expected<std::int64_t, SqlError> PgResult::int64(int row, int column) const {
    ASSIGN_OR_RETURN(auto value, raw(row, column, integer_types, "an integer"));
    return big_endian(value);
}

std::expected<bool, SqlError> PgResult::boolean(int row, int column) const {
    ASSIGN_OR_RETURN(auto value, raw(row, column, bool_types, "BOOLEAN"));
    return !value.empty() && value[0] != 0;
}

std::expected<std::vector<std::uint8_t>, SqlError> PgResult::bytea(int row, int column) const {
    ASSIGN_OR_RETURN(auto value, raw(row, column, bytea_types, "BYTEA"));
    return std::vector<std::uint8_t>(value.begin(), value.end());
}

std::expected<std::string, SqlError> PgResult::json(int row, int column) const {
    ASSIGN_OR_RETURN(auto value, raw(row, column, json_types, "JSONB"));
    // Binary JSONB starts with its format version, 1; JSON is sent as its text.
    if (PQftype(result_, column) == jsonb_oid) {
        if (value.empty() || value[0] != 1) return std::unexpected(SqlError{0, "unsupported JSONB format version"});
        value.remove_prefix(1);
    }
    return std::string(value);
}

std::expected<std::unique_ptr<PostgresConnection>, SqlError> PostgresConnection::open(const std::string& url,
                                                                                      std::chrono::seconds timeout) {
    const std::string seconds = std::to_string(std::clamp<std::int64_t>(timeout.count(), 1, std::numeric_limits<int>::max()));
    // `dbname` holding a URL or key=value text is expanded; the keys after it override the URL's.
    const char* keys[] = {"dbname", "connect_timeout", nullptr};
    const char* values[] = {url.c_str(), seconds.c_str(), nullptr};
    pg_conn* raw = PQconnectdbParams(keys, values, 1);
    if (raw == nullptr) return std::unexpected(SqlError{0, "out of memory while connecting to PostgreSQL"});
    std::unique_ptr<PostgresConnection> connection(new PostgresConnection(raw));
    if (PQstatus(raw) != CONNECTION_OK) {
        // libpq quotes parts of a setting it cannot read, its password included.
        return std::unexpected(
            SqlError{0, config::mask_connection_secrets_in(trimmed(PQerrorMessage(raw)), url)});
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
    const std::string text(sql);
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
    const std::string text(sql);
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
        if (const auto waited = wait_for_socket(PQsocket(connection_), SocketWait::write); waited != Waited::ready) {
            return std::unexpected(given_up(waited));
        }
    }
    return {};
}

std::expected<void, SqlError> PostgresConnection::await_result() {
    while (PQisBusy(connection_) == 1) {
        if (const auto waited = wait_for_socket(PQsocket(connection_), SocketWait::read); waited != Waited::ready) {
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

SqlError PostgresConnection::given_up(Waited waited) {
    lost_ = true;
    if (waited == Waited::timed_out) {
        timed_out_ = true;
        return timed_out_error(operation_timed_out());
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

bool PostgresConnection::enter_pipeline() noexcept {
    if (PQenterPipelineMode(connection_) == 1) return true;
    lost_ = true;
    return false;
}

bool PostgresConnection::leave_pipeline() noexcept {
    if (PQexitPipelineMode(connection_) == 1) return true;
    lost_ = true;
    return false;
}

std::expected<bool, SqlError> PostgresConnection::send_due_probe() {
    if (!std::exchange(probe_due_, false)) return false;
    if (send_empty_query() == 0 || PQpipelineSync(connection_) == 0) return link_failure();
    return true;
}

std::expected<bool, SqlError> PostgresConnection::send_alone(std::string_view sql, const PgParams& params) {
    bool prepared_with_it = false;
    int sent = 0;
    if (const std::string* name = statements_.find(sql, params.types_)) {
        sent = send_prepared(*name, params);
    } else if (statements_.full() || statements_.contains(sql, params.types_)) {
        // The text's preparation is still unanswered, and may fail.
        sent = send_unprepared(sql, params);
    } else {
        std::string name = statements_.next_name();
        sent = send_preparation(name, sql, params.types_) &&
               send_prepared(statements_.add(sql, params.types_, std::move(name), false), params);
        prepared_with_it = true;
    }
    if (sent == 0 || PQpipelineSync(connection_) == 0) return link_failure();
    return prepared_with_it;
}

int PostgresConnection::flush() noexcept {
    const int flushed = PQflush(connection_);
    if (flushed < 0) lost_ = true;
    return flushed;
}

bool PostgresConnection::read_input() noexcept {
    if (PQconsumeInput(connection_) == 1) return true;
    lost_ = true;
    return false;
}

PostgresConnection::Answer PostgresConnection::next_answer(PgResult& result) {
    if (PQisBusy(connection_) == 1) return Answer::not_yet;
    pg_result* next = PQgetResult(connection_);
    if (next == nullptr) return Answer::command_end;
    if (PQresultStatus(next) == PGRES_PIPELINE_SYNC) {
        PQclear(next);
        return Answer::sync;
    }
    result = PgResult(next);
    return Answer::result;
}

bool PostgresConnection::is_probe_answer(const PgResult& result) {
    return result.result_ != nullptr && PQresultStatus(result.result_) == PGRES_EMPTY_QUERY;
}

std::expected<PgResult, SqlError> PostgresConnection::pipelined_outcome(PgResult result) {
    if (result.result_ != nullptr && PQresultStatus(result.result_) == PGRES_PIPELINE_ABORTED) {
        return std::unexpected(SqlError{0, "the statement was skipped after a failure before it"});
    }
    auto judged = outcome(std::move(result));
    if (!judged && is_cached_plan_changed(judged.error())) lost_ = true;
    return judged;
}

void PostgresConnection::preparation_answered(std::string_view sql, const PgParams& params, bool accepted) {
    if (accepted) {
        statements_.accept(sql, params.types_);
    } else {
        statements_.erase(sql, params.types_);
    }
}

int PostgresConnection::socket() const noexcept { return PQsocket(connection_); }

bool PostgresConnection::link_lost() const noexcept { return lost_ || PQstatus(connection_) != CONNECTION_OK; }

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

int sqlstate_code(std::string_view sqlstate) {
    int code = 0;
    for (const char c : sqlstate.substr(0, 5)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 0;
        code = code * 36 + digit;
    }
    return code;
}

PgStatement& PgStatement::bind_text(std::string_view value) {
    params_.text(value);
    return *this;
}

PgStatement& PgStatement::bind_int64(std::int64_t value) {
    params_.int64(value);
    return *this;
}

PgStatement& PgStatement::bind_bool(bool value) {
    params_.boolean(value);
    return *this;
}

PgStatement& PgStatement::bind_blob(std::span<const std::uint8_t> value) {
    params_.bytea(value);
    return *this;
}

PgStatement& PgStatement::bind_json(std::string_view json) {
    params_.jsonb(json);
    return *this;
}

PgStatement& PgStatement::bind_text_array(std::span<const std::string> values) {
    params_.text_array(values);
    return *this;
}

PgStatement& PgStatement::bind_null() {
    params_.null();
    return *this;
}

std::expected<void, SqlError> PgStatement::execute() {
    if (ran_) return std::unexpected(SqlError{0, "the statement has already run"});
    if (db_ == nullptr) return std::unexpected(SqlError{0, "the statement has no connection to run on"});
    ran_ = true;
    ASSIGN_OR_RETURN(auto result, db_->execute(sql_, params_));
    result_ = std::move(result);
    return {};
}

std::expected<bool, SqlError> PgStatement::step() {
    if (!ran_) {
        RETURN_IF_ERROR(execute());
    }
    if (row_ < result_.rows()) ++row_;
    return row_ < result_.rows();
}

std::int64_t PgStatement::affected_rows() const { return result_.affected(); }

bool PgStatement::column_is_null(int column) const { return result_.is_null(row_, column); }

std::expected<std::string, SqlError> PgStatement::column_text(int column) const { return result_.text(row_, column); }

std::expected<std::int64_t, SqlError> PgStatement::column_int64(int column) const {
    return result_.int64(row_, column);
}

std::expected<bool, SqlError> PgStatement::column_bool(int column) const { return result_.boolean(row_, column); }

std::expected<std::vector<std::uint8_t>, SqlError> PgStatement::column_blob(int column) const {
    return result_.bytea(row_, column);
}

std::expected<std::string, SqlError> PgStatement::column_json(int column) const { return result_.json(row_, column); }

bool PgStatement::is_unique_violation(const SqlError& error) { return error.code == sqlstate_code("23505"); }

}  // namespace sentrel::drivers
