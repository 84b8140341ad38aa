#pragma once
// Propagation of failed std::expected results, in the shape of Chromium's expected_macros.h.
//
//   RETURN_IF_ERROR(expr);                    // expr is an expected<void, E> (or any expected)
//   ASSIGN_OR_RETURN(auto value, expr);       // declares `value` from *expr, or returns its error
//   ASSIGN_OR_RETURN(existing, expr);         // assigns to an existing variable
//
// An optional last argument maps the error before it is returned:
//   ASSIGN_OR_RETURN(auto row, co_await read(), to_auth_error);
// returns std::unexpected(to_auth_error(error)). Without it the error is returned as it is,
// converted to the function's error type.
//
// CO_RETURN_IF_ERROR and CO_ASSIGN_OR_RETURN are the same for coroutines (co_return). They
// need no statement expressions, which GCC 12 refuses inside coroutines: each expands to plain
// statements, so ASSIGN_OR_RETURN cannot stand as the lone body of an unbraced `if`, and its
// left-hand side cannot hold an unparenthesised comma.

#include <expected>
#include <utility>

#define SENTREL_EXPECTED_CONCAT_INNER_(a, b) a##b
#define SENTREL_EXPECTED_CONCAT_(a, b) SENTREL_EXPECTED_CONCAT_INNER_(a, b)
#define SENTREL_EXPECTED_TEMP_ SENTREL_EXPECTED_CONCAT_(sentrel_expected_, __COUNTER__)

// Picks the one- or two-argument form of the error (error as it is, or mapped).
#define SENTREL_EXPECTED_PICK_(_1, _2, name, ...) name
#define SENTREL_EXPECTED_ERROR_1_(temp, expr) std::move(temp).error()
#define SENTREL_EXPECTED_ERROR_2_(temp, expr, on_error) (on_error)(std::move(temp).error())
#define SENTREL_EXPECTED_ERROR_(temp, ...) \
    SENTREL_EXPECTED_PICK_(__VA_ARGS__, SENTREL_EXPECTED_ERROR_2_, SENTREL_EXPECTED_ERROR_1_, unused)(temp, __VA_ARGS__)
#define SENTREL_EXPECTED_EXPR_(expr, ...) expr

#define SENTREL_RETURN_IF_ERROR_(keyword, temp, ...)                                        \
    if (auto temp = (SENTREL_EXPECTED_EXPR_(__VA_ARGS__, unused)); !temp) {                 \
        keyword std::unexpected(SENTREL_EXPECTED_ERROR_(temp, __VA_ARGS__));                \
    } else                                                                                  \
        static_cast<void>(0)

#define SENTREL_ASSIGN_OR_RETURN_(keyword, temp, lhs, ...)                                  \
    auto temp = (SENTREL_EXPECTED_EXPR_(__VA_ARGS__, unused));                              \
    if (!temp) keyword std::unexpected(SENTREL_EXPECTED_ERROR_(temp, __VA_ARGS__));         \
    lhs = std::move(*temp)

#define RETURN_IF_ERROR(...) SENTREL_RETURN_IF_ERROR_(return, SENTREL_EXPECTED_TEMP_, __VA_ARGS__)
#define CO_RETURN_IF_ERROR(...) SENTREL_RETURN_IF_ERROR_(co_return, SENTREL_EXPECTED_TEMP_, __VA_ARGS__)
#define ASSIGN_OR_RETURN(lhs, ...) SENTREL_ASSIGN_OR_RETURN_(return, SENTREL_EXPECTED_TEMP_, lhs, __VA_ARGS__)
#define CO_ASSIGN_OR_RETURN(lhs, ...) \
    SENTREL_ASSIGN_OR_RETURN_(co_return, SENTREL_EXPECTED_TEMP_, lhs, __VA_ARGS__)
