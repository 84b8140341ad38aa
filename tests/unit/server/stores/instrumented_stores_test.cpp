// The metrics decorators: each operation reaches the wrapped store with its arguments and its
// answer comes back unchanged; every call is timed once, and only failures of the store itself
// (not its refusals) count as errors.

#include "server/stores/instrumented_stores.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metrics/registry.hpp"
#include "support/run_coroutine.hpp"
#include "support/stub_stores.hpp"

namespace sentrel::testing {
namespace {

// The value of the scrape's sample `name` of `store`.
std::uint64_t store_sample(std::string_view name, std::string_view store) {
    // Each call takes a fresh scrape, so a sample reflects what has been recorded up to that
    // moment.
    const std::string scrape = metrics::registry().scrape();
    // Doubled braces are fmt's escape for literal ones. The key runs through the closing brace and
    // the space after it, so the value starts right behind it: in
    // `sentrel_store_errors_total{store="sessions",backend="stub"} 3` the rest begins with 3, and
    // stoull stops at the first character that is not a digit.
    const std::string key = fmt::format("{}{{store=\"{}\",backend=\"stub\"}} ", name, store);
    const std::size_t at = scrape.find(key);
    // A missing sample throws instead of reading as zero, so a renamed metric or label cannot pass
    // for an unchanged count.
    if (at == std::string::npos) throw std::runtime_error("no sample " + key);
    return std::stoull(scrape.substr(at + key.size()));
}

// Running totals of one store label. The registry outlives a single test, so the tests compare the
// difference between two readings, never the totals themselves.
struct StoreCounts {
    std::uint64_t operations;
    std::uint64_t errors;
};

StoreCounts counts_of(std::string_view store) {
    // The histogram's own count grows by one with each recorded duration, which makes it the
    // number of timed calls.
    return {store_sample("sentrel_store_operation_duration_seconds_count", store),
            store_sample("sentrel_store_errors_total", store)};
}

// Gives one operation for each outcome the decorator must tell apart: an answer, a refusal and a
// failure of the store.
class RealmsOnly final : public StubDatabase {
public:
    database::DbTask<std::optional<database::Realm>> get_realm(std::string_view realm_id) override {
        database::Realm realm;
        // Echoing the id back lets the caller see that the argument arrived.
        realm.id = std::string(realm_id);
        co_return realm;
    }
    database::DbTask<void> create_realm(const database::Realm& realm) override {
        co_return std::unexpected(database::AuthDbError::Conflict("realm " + realm.id + " exists"));
    }
    database::DbTask<std::vector<database::Realm>> list_realms() override {
        co_return std::unexpected(database::AuthDbError::Query("disk I/O error"));
    }
};

TEST(InstrumentedStores, CredentialOperationsPassThroughAndStoreFailuresCount) {
    const auto store = server::stores::instrumented(std::make_shared<RealmsOnly>(), "stub");
    // The decorator is made before this first reading, which needs both samples to exist before
    // any operation has run.
    const StoreCounts before = counts_of("credentials");
    database::Realm realm;
    realm.id = "taken";
    run_coroutine([&]() -> boost::asio::awaitable<void> {
        const auto found = co_await store->get_realm("r1");
        EXPECT_EQ(found.value()->id, "r1");
        const auto created = co_await store->create_realm(realm);
        // The id in the message comes from the realm passed in, so equal text shows both the
        // argument and the error came through.
        EXPECT_EQ(created.error().message(), database::AuthDbError::Conflict("realm taken exists").message());
        const auto listed = co_await store->list_realms();
        EXPECT_EQ(listed.error().kind(), database::AuthDbError::Kind::Query);
    });
    const StoreCounts after = counts_of("credentials");
    // Refused and failed calls are timed as well: one success, one conflict and one query error
    // make 3.
    EXPECT_EQ(after.operations - before.operations, 3u);
    EXPECT_EQ(after.errors - before.errors, 1u) << "a conflict is the store's answer, not its failure";
}

class PingOnly final : public StubSessionStore {
public:
    // Read anew at each ping, so a test can change the outcome between two calls.
    bool answering = true;

    session::SessionTask<void> ping() override {
        if (!answering) co_return std::unexpected(session::AuthError::Generic("connection refused"));
        co_return std::expected<void, session::AuthError>{};
    }
};

TEST(InstrumentedStores, EverySessionStoreFailureCounts) {
    const auto inner = std::make_shared<PingOnly>();
    const auto store = server::stores::instrumented(inner, "stub");
    const StoreCounts before = counts_of("sessions");
    run_coroutine([&]() -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await store->ping());
        // The test and the decorator share this object, so the change shows in the next call
        // through `store`.
        inner->answering = false;
        EXPECT_EQ((co_await store->ping()).error().message(), "connection refused");
    });
    const StoreCounts after = counts_of("sessions");
    EXPECT_EQ(after.operations - before.operations, 2u);
    // Two pings, of which only the second fails, so operations grow by 2 and errors by 1.
    EXPECT_EQ(after.errors - before.errors, 1u);
}

}  // namespace
}  // namespace sentrel::testing
