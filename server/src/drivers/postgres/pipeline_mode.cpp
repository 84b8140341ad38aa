/*
 * Sends commands and reads their answers on a connection in libpq's pipeline mode, without
 * waiting. Each command is queued with its own sync point, flush pushes it out, and read_input
 * must take in bytes before next_answer can yield results. Failures set lost_, which link_lost
 * reports to the caller.
 */
#include "drivers/postgres/connection.hpp"

#include <string>
#include <utility>

#include <libpq-fe.h>

#include "drivers/postgres/sqlstate.hpp"

namespace sentrel::drivers {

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
    // Clearing the flag before sending means one request yields at most one probe.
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
        // The && matters: the name is recorded, still unaccepted, only once libpq took the
        // preparation. Both commands share one sync point, so if the preparation fails the server
        // skips the run too.
        sent = send_preparation(name, sql, params.types_) &&
               send_prepared(statements_.add(sql, params.types_, std::move(name), false), params);
        prepared_with_it = true;
    }
    // The sync point confines a failure to this statement; the server resumes with whatever
    // follows it.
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
    // PQgetResult would block while libpq is busy, so this check keeps the event loop free.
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
    // A run skipped after its failed preparation ends here; the preparation's own error came
    // first.
    if (result.result_ != nullptr && PQresultStatus(result.result_) == PGRES_PIPELINE_ABORTED) {
        return std::unexpected(SqlError{0, "the statement was skipped after a failure before it"});
    }
    auto judged = outcome(std::move(result));
    // The recorded name would go on being found and failing, so the connection is marked lost.
    if (!judged && is_cached_plan_changed(judged.error())) lost_ = true;
    return judged;
}

void PostgresConnection::preparation_answered(std::string_view sql, const PgParams& params, bool accepted) {
    if (accepted) {
        statements_.accept(sql, params.types_);
    } else {
        // Forgetting the text lets send_alone prepare it again.
        statements_.erase(sql, params.types_);
    }
}

int PostgresConnection::socket() const noexcept { return PQsocket(connection_); }

bool PostgresConnection::link_lost() const noexcept { return lost_ || PQstatus(connection_) != CONNECTION_OK; }

}  // namespace sentrel::drivers
