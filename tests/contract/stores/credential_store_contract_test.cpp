// One suite for every SQL credential store: AppRole secret ids (expiry, the use count, one
// secret id spent by several callers at once) and the writes that decide who administers the
// server (one holder per identity, the last super administrator able to log in), alone and
// racing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "contract/stores/credential_backends.hpp"
#include "support/at_once.hpp"

namespace sentrel::testing {
using sentrel_client::models::Admin;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;
using sentrel_client::models::UserPass;

namespace {

namespace asio = boost::asio;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::uint8_t> digest(std::string_view text) {
    const auto hash = crypto::sha256(text);
    return {hash.begin(), hash.end()};
}

database::AppRole deployer() {
    database::AppRole role;
    role.name = "deployer";
    role.role_id = "role-id-1";
    role.secret_id_ttl_secs = 600;
    role.token_ttl_secs = 3600;
    return role;
}

database::AppSecretId secret_id(std::string accessor, std::int64_t uses, std::int64_t expiry) {
    database::AppSecretId made;
    made.secret_id_hash = digest(accessor);  // the accessor doubles as the secret text
    made.accessor = std::move(accessor);
    made.role_name = "deployer";
    made.num_uses_remaining = uses;
    made.expiry = expiry;
    return made;
}

template <class Backend>
class CredentialStoreContract : public Backend {};

using Backends = ::testing::Types<SqliteCredentialBackend, PostgresCredentialBackend, MySqlCredentialBackend>;
class BackendNames {
public:
    template <class Backend>
    static std::string GetName(int) {
        return Backend::name;
    }
};
TYPED_TEST_SUITE(CredentialStoreContract, Backends, BackendNames);

// How many of `attempts` consumptions in a row a secret id allows.
struct UseCase {
    const char* accessor;
    std::int64_t uses;
    std::int64_t expiry_offset;  // from now; 0 stores an expiry of 0 (never ends)
    int attempts;
    int accepted;
};

TYPED_TEST(CredentialStoreContract, SecretIdsEndByExpiryOrByTheirUses) {
    const std::vector<UseCase> cases{
        {"single", 1, 0, 3, 1},
        {"three", 3, 0, 5, 3},
        {"unlimited", -1, 0, 4, 4},
        {"zero-is-unlimited", 0, 0, 4, 4},
        {"ended-an-hour-ago", 5, -3600, 2, 0},
        {"ended-a-second-ago", 5, -1, 2, 0},
        {"ends-in-an-hour", 2, 3600, 3, 2},
        {"expiry-at-the-64-bit-limit", 1, std::numeric_limits<std::int64_t>::max(), 2, 1},
    };
    const std::int64_t now = unix_now();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(deployer()));
        for (const UseCase& use : cases) {
            const std::int64_t expiry =
                use.expiry_offset == 0 || use.expiry_offset == std::numeric_limits<std::int64_t>::max()
                    ? use.expiry_offset
                    : now + use.expiry_offset;
            take(co_await store.create_secret_id(secret_id(use.accessor, use.uses, expiry)));
            int accepted = 0;
            for (int attempt = 0; attempt < use.attempts; ++attempt) {
                const auto spent = take(co_await store.consume_secret_id("deployer", digest(use.accessor)));
                if (spent) {
                    EXPECT_EQ(*spent, use.accessor);
                    ++accepted;
                }
            }
            EXPECT_EQ(accepted, use.accepted) << use.accessor;
        }
        EXPECT_FALSE(take(co_await store.consume_secret_id("other-role", digest("unlimited"))))
            << "a secret id belongs to its role";
        EXPECT_FALSE(take(co_await store.consume_secret_id("deployer", digest("never-issued"))));
    });
}

// Callers that race for the same secret id share out exactly its uses: the consumption reads
// and spends within one transaction.
TYPED_TEST(CredentialStoreContract, ConcurrentCallersShareOutExactlyTheUses) {
    constexpr int callers = 8;
    const std::vector<std::pair<std::string, int>> secrets{{"raced-once", 1}, {"raced-thrice", 3}};
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(deployer()));
        for (const auto& [accessor, uses] : secrets) {
            take(co_await store.create_secret_id(secret_id(accessor, uses, 0)));
            std::atomic<int> finished = 0;
            std::atomic<int> accepted = 0;
            std::atomic<int> failed = 0;
            const auto executor = co_await asio::this_coro::executor;
            for (int caller = 0; caller < callers; ++caller) {
                asio::co_spawn(
                    executor,
                    [&, accessor = accessor]() -> asio::awaitable<void> {
                        const auto spent = co_await store.consume_secret_id("deployer", digest(accessor));
                        if (!spent) {
                            ++failed;
                        } else if (*spent) {
                            ++accepted;
                        }
                        ++finished;
                    },
                    asio::detached);
            }
            while (finished < callers) co_await sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(failed.load(), 0) << accessor;
            EXPECT_EQ(accepted.load(), uses) << accessor;
        }
    });
}


// An administrator of the one realm `realm` ("" for none); braced lists stay out of the
// coroutines, which GCC 12 mishandles.
Admin admin_record(std::string id, std::string realm, std::optional<std::string> userpass = std::nullopt) {
    Admin made;
    made.id = std::move(id);
    if (!realm.empty()) made.realms.push_back(std::move(realm));
    made.userpass = std::move(userpass);
    return made;
}

std::map<std::string, std::string> wallet_credentials() { return {{"issuer", "wallet"}, {"subject", "42"}}; }

const std::string identity_taken = "another administrator already holds this identity";
const std::string last_super_admin = "the last super administrator cannot be removed";

// The Conflict text of a refused write; "" for a success, the whole text for other failures.
template <class T>
std::string conflict_of(const std::expected<T, database::AuthDbError>& result) {
    if (result) return "";
    return result.error().kind() == database::AuthDbError::Kind::Conflict ? result.error().text() : result.error().message();
}

TYPED_TEST(CredentialStoreContract, AnIdentityHasOneHolder) {
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // The seeded super administrator "admin" holds the password identity "admin".
        Admin held = take(co_await store.get_admin("admin")).value();
        held.jwt = "admin-subject";
        held.fido2 = "admin-key";
        held.digital_credentials = wallet_credentials();
        held.client_certificate = "CN=admin";
        EXPECT_EQ(conflict_of(co_await store.update_admin(held)), "") << "a record keeps its own identities";
        take(co_await store.create_admin(admin_record("bbb", "")));

        std::vector<Admin> shadows(5, admin_record("aaa", ""));
        shadows[0].userpass = "admin";
        shadows[1].jwt = "admin-subject";
        shadows[2].fido2 = "admin-key";
        shadows[3].digital_credentials = wallet_credentials();
        shadows[4].client_certificate = "CN=admin";
        for (Admin shadow : shadows) {
            EXPECT_EQ(conflict_of(co_await store.create_admin(shadow)), identity_taken);
            shadow.id = "bbb";
            EXPECT_EQ(conflict_of(co_await store.update_admin(shadow)), identity_taken);
        }
        EXPECT_FALSE(take(co_await store.get_admin("aaa"))) << "a refused creation writes nothing";
        EXPECT_EQ(take(co_await store.get_admin("bbb"))->userpass, std::nullopt) << "a refused update writes nothing";
        // Other values, letter cases and trailing blanks are other identities.
        for (const char* other : {"Admin", "admin ", "admin2"}) {
            Admin different = admin_record("bbb", "", other);
            EXPECT_EQ(conflict_of(co_await store.update_admin(different)), "") << other;
        }
    });
}

// Two writers giving one identity to two records at once: exactly one of them succeeds,
// whether both create or one replaces a record while the other creates one.
TYPED_TEST(CredentialStoreContract, RacingWritersGiveAnIdentityOnce) {
    constexpr int rounds = 30;
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        AtOnce at_once(co_await asio::this_coro::executor);
        std::vector<std::string> outcomes(4 * rounds);
        // The records the writes borrow until they are done.
        std::vector<Admin> written;
        written.reserve(4 * rounds);
        for (int round = 0; round < rounds; ++round) {
            const std::string both = fmt::format("both-{}", round);
            const std::string mixed = fmt::format("mixed-{}", round);
            take(co_await store.create_admin(admin_record("replaced-" + mixed, "")));
            written.push_back(admin_record("first-" + both, "", both));
            written.push_back(admin_record("second-" + both, "", both));
            written.push_back(admin_record("replaced-" + mixed, "", mixed));
            written.push_back(admin_record("created-" + mixed, "", mixed));
            for (int slot = 4 * round; slot < 4 * round + 4; ++slot) {
                const auto keep_outcome = [&, slot](auto result) { outcomes[slot] = conflict_of(result); };
                if (slot % 4 == 2) {
                    at_once.start(store.update_admin(written[slot]), keep_outcome);
                } else {
                    at_once.start(store.create_admin(written[slot]), keep_outcome);
                }
            }
        }
        co_await at_once.all_done();
        for (int round = 0; round < rounds; ++round) {
            for (int pair = 0; pair < 2; ++pair) {
                const std::string& one = outcomes[4 * round + 2 * pair];
                const std::string& other = outcomes[4 * round + 2 * pair + 1];
                const bool exactly_one = (one.empty() && other == identity_taken) || (other.empty() && one == identity_taken);
                EXPECT_TRUE(exactly_one) << (pair == 0 ? "two creations" : "a replacement and a creation") << " in round "
                                         << round << ": '" << one << "' and '" << other << "'";
            }
            const std::string both = fmt::format("both-{}", round);
            EXPECT_EQ(take(co_await store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, both)).size(), 1u);
        }
    });
}

// A write that may take the seeded super administrator "admin" away.
struct Removal {
    const char* name;
    std::function<database::DbTask<void>(database::Database&)> run;
    bool removes_every_super_admin = false;
};

Realm realm_named(std::string id) {
    Realm realm;
    realm.id = std::move(id);
    return realm;
}

database::DbTask<void> replace(database::Database& store, Admin replacement) { co_return co_await store.update_admin(replacement); }

const std::vector<Removal>& removals_of_admin() {
    static const std::vector<Removal> removals{
        {"deleting the record", [](database::Database& store) { return store.delete_admin("admin"); }},
        {"replacing it without realm '_'",
         [](database::Database& store) { return replace(store, admin_record("admin", "r1", "admin")); }},
        {"replacing it with a userpass that names no login",
         [](database::Database& store) { return replace(store, admin_record("admin", "_", "other")); }},
        {"replacing it without userpass", [](database::Database& store) { return replace(store, admin_record("admin", "_")); }},
        {"deleting its login", [](database::Database& store) { return store.delete_userpass("_", "admin"); }},
        {"deleting its logins in every realm", [](database::Database& store) { return store.delete_userpass_by_username("admin"); }},
        {"deleting realm '_'", [](database::Database& store) { return store.delete_realm("_"); }, true},
    };
    return removals;
}

// A second super administrator that logs in through an identity provider.
Admin second_super_admin() {
    Admin second = admin_record("second", "_");
    second.jwt = "second-subject";
    return second;
}

// Makes "admin" the seeded super administrator again, with its login, whatever a removal left.
database::DbTask<void> restore_admin(database::Database& store) {
    Admin admin = admin_record("admin", "_", "admin");
    if (take(co_await store.get_admin("admin"))) {
        take(co_await store.update_admin(admin));
    } else {
        take(co_await store.create_admin(admin));
    }
    if (!take(co_await store.get_userpass("_", "admin"))) {
        UserPass login;
        login.realm = "_";
        login.username = "admin";
        login.password_hash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
        take(co_await store.create_userpass(login));
    }
    co_return std::expected<void, database::AuthDbError>{};
}

TYPED_TEST(CredentialStoreContract, TheLastSuperAdministratorAbleToLogInStays) {
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r1")));
        // Listed in "_" but without a login: it counts for nothing.
        take(co_await store.create_admin(admin_record("ghost", "_", "ghost")));
        const Admin before = take(co_await store.get_admin("admin")).value();
        for (const Removal& removal : removals_of_admin()) {
            EXPECT_EQ(conflict_of(co_await removal.run(store)), last_super_admin) << removal.name;
            EXPECT_EQ(take(co_await store.get_admin("admin")), before) << removal.name << ": a refused write changes nothing";
            EXPECT_TRUE(take(co_await store.get_userpass("_", "admin"))) << removal.name;
            EXPECT_TRUE(take(co_await store.get_realm("_"))) << removal.name;
        }
        for (const Removal& removal : removals_of_admin()) {
            take(co_await store.create_admin(second_super_admin()));
            // Realm "_" takes every super administrator with it.
            const std::string expected = removal.removes_every_super_admin ? last_super_admin : std::string();
            EXPECT_EQ(conflict_of(co_await removal.run(store)), expected) << removal.name << ", with a second one";
            take(co_await restore_admin(store));
            take(co_await store.delete_admin("second"));
        }
    });
}

// Two writers removing one each of the last two super administrators: one of them is refused.
TYPED_TEST(CredentialStoreContract, RacingRemovalsLeaveOneSuperAdministrator) {
    constexpr int rounds = 30;
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_admin(second_super_admin()));
        for (int round = 0; round < rounds; ++round) {
            AtOnce at_once(co_await asio::this_coro::executor);
            std::string first;
            std::string second;
            if (round % 2 == 0) {
                at_once.start(store.delete_admin("admin"), [&](auto result) { first = conflict_of(result); });
            } else {
                at_once.start(store.delete_userpass("_", "admin"), [&](auto result) { first = conflict_of(result); });
            }
            at_once.start(store.delete_admin("second"), [&](auto result) { second = conflict_of(result); });
            co_await at_once.all_done();
            const bool exactly_one = (first.empty() && second == last_super_admin) ||
                                     (second.empty() && first == last_super_admin);
            EXPECT_TRUE(exactly_one) << "round " << round << ": '" << first << "' and '" << second << "'";

            // Back to two for the next round.
            if (!take(co_await store.get_admin("second"))) take(co_await store.create_admin(second_super_admin()));
            take(co_await restore_admin(store));
        }
    });
}

}  // namespace
}  // namespace sentrel::testing
