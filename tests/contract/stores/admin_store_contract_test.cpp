// The credential store contract for administrators: round trips, links and identities, one holder
// per identity, the last super administrator able to log in, and the serialised writes that read
// first, alone and racing.

#include "contract/stores/credential_store_contract.hpp"

namespace sentrel::testing {
namespace {

std::map<std::string, std::string> wallet_credentials() { return {{"issuer", "wallet"}, {"subject", "42"}}; }

const std::string identity_taken = "another administrator already holds this identity";
const std::string last_super_admin = "the last super administrator cannot be removed";

// The Conflict text of a refused write; "" for a success, the whole text for other failures.
template <class T>
std::string conflict_of(const std::expected<T, database::AuthDbError>& result) {
    if (result) return "";
    // A Conflict gives its bare text for comparison with the constants above. Other kinds give
    // message(), so that the cause shows up in the failed expectation. A success gives "", which
    // equals neither refusal.
    return result.error().kind() == database::AuthDbError::Kind::Conflict ? result.error().text() : result.error().message();
}

TYPED_TEST(CredentialStoreContract, AnIdentityHasOneHolder) {
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // The seeded super administrator "admin" holds the password identity "admin".
        Admin held = take(co_await store.get_admin("admin")).value();
        // Fills in the four other identities on the seeded record, so that each of the five kinds
        // has a holder to collide with. Each shadow below then repeats a single one of them.
        held.jwt = "admin-subject";
        held.fido2 = "admin-key";
        held.digital_credentials = wallet_credentials();
        held.client_certificate = "CN=admin";
        // The search for another holder has to skip the record being written, or an administrator
        // with an identity could not be updated at all.
        EXPECT_EQ(conflict_of(co_await store.update_admin(held)), "") << "a record keeps its own identities";
        take(co_await store.create_admin(admin_record("bbb", "")));

        std::vector<Admin> shadows(5, admin_record("aaa", ""));
        shadows[0].userpass = "admin";
        shadows[1].jwt = "admin-subject";
        shadows[2].fido2 = "admin-key";
        shadows[3].digital_credentials = wallet_credentials();
        shadows[4].client_certificate = "CN=admin";
        // The loop copies each shadow because its id changes to "bbb" between the two attempts:
        // the first tries the identity on a new record, the second on an existing one.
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
        // The reserve is needed for more than speed: started writes hold references into the
        // vector, and a reallocation at a later push_back would leave them dangling. The 4 * 30 =
        // 120 records fit.
        written.reserve(4 * rounds);
        for (int round = 0; round < rounds; ++round) {
            const std::string both = fmt::format("both-{}", round);
            const std::string mixed = fmt::format("mixed-{}", round);
            // Awaited before the four writes of the round start, so that update_admin finds the
            // record it replaces.
            take(co_await store.create_admin(admin_record("replaced-" + mixed, "")));
            // Each round fills four slots: 4r and 4r + 1 compete for "both", 4r + 2 (the update)
            // and 4r + 3 (a creation) for "mixed". In round 3 these are slots 12 to 15.
            written.push_back(admin_record("first-" + both, "", both));
            written.push_back(admin_record("second-" + both, "", both));
            written.push_back(admin_record("replaced-" + mixed, "", mixed));
            written.push_back(admin_record("created-" + mixed, "", mixed));
            for (int slot = 4 * round; slot < 4 * round + 4; ++slot) {
                // `slot` is captured by value, since the callback may run after the loop variable
                // has moved on.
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
                // One success is not enough: the loser must have been refused with identity_taken.
                // A deadlock or another database error would leave a different text and fail the
                // check.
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

// As a coroutine with a by-value parameter it keeps the record alive until update_admin is done. A
// lambda that passed a temporary and returned the task directly would leave the write with a
// dangling reference.
database::DbTask<void> replace(database::Database& store, Admin replacement) { co_return co_await store.update_admin(replacement); }

const std::vector<Removal>& removals_of_admin() {
    // Built once, on the first call. The entries attack the record, its link to "_", the login
    // name it holds, the login row and the realm, since losing one of these ends its standing as a
    // super administrator who can log in.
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
    // No userpass is set, so there is no login row that could go missing. The jwt subject is what
    // lets this one count as able to log in.
    Admin second = admin_record("second", "_");
    second.jwt = "second-subject";
    return second;
}

// Makes "admin" the seeded super administrator again, with its login, whatever a removal left.
database::DbTask<void> restore_admin(database::Database& store) {
    // A removal may leave the record gone, replaced or intact, and the login gone or intact, so
    // both are looked up before anything is written. Realm "_" must still exist.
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
        // The replacement without "_" links to r1. If that realm were missing, the write could
        // fail for that reason instead of the expected one.
        take(co_await store.create_realm(realm_named("r1")));
        // Listed in "_" but without a login: it counts for nothing.
        take(co_await store.create_admin(admin_record("ghost", "_", "ghost")));
        const Admin before = take(co_await store.get_admin("admin")).value();
        // In this first pass "admin" is the last one and each removal must be refused. As nothing
        // changes, nothing has to be restored in between.
        for (const Removal& removal : removals_of_admin()) {
            EXPECT_EQ(conflict_of(co_await removal.run(store)), last_super_admin) << removal.name;
            EXPECT_EQ(take(co_await store.get_admin("admin")), before) << removal.name << ": a refused write changes nothing";
            EXPECT_TRUE(take(co_await store.get_userpass("_", "admin"))) << removal.name;
            EXPECT_TRUE(take(co_await store.get_realm("_"))) << removal.name;
        }
        // While "second" exists the same removals must go through, except for realm "_". This
        // shows that the refusals came from counting the super administrators and not from
        // shielding "admin" by name.
        for (const Removal& removal : removals_of_admin()) {
            take(co_await store.create_admin(second_super_admin()));
            // Realm "_" takes every super administrator with it.
            const std::string expected = removal.removes_every_super_admin ? last_super_admin : std::string();
            EXPECT_EQ(conflict_of(co_await removal.run(store)), expected) << removal.name << ", with a second one";
            // The order matters: "admin" must be able to log in again before "second" is deleted,
            // or that deletion would itself be refused as taking the last one.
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
            // Each round gets its own AtOnce and waits for it, since it needs the state restored
            // at the end of the round before. The rounds cannot overlap as those of the identity
            // race do.
            AtOnce at_once(co_await asio::this_coro::executor);
            std::string first;
            std::string second;
            // Even rounds delete the record of "admin", odd rounds its login. In neither case do
            // the two writers remove the same row, so locks on the removed rows alone would not
            // make them see each other.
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

// --- Administrator writes that read first ---

using sentrel_client::error::AuthError;

// The writes below return AuthError while the store reports AuthDbError. The last checks of the
// test rely on the Conflict text surviving this conversion.
AuthError refused(const database::AuthDbError& error) { return database::to_auth_error(error); }

// Reads the record and writes it back with one more realm.
database::AdminWriteTask add_realm_to(database::Database& store, std::string admin_id, std::string realm_id) {
    // Between this read and the update below a concurrent writer could slip in, and its realm
    // would be lost when the older list is written back. write_admins has to close that gap.
    auto admin = co_await store.get_admin(admin_id);
    if (!admin) co_return std::unexpected(refused(admin.error()));
    if (!*admin) co_return std::unexpected(AuthError::BadRequest("no record " + admin_id));
    (*admin)->realms.push_back(std::move(realm_id));
    if (auto updated = co_await store.update_admin(**admin); !updated) co_return std::unexpected(refused(updated.error()));
    co_return std::expected<void, AuthError>{};
}

// Creates the record of `realm_id` unless an administrator lists the realm already.
database::AdminWriteTask claim_realm(database::Database& store, std::string admin_id, std::string realm_id) {
    // Several administrators may list one realm, as "_" shows, so the claim depends on this read
    // staying true until the record is created. No existing row stands for the claim, so there is
    // none that a writer could lock.
    auto admins = co_await store.list_admins();
    if (!admins) co_return std::unexpected(refused(admins.error()));
    for (const Admin& admin : *admins) {
        if (std::ranges::find(admin.realms, realm_id) != admin.realms.end()) {
            co_return std::unexpected(AuthError::Forbidden(realm_id + " has an administrator"));
        }
    }
    if (auto created = co_await store.create_admin(admin_record(admin_id, realm_id)); !created) {
        co_return std::unexpected(refused(created.error()));
    }
    co_return std::expected<void, AuthError>{};
}

// Writes, then refuses: nothing of it stays.
database::AdminWriteTask write_then_refuse(database::Database& store) {
    // The first write succeeds, so the record has already gained its realm when the refusal is
    // returned. The error result is what must make write_admins undo it.
    if (auto written = co_await add_realm_to(store, "multi", "r1"); !written) co_return written;
    co_return std::unexpected(AuthError::Forbidden("changed its mind"));
}

database::AdminWriteTask delete_seeded_admin(database::Database& store) {
    if (auto deleted = co_await store.delete_admin("admin"); !deleted) co_return std::unexpected(refused(deleted.error()));
    co_return std::expected<void, AuthError>{};
}

// 40 writers that each read a record and write it back changed lose none of the changes, and 40
// that each write only while no record lists a realm leave one record listing it.
TYPED_TEST(CredentialStoreContract, AdministratorWritesThatReadFirstLoseNothing) {
    constexpr int writers = 40;
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_admin(admin_record("multi", "")));
        std::vector<std::string> realms;
        for (int i = 0; i < writers; ++i) {
            realms.push_back(fmt::format("w{}", i));
            take(co_await store.create_realm(realm_named(realms.back())));
        }
        take(co_await store.create_realm(realm_named("solo")));

        AtOnce at_once(co_await asio::this_coro::executor);
        std::vector<std::string> added(writers);
        std::vector<std::string> claimed(writers);
        // Makes a callback bound to one result slot. It keeps a reference, which stays valid
        // because both vectors already have their final size.
        const auto outcome = [](std::string& into) {
            return [&into](auto result) { into = result ? "" : result.error().message(); };
        };
        for (int i = 0; i < writers; ++i) {
            // The callback works through the `write` it is given, so that its read and its update
            // belong to the same serialised write. `i` is captured by value because the loop moves
            // on, and add_realm_to takes its strings by value into its own frame.
            at_once.start(store.write_admins([&, i](database::Database& write) {
                return add_realm_to(write, "multi", realms[i]);
            }), outcome(added[i]));
            at_once.start(store.write_admins([i](database::Database& write) {
                return claim_realm(write, fmt::format("claimer{}", i), "solo");
            }), outcome(claimed[i]));
        }
        co_await at_once.all_done();

        for (int i = 0; i < writers; ++i) EXPECT_EQ(added[i], "") << realms[i];
        // The realms are added in whatever order the writers happened to run, so both lists are
        // sorted first. A lost update would show as a missing name.
        auto stored = take(co_await store.get_admin("multi")).value().realms;
        std::ranges::sort(stored);
        std::ranges::sort(realms);
        EXPECT_EQ(stored, realms);
        // One success and 39 refusals add up to the 40 claims, so none of them ended with a
        // different error.
        EXPECT_EQ(std::ranges::count(claimed, ""), 1);
        EXPECT_EQ(std::ranges::count(claimed, "Forbidden: solo has an administrator"), writers - 1);
        int listers = 0;
        for (const Admin& admin : take(co_await store.list_admins())) listers += std::ranges::count(admin.realms, "solo");
        EXPECT_EQ(listers, 1);

        // With r1 in place the link written by write_then_refuse is valid, so the failure expected
        // below comes from its own refusal.
        take(co_await store.create_realm(realm_named("r1")));
        const Admin before = take(co_await store.get_admin("multi")).value();
        const auto failure = [](const std::expected<void, AuthError>& result) {
            return result ? std::string("succeeded") : result.error().message();
        };
        EXPECT_EQ(failure(co_await store.write_admins(write_then_refuse)), "Forbidden: changed its mind");
        EXPECT_EQ(take(co_await store.get_admin("multi")), before) << "a refused write changes nothing";
        EXPECT_EQ(failure(co_await store.write_admins(delete_seeded_admin)), "Conflict: " + last_super_admin);
        EXPECT_TRUE(take(co_await store.get_admin("admin")));
    });
}

// Sets all five identities and the totp values, so that a column lost in writing or reading makes
// the comparison fail. totp_enabled is false and not unset, and the two must stay distinct. The
// store needs realms "r" and "s" before this record can be created.
Admin full_admin() {
    Admin admin = admin_record("ops", "r");
    admin.realms.push_back("s");
    admin.userpass = "ops";
    admin.jwt = "sub-1";
    admin.fido2 = "key";
    admin.digital_credentials = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}};
    admin.client_certificate = "CN=ops";
    admin.totp_enabled = false;
    admin.totp_secret = "S";
    admin.totp_auth_url = "otpauth://totp/ops";
    return admin;
}

// Keeps the order of the input, so comparing the result with a fixed list checks the sorting as
// well.
std::vector<std::string> admin_ids(const std::vector<Admin>& admins) {
    std::vector<std::string> result;
    for (const auto& admin : admins) result.push_back(admin.id);
    return result;
}

TYPED_TEST(CredentialStoreContract, AdministratorsRoundTripConflictAndOrdering) {
    const Admin ops = full_admin();
    const Admin bare = admin_record("bare", "_");
    // Sorted by id: "ops" is created before "bare" but expected after it.
    const auto all = strings("admin", "bare", "ops");
    const auto left = strings("admin", "bare");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_realm(realm_named("s")));
        take(co_await store.create_admin(ops));
        EXPECT_EQ(take(co_await store.get_admin("ops")), ops);
        EXPECT_EQ(failure_text(co_await store.create_admin(admin_record("ops", ""))), "admin 'ops' already exists");
        EXPECT_EQ(take(co_await store.get_admin("ops")), ops);

        take(co_await store.create_admin(bare));
        auto read = take(co_await store.get_admin("bare"));
        EXPECT_EQ(read, bare);
        EXPECT_FALSE(read->totp_enabled.has_value());
        EXPECT_EQ(admin_ids(take(co_await store.list_admins())), all);

        EXPECT_FALSE(take(co_await store.get_admin("nobody")).has_value());
        // take() expects a success, so deleting an administrator who does not exist must not count
        // as an error.
        take(co_await store.delete_admin("nobody"));
        take(co_await store.delete_admin("ops"));
        EXPECT_EQ(admin_ids(take(co_await store.list_admins())), left);
    });
    // Checked in SQL, since the store shows links only as part of a record and this record is
    // gone.
    EXPECT_EQ(this->text("SELECT COUNT(*) FROM admin_realms WHERE admin_id = 'ops'"), "0");
    EXPECT_EQ(this->text("SELECT totp_enabled FROM admin WHERE id = 'bare'"), "NULL");

    // Stored digital credentials that are no map fail the reads of their administrator.
    this->sql(R"(UPDATE admin SET digital_credentials = '["a"]' WHERE id = 'bare')");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        const auto read = failure_text(co_await store.get_admin("bare"));
        EXPECT_TRUE(read.starts_with(TypeParam::digital_credentials_failure)) << read;
        // One unreadable record makes the whole listing fail instead of being left out silently.
        const auto listed = failure_text(co_await store.list_admins());
        EXPECT_TRUE(listed.starts_with(TypeParam::digital_credentials_failure)) << listed;
    });
}

// A realm link that names no realm fails the write as a query error and undoes all of it.
TYPED_TEST(CredentialStoreContract, AdministratorWritesReplaceTheRowAndLinksOrNothing) {
    const Admin ops = full_admin();
    // The link to "r" is valid and the one to "nowhere" is not, so part of the creation may
    // already be written when the failure comes, and the undo has to cover it.
    Admin unknown_realm = admin_record("ghost", "r");
    unknown_realm.realms.push_back("nowhere");
    // Has one realm and one userpass in place of two realms and five identities, so the update
    // must also clear the columns and links that the new record does not have.
    Admin changed = admin_record("ops", "s", "ops2");
    Admin refused = full_admin();
    refused.jwt = "other-subject";
    refused.realms = strings("r", "nowhere");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_realm(realm_named("s")));
        EXPECT_EQ(kind_of(co_await store.create_admin(unknown_realm)), database::AuthDbError::Kind::Query);
        EXPECT_FALSE(take(co_await store.get_admin("ghost"))) << "a refused link undoes the whole creation";

        take(co_await store.create_admin(ops));
        take(co_await store.update_admin(changed));
        EXPECT_EQ(take(co_await store.get_admin("ops")), changed);

        EXPECT_EQ(kind_of(co_await store.update_admin(refused)), database::AuthDbError::Kind::Query);
        EXPECT_EQ(take(co_await store.get_admin("ops")), changed) << "a refused link undoes the whole update";

        // An empty list must remove the last link and not be taken as "no change".
        changed.realms.clear();
        take(co_await store.update_admin(changed));
        EXPECT_EQ(take(co_await store.get_admin("ops")), changed);
    });
}

TYPED_TEST(CredentialStoreContract, FindAdministratorsByIdentityUnderEachScheme) {
    const auto admin_only = strings("admin");
    const auto ops_only = strings("ops");
    const auto admin_realm = strings("_");
    const auto ops_realms = strings("r", "s");
    // Digital credentials match as the same map: as documents where the store keeps documents,
    // else as the stored text only.
    const auto reordered = TypeParam::digital_credentials_match_as_documents ? ops_only : std::vector<std::string>{};
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_realm(realm_named("s")));
        take(co_await store.create_admin(full_admin()));
        const auto found = take(co_await store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, "admin"));
        EXPECT_EQ(admin_ids(found), admin_only);
        EXPECT_EQ(found.at(0).realms, admin_realm);
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, "ops"))),
                  ops_only);
        const auto by_jwt = take(co_await store.find_admins_by_auth_scheme(AuthScheme::Jwt, "sub-1"));
        EXPECT_EQ(admin_ids(by_jwt), ops_only);
        EXPECT_EQ(by_jwt.at(0).realms, ops_realms);
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::Fido2, "key"))), ops_only);
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::ClientCertificate, "CN=ops"))),
                  ops_only);
        // std::map is ordered by key, so "a" comes before "b". This spelling must match in both
        // kinds of store, those that compare documents and those that compare text.
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::DigitalCredentials,
                                                                            R"({"a":"1","b":"2"})"))),
                  ops_only);
        // The same map with its keys swapped and a space added: equal as a document, different as
        // text.
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::DigitalCredentials,
                                                                            R"({"b":"2", "a":"1"})"))),
                  reordered);
        // "vp" is not JSON, and the search must answer it with an empty result, not an error.
        EXPECT_TRUE(take(co_await store.find_admins_by_auth_scheme(AuthScheme::DigitalCredentials, "vp")).empty());
        EXPECT_TRUE(take(co_await store.find_admins_by_auth_scheme(AuthScheme::Jwt, "nobody")).empty());
    });
}

}  // namespace
}  // namespace sentrel::testing
