#pragma once
// Texts that no SQL credential store may take as they are: realm ids with a byte outside ASCII
// letters, digits, "_" and "-", and any text holding a NUL byte, which a driver could cut there
// and so act on a different key. Run against each database's store.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "unit/database/store_fixture.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::testing {

struct RefusedRealmId {
    std::string_view name;
    std::string id;
    std::string_view failure_start;
};

inline constexpr std::string_view nul_refusal = "DB query error: text holds a NUL byte";
inline constexpr std::string_view check_refusal = "DB query error: ";

inline std::vector<RefusedRealmId> refused_realm_ids() {
    using namespace std::string_literals;
    return {
        {"NUL inside", "ab\0cd"s, nul_refusal},
        {"NUL at the end", "abc\0"s, nul_refusal},
        {"NUL alone", "\0"s, nul_refusal},
        {"trailing line feed", "abc\n", check_refusal},
        {"line feed inside", "ab\ncd", check_refusal},
        {"trailing space", "abc ", check_refusal},
        {"empty", "", check_refusal},
        {"not ASCII", "r\xC3\xA9", check_refusal},
    };
}

// Every refused id fails with its text and leaves no realm behind; a NUL in any other bound text
// fails the lookup instead of finding the row its first bytes name.
inline boost::asio::awaitable<void> expect_refused_texts(database::Database& store) {
    const auto cases = refused_realm_ids();
    for (const auto& refused : cases) {
        auto created = co_await store.create_realm(realm_named(refused.id));
        EXPECT_TRUE(failure_text(created).starts_with(refused.failure_start))
            << refused.name << ": " << failure_text(created);
    }
    const std::size_t seeded = take(co_await store.list_realms()).size();

    take(co_await store.create_realm(realm_named("r")));
    take(co_await store.create_userpass(credential("r", "alice")));
    using namespace std::string_literals;
    const std::string cut_username = "alice\0x"s;
    const std::string cut_realm = "r\0"s;
    EXPECT_EQ(failure_text(co_await store.get_userpass("r", cut_username)), nul_refusal);
    EXPECT_EQ(failure_text(co_await store.get_realm(cut_realm)), nul_refusal);
    EXPECT_EQ(failure_text(co_await store.delete_realm(cut_realm)), nul_refusal);
    EXPECT_EQ(failure_text(co_await store.find_admins_by_auth_scheme(sentrel_client::models::AuthScheme::UsernamePassword, "admin\0"s)),
              nul_refusal);
    EXPECT_TRUE(take(co_await store.get_userpass("r", "alice")).has_value());
    EXPECT_EQ(take(co_await store.list_realms()).size(), seeded + 1);
}

}  // namespace sentrel::testing
