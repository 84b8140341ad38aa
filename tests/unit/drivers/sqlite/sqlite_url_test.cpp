/*
 * Checks how `parse_sqlite_url` turns a database URL into connect options, or into an error text
 * when it cannot. Accepted and refused URLs run as tables of cases, while the names of memory
 * databases are compared between separate parses. Only the parser is called, so no database is
 * opened and the files named need not exist.
 */
#include "drivers/sqlite/url.hpp"

#include <gtest/gtest.h>

namespace sentrel {
namespace {

struct UrlCase {
    std::string_view url;
    std::string_view filename;
    bool read_only = false;
    bool create_if_missing = false;
    bool shared_cache = false;
};

TEST(SqliteUrl, ReadsThePathAndOptions) {
    // Only the first colon ends the scheme, so `sqlite::sentrel.db` keeps the second one in its
    // filename. The query is split off before percent-decoding: the `%3F` becomes a question mark
    // in the name and starts no options. Empty pieces between `&` signs are skipped.
    const UrlCase cases[] = {
        {"sqlite::sentrel.db", ":sentrel.db"},
        {"sqlite://data/auth.db", "data/auth.db"},
        {"sqlite:///var/lib/sentrel/auth.db", "/var/lib/sentrel/auth.db"},
        {"sqlite:auth.db", "auth.db"},
        {"auth.db", "auth.db"},
        {"sqlite:my%20auth%3F.db", "my auth?.db"},
        {"sqlite:auth.db?mode=rwc", "auth.db", false, true},
        {"sqlite:auth.db?mode=ro", "auth.db", true},
        {"sqlite:auth.db?mode=rw&cache=shared", "auth.db", false, false, true},
        {"sqlite:auth.db?&mode=rwc&", "auth.db", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto options = drivers::parse_sqlite_url(c.url);
        ASSERT_TRUE(options) << options.error();
        EXPECT_EQ(options->filename, c.filename);
        EXPECT_FALSE(options->in_memory);
        EXPECT_EQ(options->read_only, c.read_only);
        EXPECT_EQ(options->create_if_missing, c.create_if_missing);
        EXPECT_EQ(options->shared_cache, c.shared_cache);
    }
}

TEST(SqliteUrl, MemoryDatabasesGetANameOfTheirOwn) {
    const auto first = drivers::parse_sqlite_url("sqlite::memory:");
    const auto second = drivers::parse_sqlite_url("sqlite://:memory:");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->in_memory);
    EXPECT_TRUE(second->in_memory);
    // Each parse makes a fresh name, so connections meant to share one unnamed memory database
    // must be opened from the same parsed options.
    EXPECT_NE(first->filename, second->filename);

    const auto named = drivers::parse_sqlite_url("sqlite:scratch?mode=memory");
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->in_memory);
    EXPECT_EQ(named->filename, "/scratch");
    EXPECT_EQ(drivers::parse_sqlite_url("sqlite:////scratch?mode=memory")->filename, "/scratch");
}

TEST(SqliteUrl, RefusesWhatItCannotRead) {
    // The messages are compared whole, so rewording one in the parser means changing it here too.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"sqlite:", "the URL names no database file"},
        {"sqlite://?mode=rwc", "the URL names no database file"},
        {"sqlite:bad%zz.db", "invalid percent-encoding in `bad%zz.db`"},
        {"sqlite:bad%4", "invalid percent-encoding in `bad%4`"},
        {"sqlite:auth.db?mode=rwx", "invalid value `rwx` for query option `mode`: expected ro, rw, rwc or memory"},
        {"sqlite:auth.db?cache=none", "invalid value `none` for query option `cache`: expected shared or private"},
        {"sqlite:auth.db?journal_mode=wal", "unknown query option `journal_mode`"},
    };
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        const auto options = drivers::parse_sqlite_url(url);
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error(), message);
    }
}

}  // namespace
}  // namespace sentrel
