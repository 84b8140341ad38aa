#pragma once
// How the SQL stores run their statements, over any driver's statement interface: one pooled
// connection per operation, parameters bound in order from plain values, columns read into
// fields. `Failures` says what a store reports a driver failure as:
//
//   struct Failures {
//       using Error = ...;
//       static Error failed(drivers::SqlError);
//   };

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "drivers/core/connection_pool.hpp"
#include "drivers/core/sql_error.hpp"
#include "drivers/core/sql_statement.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::sql {

// A column to read and the field it goes to.
template <class T>
struct Into {
    int column;
    T& target;
};
// Spelled out for clang 16, which deduces no aggregate's arguments (the thread-safety check).
template <class T>
Into(int, T&) -> Into<T>;

// A JSON document: bound as the driver's JSON type where it has one, as text otherwise; absent
// binds NULL.
struct Json {
    std::optional<std::string> text;
};

// A list of texts: bound as one array where the driver has the type, else one parameter each.
struct TextList {
    std::span<const std::string> items;
};

template <class Failures>
class Access {
public:
    using Error = typename Failures::Error;
    template <class T>
    using Result = std::expected<T, Error>;

    static Error failed(drivers::SqlError error) { return Failures::failed(std::move(error)); }

    template <class T>
    static Result<T> or_failure(std::expected<T, drivers::SqlError>&& result) {
        if (!result) return std::unexpected(failed(std::move(result.error())));
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*result);
        }
    }

    // Runs `work(connection)` on a connection of the pool (read-only work on the calling thread's
    // own connection, where the driver has them); a connection that cannot be had in
    // time is reported as `no_connection(error)`, by default like any other failure.
    template <drivers::Access access = drivers::Access::read_write, class C, class F,
              class NoConnection = Error (*)(drivers::SqlError)>
    static auto with_connection(const drivers::Pool<C>& pool, F work, NoConnection no_connection = &failed)
        -> boost::asio::awaitable<std::invoke_result_t<F&, C&>> {
        if constexpr (access == drivers::Access::read_only && drivers::ReadsWithoutWaiting<C>) {
            if (auto done = pool.read_on_this_thread(work)) co_return std::move(*done);
        }
        CO_ASSIGN_OR_RETURN(auto lease, co_await pool.acquire(), no_connection);
        co_return co_await std::move(lease).template finish_with<access>(std::move(work));
    }

    // A text holding a NUL byte is refused before it is bound: some drivers would cut it there
    // and act on a different key.
    static Result<void> refuse_nul(std::string_view text) {
        if (text.find('\0') != std::string_view::npos) return std::unexpected(failed({0, "text holds a NUL byte"}));
        return {};
    }

    // Parameter binding by value type; absent optionals bind NULL.
    template <drivers::SqlStatement S>
    static Result<void> bind_value(S& statement, std::string_view value) {
        RETURN_IF_ERROR(refuse_nul(value));
        statement.bind_text(value);
        return {};
    }
    template <drivers::SqlStatement S>
    static Result<void> bind_value(S& statement, std::span<const std::uint8_t> value) {
        statement.bind_blob(value);
        return {};
    }
    template <drivers::SqlStatement S>
    static Result<void> bind_value(S& statement, std::nullopt_t) {
        statement.bind_null();
        return {};
    }
    template <drivers::SqlStatement S, std::same_as<bool> B>
    static Result<void> bind_value(S& statement, B value) {
        if constexpr (drivers::HasNativeBool<S>) {
            statement.bind_bool(value);
        } else {
            statement.bind_int64(value ? 1 : 0);
        }
        return {};
    }
    template <drivers::SqlStatement S, std::same_as<std::int64_t> I>
    static Result<void> bind_value(S& statement, I value) {
        statement.bind_int64(value);
        return {};
    }
    template <drivers::SqlStatement S>
    static Result<void> bind_value(S& statement, const Json& value) {
        if (!value.text) return bind_value(statement, std::nullopt);
        if constexpr (drivers::HasNativeJson<S>) {
            RETURN_IF_ERROR(refuse_nul(*value.text));
            statement.bind_json(*value.text);
            return {};
        } else {
            return bind_value(statement, std::string_view(*value.text));
        }
    }
    template <drivers::SqlStatement S>
    static Result<void> bind_value(S& statement, const TextList& list) {
        for (const auto& item : list.items) RETURN_IF_ERROR(refuse_nul(item));
        if constexpr (drivers::HasTextArray<S>) {
            statement.bind_text_array(list.items);
        } else {
            for (const auto& item : list.items) statement.bind_text(item);
        }
        return {};
    }
    template <drivers::SqlStatement S, class T>
    static Result<void> bind_value(S& statement, const std::optional<T>& value) {
        if (!value) return bind_value(statement, std::nullopt);
        return bind_value(statement, *value);
    }

    // Binds `args` in order; the first value that cannot be bound fails.
    template <drivers::SqlStatement S, class... Args>
    static Result<void> bind_all(S& statement, const Args&... args) {
        Result<void> bound;
        (void)((bound = bind_value(statement, args), bound.has_value()) && ...);
        return bound;
    }

    // A statement of `db` with `args` bound in order.
    template <drivers::SqlConnection C, class... Args>
    static Result<drivers::StatementOf<C>> prepare(C& db, std::string_view sql, const Args&... args) {
        ASSIGN_OR_RETURN(auto statement, db.prepare(sql), failed);
        RETURN_IF_ERROR(bind_all(statement, args...));
        return statement;
    }

    // Runs a statement that returns no rows of interest.
    template <drivers::SqlConnection C, class... Args>
    static Result<void> execute(C& db, std::string_view sql, const Args&... args) {
        ASSIGN_OR_RETURN(auto statement, prepare(db, sql, args...));
        return or_failure(statement.execute());
    }

    // An insert whose primary or unique key refusal is reported as `conflict`.
    template <drivers::SqlConnection C, class... Args>
    static Result<void> insert_unique(C& db, Error conflict, std::string_view sql, const Args&... args) {
        ASSIGN_OR_RETURN(auto statement, prepare(db, sql, args...));
        auto done = statement.execute();
        if (done) return {};
        if (drivers::StatementOf<C>::is_unique_violation(done.error())) return std::unexpected(std::move(conflict));
        return std::unexpected(failed(std::move(done.error())));
    }

    // The same, answering the number of rows it changed (matched, where the driver counts so).
    template <drivers::SqlConnection C, class... Args>
    static Result<std::int64_t> execute_counting(C& db, std::string_view sql, const Args&... args) {
        ASSIGN_OR_RETURN(auto statement, prepare(db, sql, args...));
        RETURN_IF_ERROR(statement.execute(), failed);
        return statement.affected_rows();
    }

    // The current row of a stepped statement.
    template <drivers::SqlStatement S>
    class Row {
    public:
        explicit Row(const S& statement) : statement_(statement) {}

        // Reads the columns in the order given, stopping at the first that cannot be read.
        template <class... T>
        Result<void> read(Into<T>... into) const {
            Result<void> result;
            (void)((result = read_one(into.column, into.target), result.has_value()) && ...);
            return result;
        }

        bool is_null(int column) const { return statement_.column_is_null(column); }

        // The text, or nothing when the value is no text.
        std::optional<std::string> text_or_nothing(int column) const {
            std::string text;
            if (!read_one(column, text)) return std::nullopt;
            return text;
        }

        // A JSON column as its text; NULL gives nothing.
        Result<std::optional<std::string>> json(int column) const {
            if (is_null(column)) return std::nullopt;
            if constexpr (drivers::HasNativeJson<S>) {
                return or_failure(statement_.column_json(column));
            } else {
                return or_failure(statement_.column_text(column));
            }
        }

    private:
        Result<void> read_one(int column, std::string& target) const {
            ASSIGN_OR_RETURN(target, statement_.column_text(column), failed);
            return {};
        }
        Result<void> read_one(int column, std::int64_t& target) const {
            ASSIGN_OR_RETURN(target, statement_.column_int64(column), failed);
            return {};
        }
        Result<void> read_one(int column, bool& target) const {
            if constexpr (drivers::HasNativeBool<S>) {
                ASSIGN_OR_RETURN(target, statement_.column_bool(column), failed);
            } else {
                ASSIGN_OR_RETURN(const std::int64_t value, statement_.column_int64(column), failed);
                target = value != 0;
            }
            return {};
        }
        Result<void> read_one(int column, std::vector<std::uint8_t>& target) const {
            ASSIGN_OR_RETURN(target, statement_.column_blob(column), failed);
            return {};
        }
        template <class T>
        Result<void> read_one(int column, std::optional<T>& target) const {
            if (is_null(column)) {
                target.reset();
                return {};
            }
            return read_one(column, target.emplace());
        }

        const S& statement_;
    };

    template <class C>
    using RowOf = Row<drivers::StatementOf<C>>;

    // The column's value, or `fallback` when it cannot be read as a T.
    template <class T, class S>
    static T read_or(const Row<S>& row, int column, T fallback) {
        T value{};
        return row.read(Into{column, value}) ? value : fallback;
    }

    // What a row converter gives for one row, without its Result.
    template <class S, class Convert>
    using Converted = typename std::invoke_result_t<Convert&, const Row<S>&>::value_type;
    template <class C, class Convert>
    using ConvertedRow = Converted<drivers::StatementOf<C>, Convert>;

    // The first row of a statement mapped by `convert(row)`, or nothing when it yields none.
    template <drivers::SqlStatement S, class Convert>
    static Result<std::optional<Converted<S, Convert>>> first_row(S& statement, Convert& convert) {
        ASSIGN_OR_RETURN(const bool has_row, statement.step(), failed);
        if (!has_row) return std::nullopt;
        ASSIGN_OR_RETURN(auto value, convert(Row<S>(statement)));
        return std::optional(std::move(value));
    }

    template <drivers::SqlConnection C, class Convert, class... Args>
    static Result<std::optional<ConvertedRow<C, Convert>>> fetch_optional(C& db, std::string_view sql, Convert convert,
                                                                          const Args&... args) {
        ASSIGN_OR_RETURN(auto statement, prepare(db, sql, args...));
        return first_row(statement, convert);
    }

    // The same for a read of one statement alone, outside any transaction: on a connection that
    // it may share with other such statements where the pool runs them so (PostgreSQL), else on a
    // lent connection.
    template <class P, class Convert, class... Args>
    static auto fetch_optional_alone(const P& pool, std::string_view sql, Convert convert, const Args&... args)
        -> boost::asio::awaitable<Result<std::optional<ConvertedRow<typename P::Connection, Convert>>>> {
        if constexpr (requires { P::statement_alone(sql); }) {
            auto statement = P::statement_alone(sql);
            CO_RETURN_IF_ERROR(bind_all(statement, args...));
            CO_RETURN_IF_ERROR(co_await pool.run_alone(statement), failed);
            co_return first_row(statement, convert);
        } else {
            co_return co_await with_connection<drivers::Access::read_only>(
                pool, [&](typename P::Connection& db) { return fetch_optional(db, sql, convert, args...); });
        }
    }

    // Every row mapped by `convert(row)`, in the order the database returns them; the first row
    // that fails fails the whole list.
    template <drivers::SqlStatement S, class Convert>
    static Result<std::vector<Converted<S, Convert>>> all_rows(S& statement, Convert& convert) {
        std::vector<Converted<S, Convert>> values;
        for (;;) {
            ASSIGN_OR_RETURN(const bool has_row, statement.step(), failed);
            if (!has_row) return values;
            ASSIGN_OR_RETURN(auto value, convert(Row<S>(statement)));
            values.push_back(std::move(value));
        }
    }

    template <drivers::SqlConnection C, class Convert, class... Args>
    static Result<std::vector<ConvertedRow<C, Convert>>> fetch_all(C& db, std::string_view sql, Convert convert,
                                                                   const Args&... args) {
        ASSIGN_OR_RETURN(auto statement, prepare(db, sql, args...));
        return all_rows(statement, convert);
    }

    // The single integer of a one-row result, such as a COUNT(*); no row is an error.
    template <drivers::SqlConnection C, class... Args>
    static Result<std::int64_t> fetch_integer(C& db, std::string_view sql, const Args&... args) {
        const auto from_row = [](const RowOf<C>& row) -> Result<std::int64_t> {
            std::int64_t value = 0;
            RETURN_IF_ERROR(row.read(Into{0, value}));
            return value;
        };
        ASSIGN_OR_RETURN(const auto value, fetch_optional(db, sql, from_row, args...));
        if (!value) return std::unexpected(failed({0, "no rows returned by a query that expected one row"}));
        return *value;
    }

    // The names of a one-column listing in row order; an unreadable name keeps its place as "".
    template <drivers::SqlConnection C>
    static Result<std::vector<std::string>> names_from(C& db, std::string_view sql) {
        return fetch_all(
            db, sql, [](const RowOf<C>& row) -> Result<std::string> { return row.text_or_nothing(0).value_or(""); });
    }

    // A transaction on one connection, begun with the dialect's `begin` text; rolled back unless
    // committed.
    template <drivers::SqlConnection C>
    class Transaction {
    public:
        static Result<Transaction> begin(C& db, std::string_view begin) {
            RETURN_IF_ERROR(run(db, begin));
            return Transaction(db);
        }
        // The transaction that an earlier step on `db` began and left open (leave_open).
        static Transaction resume(C& db) { return Transaction(db); }
        // Leaves the transaction open for a later step on the same connection, which resumes it.
        void leave_open() && { db_ = nullptr; }
        Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
        Transaction& operator=(Transaction&&) = delete;
        ~Transaction() {
            if (db_) (void)db_->execute("ROLLBACK");
        }

        Result<void> commit() {
            RETURN_IF_ERROR(run(*db_, "COMMIT"));
            db_ = nullptr;
            return {};
        }
        Result<void> rollback() { return run(*std::exchange(db_, nullptr), "ROLLBACK"); }

    private:
        explicit Transaction(C& db) : db_(&db) {}

        static Result<void> run(C& db, std::string_view sql) {
            RETURN_IF_ERROR(db.execute(sql), failed);
            return {};
        }

        C* db_;
    };
};

// Driver failures as they are, for stores that name the failed step themselves.
struct DriverFailures {
    using Error = drivers::SqlError;
    static drivers::SqlError failed(drivers::SqlError error) { return error; }
};

}  // namespace sentrel::sql
