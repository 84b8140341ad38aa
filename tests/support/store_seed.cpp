#include "support/process_pools_environment.hpp"
#include "support/store_seed.hpp"

#include <stdexcept>

#include "database/passwords.hpp"
#include "server/stores/database_factory.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::testing {

namespace {

using sentrel_client::models::Realm;
using sentrel_client::models::UserPass;

boost::asio::awaitable<void> seed(std::string database, std::vector<Realm> realms, std::vector<SeedCredential> credentials) {
    config::DatabaseParams params;
    params.connection_url = "sqlite://" + database;
    params.max_connections = 1;
    params.auto_init_schema = false;
    auto store = take(co_await server::stores::create_database(testing::pools().cpu, params));
    for (const Realm& realm : realms) {
        if (auto created = co_await store->create_realm(realm); !created) {
            throw std::runtime_error("realm '" + realm.id + "' not seeded: " + created.error().message());
        }
    }
    for (const SeedCredential& credential : credentials) {
        auto hash = take(co_await database::hash_password_with_argon2(testing::pools().cpu, credential.password));
        const UserPass record{.realm = credential.realm, .username = credential.username, .password_hash = std::move(hash),
                              .password_input = std::nullopt, .change_password = credential.change_password,
                              .roles = credential.roles, .extra_claims = credential.extra_claims};
        if (auto created = co_await store->create_userpass(record); !created) {
            throw std::runtime_error("credential '" + credential.username + "' not seeded: " + created.error().message());
        }
    }
}

}  // namespace

void seed_sqlite_store(const std::filesystem::path& database, const std::vector<Realm>& realms,
                       const std::vector<SeedCredential>& credentials) {
    run_coroutine(seed(database.string(), realms, credentials));
}

Realm password_realm(std::string id) {
    Realm realm;
    realm.id = std::move(id);
    realm.session_max_age_seconds = 3600;
    realm.session_max_stale_age_seconds = 3600;
    realm.auth_params.username_password_params.emplace();
    return realm;
}

}  // namespace sentrel::testing
