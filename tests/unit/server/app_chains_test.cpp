// Each middleware of the application's chains finds the request extensions it needs set by a
// middleware that runs before it: one that runs without them would do nothing, silently.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "middleware/extract_realm.hpp"
#include "middleware/account_throttle.hpp"
#include "support/process_pools_environment.hpp"
#include "support/stub_stores.hpp"
#include "support/unwired_app.hpp"

namespace sentrel::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A line for each extension that a middleware of the chain needs and none before it sets.
std::vector<std::string> unmet_needs(const http::Scope& scope) {
    std::set<std::type_index> provided;
    std::vector<std::string> unmet;
    for (const auto& link : scope.chain()) {
        for (const auto& need : link.needs) {
            if (!provided.contains(need)) {
                unmet.push_back(fmt::format("{}: {} needs {}, which nothing before it sets", scope.prefix(), link.name,
                                            boost::core::demangle(need.name())));
            }
        }
        provided.insert(link.provides.begin(), link.provides.end());
    }
    return unmet;
}

TEST(AppChains, EveryMiddlewareFindsWhatItNeedsSetBeforeIt) {
    const auto app = testing::unwired_app(testing::pools());
    std::vector<std::string> unmet;
    std::size_t needs = 0;
    for (const auto& scope : app->scopes()) {
        for (const auto& line : unmet_needs(scope)) unmet.push_back(line);
        for (const auto& link : scope.chain()) needs += link.needs.size();
    }
    EXPECT_THAT(unmet, IsEmpty());
    EXPECT_GT(needs, 0U) << "the chains declare no needs, so nothing was checked";
}

TEST(AppChains, AMiddlewareBeforeTheOneThatSetsWhatItNeedsIsFound) {
    testing::StubDatabase database;
    testing::StubSessionStore sessions;
    const middleware::AccountThrottle throttle(sessions);
    http::Scope without_realm("/login");
    without_realm.wrap(throttle.middleware());
    http::Scope realm_after("/login");
    realm_after.wrap(throttle.middleware()).wrap(middleware::extract_realm(database));
    http::Scope realm_before("/login");
    realm_before.wrap(middleware::extract_realm(database)).wrap(throttle.middleware());

    const std::string unmet = "/login: account_throttle needs sentrel_client::models::Realm, which nothing before it sets";
    EXPECT_THAT(unmet_needs(without_realm), ElementsAre(unmet));
    EXPECT_THAT(unmet_needs(realm_after), ElementsAre(unmet));
    EXPECT_THAT(unmet_needs(realm_before), IsEmpty());
}

}  // namespace
}  // namespace sentrel::server
