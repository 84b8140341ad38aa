#pragma once
// A store on a fresh file, opened once per test on the test's own event loop.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "support/run_coroutine.hpp"
#include "support/sqlite_store.hpp"

namespace sentrel::testing {

class StoreTest : public ::testing::Test {
protected:
    // Runs `body(store)` with the store open; the store closes before the loop ends.
    void with_store(std::function<boost::asio::awaitable<void>(database::Database&)> body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            auto store = take(co_await file_.open());
            co_await body(*store);
        });
    }

    SqliteStoreFile file_;
};

// Lists built outside coroutine bodies: GCC 12 miscompiles braced lists of class type there.
template <class... Texts>
std::vector<std::string> strings(Texts... texts) {
    std::vector<std::string> result;
    (result.emplace_back(texts), ...);
    return result;
}

inline sentrel_client::models::Realm realm_named(std::string id) {
    sentrel_client::models::Realm realm;
    realm.id = std::move(id);
    realm.session_max_age_seconds = 600;
    realm.session_max_stale_age_seconds = 300;
    return realm;
}

inline sentrel_client::models::UserPass credential(std::string realm, std::string username, std::string hash = "$argon2id$stub") {
    sentrel_client::models::UserPass result;
    result.realm = std::move(realm);
    result.username = std::move(username);
    result.password_hash = std::move(hash);
    return result;
}

}  // namespace sentrel::testing
