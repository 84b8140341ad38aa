// The credential store contract for realms: round trips, concurrent reads, what a deletion takes
// along, and the texts that no store may take (ids outside the letter set, NUL bytes).

#include "contract/stores/credential_store_contract.hpp"

namespace sentrel::testing {
namespace {

std::vector<std::string> realm_ids(const std::vector<Realm>& realms) {
    std::vector<std::string> result;
    for (const auto& realm : realms) result.push_back(realm.id);
    return result;
}

Realm realm_with_providers() {
    using sentrel_client::params::IdpParams;
    using sentrel_client::params::JwtParams;
    using sentrel_client::params::TotpRealmParams;
    Realm realm = realm_named("b");
    realm.certificate_max_age_seconds = 900;
    realm.auth_params.jwt_params = JwtParams{
        .idp_params = {IdpParams{.jwt_issuer_uri = "https://idp", .jwks_uri = "https://idp/jwks", .jwt_audience = "api"}},
        .smallest_refresh_interval_seconds = 30};
    realm.auth_params.totp_params = TotpRealmParams{.algorithm = "SHA256", .step = 60};
    return realm;
}

TYPED_TEST(CredentialStoreContract, RealmsRoundTripUpdateListAndConflict) {
    const Realm with_providers = realm_with_providers();
    const auto listed = strings("B", "_", "b");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        Realm realm = with_providers;
        take(co_await store.create_realm(realm));
        EXPECT_EQ(take(co_await store.get_realm("b")), realm);
        EXPECT_EQ(failure_text(co_await store.create_realm(realm_named("b"))), "realm 'b' already exists");
        EXPECT_EQ(take(co_await store.get_realm("b")), realm);

        realm.session_max_age_seconds = 7;
        realm.certificate_max_age_seconds = 9;
        realm.auth_params.totp_params.reset();
        take(co_await store.update_realm(realm));
        EXPECT_EQ(take(co_await store.get_realm("b")), realm);

        take(co_await store.create_realm(realm_named("B")));
        EXPECT_EQ(realm_ids(take(co_await store.list_realms())), listed);

        // Unknown keys: nothing found, nothing changed, no error.
        EXPECT_FALSE(take(co_await store.get_realm("nope")).has_value());
        take(co_await store.update_realm(realm_named("nope")));
        take(co_await store.delete_realm("nope"));
        EXPECT_FALSE(take(co_await store.get_realm("nope")).has_value());
    });
}

// Many reads at once of the same realms and of missing ones: each caller gets the realm it named
// (ids compare byte for byte), and reads asked for after an update all see it.
TYPED_TEST(CredentialStoreContract, ConcurrentRealmReadsEachGetTheRealmTheyNamed) {
    const std::vector<std::string> named{"a", "b", "nope", "A", "a", "b", "b"};
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        Realm b = realm_with_providers();
        const Realm a = realm_named("a");
        take(co_await store.create_realm(a));
        take(co_await store.create_realm(b));
        const auto read_at_once = [&]() -> asio::awaitable<std::vector<std::optional<Realm>>> {
            std::vector<std::optional<Realm>> got(20 * named.size());
            AtOnce at_once(co_await asio::this_coro::executor);
            for (std::size_t i = 0; i < got.size(); ++i) {
                at_once.start(store.get_realm(named[i % named.size()]),
                              [&got, i](auto result) { got[i] = take(std::move(result)); });
            }
            co_await at_once.all_done();
            co_return got;
        };
        const auto expect_each_named = [&](const std::vector<std::optional<Realm>>& got) {
            for (std::size_t i = 0; i < got.size(); ++i) {
                const std::string& id = named[i % named.size()];
                const std::optional<Realm> wanted = id == "a" ? std::optional(a) : id == "b" ? std::optional(b)
                                                                                            : std::nullopt;
                EXPECT_EQ(got[i], wanted) << "read " << i << " of '" << id << "'";
            }
        };
        expect_each_named(co_await read_at_once());
        b.session_max_age_seconds = 7;
        take(co_await store.update_realm(b));
        expect_each_named(co_await read_at_once());
    });
}

TYPED_TEST(CredentialStoreContract, DeletingARealmTakesItsCredentialsAndAdministratorLinks) {
    const Admin ops = admin_record("ops", "r");
    const auto only_admin_realm = strings("_");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice")));
        Admin linked = ops;
        linked.realms.push_back("_");
        take(co_await store.create_admin(linked));

        take(co_await store.delete_realm("r"));
        EXPECT_TRUE(take(co_await store.list_userpass_by_realm("r")).empty());
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "alice", "x")), "Invalid credentials");
        EXPECT_EQ(take(co_await store.get_admin("ops"))->realms, only_admin_realm);
    });
}

// Texts that no store may take as they are: realm ids with a byte outside ASCII letters, digits,
// "_" and "-", and any text holding a NUL byte, which a driver could cut there and so act on a
// different key.
struct RefusedRealmId {
    std::string_view name;
    std::string id;
    std::string_view failure_start;
};

constexpr std::string_view nul_refusal = "DB query error: text holds a NUL byte";
constexpr std::string_view check_refusal = "DB query error: ";

std::vector<RefusedRealmId> refused_realm_ids() {
    using namespace std::string_literals;
    return {
        {"NUL inside", "ab\0cd"s, nul_refusal},
        {"NUL at the end", "abc\0"s, nul_refusal},
        {"NUL alone", "\0"s, nul_refusal},
        {"trailing line feed", "abc\n", check_refusal},
        {"line feed inside", "ab\ncd", check_refusal},
        {"trailing space", "abc ", check_refusal},
        {"space inside", "a b", check_refusal},
        {"semicolon", "a;b", check_refusal},
        {"empty", "", check_refusal},
        {"not ASCII", "r\xC3\xA9", check_refusal},
        {"not ASCII alone", "\xC3\xBC", check_refusal},
    };
}

// Every refused id fails with its text and leaves no realm behind; a NUL in any other bound text
// fails the lookup instead of finding the row its first bytes name.
TYPED_TEST(CredentialStoreContract, TextsWithNulAndIdsOutsideTheLetterSetAreRefused) {
    const auto cases = refused_realm_ids();
    using namespace std::string_literals;
    const std::string cut_username = "alice\0x"s;
    const std::string cut_realm = "r\0"s;
    const std::string cut_admin = "admin\0"s;
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        for (const auto& refused : cases) {
            auto created = co_await store.create_realm(realm_named(refused.id));
            EXPECT_TRUE(failure_text(created).starts_with(refused.failure_start))
                << refused.name << ": " << failure_text(created);
        }
        const std::size_t seeded = take(co_await store.list_realms()).size();

        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice")));
        EXPECT_EQ(failure_text(co_await store.get_userpass("r", cut_username)), nul_refusal);
        EXPECT_EQ(failure_text(co_await store.get_realm(cut_realm)), nul_refusal);
        EXPECT_EQ(failure_text(co_await store.delete_realm(cut_realm)), nul_refusal);
        EXPECT_EQ(failure_text(co_await store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, cut_admin)),
                  nul_refusal);
        EXPECT_TRUE(take(co_await store.get_userpass("r", "alice")).has_value());
        EXPECT_EQ(take(co_await store.list_realms()).size(), seeded + 1);
    });
}

}  // namespace
}  // namespace sentrel::testing
