// "?" placeholders numbered for PostgreSQL: only those outside literals, quoted names and
// comments, and none in a text that numbers its own.

#include <string_view>

#include <gtest/gtest.h>

#include "drivers/postgres/placeholders.hpp"

namespace sentrel::testing {
namespace {

struct Numbering {
    std::string_view sql;
    std::string_view numbered;
};

class NumberedPlaceholders : public ::testing::TestWithParam<Numbering> {};

TEST_P(NumberedPlaceholders, NumbersOnlyThePlaceholders) {
    EXPECT_EQ(drivers::numbered_placeholders(GetParam().sql), GetParam().numbered);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NumberedPlaceholders,
    ::testing::Values(
        Numbering{"SELECT 1", "SELECT 1"}, Numbering{"", ""},
        Numbering{"INSERT INTO t (a, b) VALUES (?, ?)", "INSERT INTO t (a, b) VALUES ($1, $2)"},
        Numbering{"SELECT ?,?,?,?,?,?,?,?,?,?,?", "SELECT $1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11"},
        Numbering{"UPDATE t SET a = ?\nWHERE b = ? AND c <= ?", "UPDATE t SET a = $1\nWHERE b = $2 AND c <= $3"},
        // Text, not placeholders.
        Numbering{"SELECT '?', ? FROM t", "SELECT '?', $1 FROM t"},
        Numbering{"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
        Numbering{"SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1"},
        Numbering{"SELECT 'a\\', ?", "SELECT 'a\\', $1"},
        Numbering{"SELECT \"odd?\"\"name\" FROM t WHERE a = ?", "SELECT \"odd?\"\"name\" FROM t WHERE a = $1"},
        Numbering{"SELECT ? -- why?\nFROM t WHERE a = ?", "SELECT $1 -- why?\nFROM t WHERE a = $2"},
        Numbering{"SELECT ? /* a /* nested ? */ still ? */, ?", "SELECT $1 /* a /* nested ? */ still ? */, $2"},
        Numbering{"SELECT $$ ? $$, $tag$ $$ ? $tag$, ?", "SELECT $$ ? $$, $tag$ $$ ? $tag$, $1"},
        Numbering{"SELECT a$b, ? FROM t", "SELECT a$b, $1 FROM t"},
        // A text that numbers its own placeholders is sent as it is.
        Numbering{"UPDATE t SET a = $2 WHERE id = $1", "UPDATE t SET a = $2 WHERE id = $1"},
        Numbering{"SELECT ?, $1", "SELECT ?, $1"},
        // Unterminated: the server reports it.
        Numbering{"SELECT '? ?", "SELECT '? ?"}, Numbering{"SELECT ? /* ?", "SELECT $1 /* ?"},
        Numbering{"SELECT $", "SELECT $"}, Numbering{"SELECT ?$", "SELECT $1$"}));

}  // namespace
}  // namespace sentrel::testing
