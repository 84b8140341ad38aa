// The credential store contract for username/password credentials: conflicts and foreign keys,
// reads, updates and listings, the checked password change, deletes, validation and unreadable
// stored values.

#include "contract/stores/credential_store_contract.hpp"
#include "support/process_pools_environment.hpp"

namespace sentrel::testing {
namespace {

// Drives the credential store through its own calls inside with_store blocks and, where the stored
// form matters, reads or alters the rows with raw SQL between those blocks. Each test creates
// realm "r" before its credentials, because a credential for an unknown realm is refused. The
// administrator's credential in realm "_" is there from the start and so appears in full listings.
// get_userpass blanks the hash, while get_userpass_with_password and the listings return it, so
// checks that involve the hash go through the latter.
TYPED_TEST(CredentialStoreContract, CredentialsCreateConflictsAndForeignKeys) {
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice")));
        EXPECT_EQ(failure_text(co_await store.create_userpass(credential("r", "alice"))),
                  "credentials for 'alice' already exist in realm 'r'");
        // Realm and username together form the key, so alice in "_" does not collide with alice in
        // "r".
        take(co_await store.create_userpass(credential("_", "alice")));
        EXPECT_EQ(kind_of(co_await store.create_userpass(credential("nowhere", "bob"))), database::AuthDbError::Kind::Query);
    });
}

// Fields beyond the name are filled with telling values, claims of two JSON types among them, so
// that one lost on the way to the store and back breaks a whole-record comparison. The hash is
// plain text for comparing; no test validates a password against it.
UserPass carol_with_claims() {
    UserPass carol = credential("r", "carol", "$argon2id$carol");
    carol.change_password = true;
    carol.roles = {"reader", "writer"};
    carol.extra_claims = sentrel_client::models::ExtraClaims{{"team", "blue"}, {"level", 3}};
    return carol;
}

TYPED_TEST(CredentialStoreContract, CredentialReadsUpdatesAndListings) {
    const UserPass carol = carol_with_claims();
    const auto in_realm = strings("r/bob", "r/carol");
    const auto everywhere = strings("_/admin", "r/bob", "r/carol");
    const auto auditor = strings("auditor");
    const std::vector<std::string> no_roles;
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(carol));
        UserPass bob = credential("r", "bob");
        bob.extra_claims.emplace();  // an empty map is stored as {} and reads back as an empty map
        take(co_await store.create_userpass(bob));

        auto read = take(co_await store.get_userpass("r", "carol"));
        EXPECT_EQ(read->password_hash, "") << "a read hands out no hash";
        // With the hash put back, one comparison covers all the other fields.
        read->password_hash = carol.password_hash;
        EXPECT_EQ(read, carol);
        EXPECT_EQ(take(co_await store.get_userpass("r", "bob"))->extra_claims, sentrel_client::models::ExtraClaims{});
        EXPECT_FALSE(take(co_await store.get_userpass("r", "nobody")).has_value());

        const auto listed = take(co_await store.list_userpass_by_realm("r"));
        EXPECT_EQ(credential_names(listed), in_realm);
        // carol was created before bob yet comes second, so the listing is ordered by username and
        // not by insertion.
        EXPECT_EQ(listed.at(1), carol) << "a listing hands out the hash";
        EXPECT_EQ(credential_names(take(co_await store.list_all_userpass())), everywhere);

        take(co_await store.update_userpass_metadata("r", "carol", false, auditor));
        // Taken from the listing because this record is written back whole further down: one from
        // get_userpass would carry a blank hash, and the comparison with carol's hash would fail.
        auto updated = take(co_await store.list_userpass_by_realm("r")).at(1);
        EXPECT_EQ(updated.password_hash, carol.password_hash);
        EXPECT_EQ(updated.extra_claims, carol.extra_claims);
        EXPECT_EQ(updated.roles, auditor);
        EXPECT_FALSE(updated.change_password);
        take(co_await store.update_userpass_metadata("missing", "carol", true, no_roles));  // nothing to update

        // The whole row is replaced: no extra claims now means NULL.
        updated.extra_claims.reset();
        updated.password_hash = "$argon2id$new";
        take(co_await store.update_userpass(updated));
        EXPECT_EQ(take(co_await store.list_userpass_by_realm("r")).at(1), updated);
    });
    // The raw columns show how the states stay apart: absent claims are NULL, an empty map is {},
    // and empty roles are [].
    EXPECT_EQ(this->text("SELECT extra_claims FROM userpass WHERE username = 'carol'"), "NULL");
    EXPECT_EQ(this->text("SELECT roles FROM userpass WHERE username = 'carol'"), R"(["auditor"])");
    EXPECT_EQ(this->text("SELECT extra_claims FROM userpass WHERE username = 'bob'"), "{}");
    EXPECT_EQ(this->text("SELECT roles FROM userpass WHERE username = 'bob'"), "[]");
}

// A user's own change lands after its password check; whatever an administrator wrote in
// between is kept, and a password replaced or removed meanwhile is not overwritten.
TYPED_TEST(CredentialStoreContract, APasswordIsReplacedOnlyWhileItIsTheOneChecked) {
    const auto auditor = strings("auditor");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        const UserPass carol = carol_with_claims();
        take(co_await store.create_userpass(carol));
        // This row shares both username and hash with the one in "r", so a replacement that
        // matched on those two and ignored the realm would change it as well.
        take(co_await store.create_userpass(credential("_", "carol", carol.password_hash)));
        // This is the hash as the user's password check saw it, before the administrator's write
        // below.
        const std::string checked = take(co_await store.get_userpass_with_password("r", "carol"))->password_hash;

        take(co_await store.update_userpass_metadata("r", "carol", true, auditor));  // the administrator's PUT
        // Only the hash is compared with what was checked, so the roles changed in between do not
        // stop the replacement.
        EXPECT_TRUE(take(co_await store.replace_checked_password("r", "carol", checked, "$argon2id$mine")));
        UserPass expected = carol;
        expected.password_hash = "$argon2id$mine";
        // Replacing the password clears the flag, although the administrator's update had just set
        // it to true.
        expected.change_password = false;
        expected.roles = auditor;
        EXPECT_EQ(take(co_await store.get_userpass_with_password("r", "carol")), expected);
        EXPECT_EQ(take(co_await store.get_userpass_with_password("_", "carol"))->password_hash, carol.password_hash)
            << "the same name in another realm is another credential";

        // The row now holds $argon2id$mine while checked is still $argon2id$carol, so nothing
        // matches: the answer is false, not an error, and the row stays as it is.
        EXPECT_FALSE(take(co_await store.replace_checked_password("r", "carol", checked, "$argon2id$replayed")))
            << "the hash checked is no longer stored";
        expected.password_hash = "$argon2id$administrators";
        take(co_await store.update_userpass(expected));
        EXPECT_FALSE(take(co_await store.replace_checked_password("r", "carol", "$argon2id$mine", "$argon2id$late")));
        EXPECT_EQ(take(co_await store.get_userpass_with_password("r", "carol")), expected);

        take(co_await store.delete_userpass("r", "carol"));
        // Even the last stored hash finds nothing once the row is deleted; the replacement must
        // never insert one.
        EXPECT_FALSE(take(co_await store.replace_checked_password("r", "carol", expected.password_hash, "$argon2id$x")));
        EXPECT_FALSE(take(co_await store.get_userpass("r", "carol")).has_value()) << "a removed credential stays removed";
    });
}

TYPED_TEST(CredentialStoreContract, CredentialDeletesTouchOnlyTheirUsername) {
    const auto left = strings("_/admin", "r/bob");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice")));
        take(co_await store.create_userpass(credential("_", "alice")));
        take(co_await store.create_userpass(credential("r", "bob")));
        // Deleting a credential that does not exist succeeds and changes nothing.
        take(co_await store.delete_userpass("r", "nobody"));
        // Takes no realm, so it removes alice from "r" and "_" in one call.
        take(co_await store.delete_userpass_by_username("alice"));
        EXPECT_EQ(credential_names(take(co_await store.list_all_userpass())), left);
        take(co_await store.delete_userpass("r", "bob"));
        EXPECT_TRUE(take(co_await store.list_userpass_by_realm("r")).empty());
    });
}

// (realm, username, password) that validation refuses for alice of realm "r" with "s3cret".
std::vector<std::tuple<std::string, std::string, std::string>> refused_logins() {
    // Each entry differs from the valid login in one part: password, username, then realm. All
    // three must give the same answer, so that a caller cannot tell which part was wrong.
    return {{"r", "alice", "wrong"}, {"r", "bob", "s3cret"}, {"q", "alice", "s3cret"}};
}

TYPED_TEST(CredentialStoreContract, ValidationAnswersTheChangePasswordFlag) {
    const auto refused = refused_logins();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        // Validation really verifies the password, so this test needs a true Argon2 hash and not
        // the placeholder text used elsewhere.
        auto hash = take(co_await database::hash_password_with_argon2(testing::pools().cpu, "s3cret"));
        take(co_await store.create_userpass(credential("r", "alice", hash)));
        // Success carries the change-password flag: false means the login was accepted and no
        // change is due. A refused login is an error instead.
        EXPECT_FALSE(take(co_await store.validate_userpass("r", "alice", "s3cret")));
        for (const auto& [realm, user, password] : refused) {
            EXPECT_EQ(failure_text(co_await store.validate_userpass(realm, user, password)), "Invalid credentials")
                << realm << "/" << user << " with " << password;
        }
        // An emptied hash (as get_userpass hands it out) verifies no password at all.
        auto emptied = take(co_await store.get_userpass("r", "alice"));
        // The whole row is written, so the blank hash from the read replaces the real one.
        take(co_await store.update_userpass(*emptied));
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "alice", "")), "Invalid credentials");
    });
}

TYPED_TEST(CredentialStoreContract, UnreadableStoredCredentialsFailTheirReads) {
    const auto refused = refused_logins();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice", take(co_await database::hash_password_with_argon2(testing::pools().cpu, "s3cret")))));
        take(co_await store.create_userpass(credential("r", "bob")));
    });
    // Bob's claims stay broken through both rounds of the loop below, while only alice's roles
    // change.
    this->sql("UPDATE userpass SET extra_claims = '[' WHERE username = 'bob'");
    // Stored roles of the wrong JSON type, and no JSON at all.
    for (const auto& [stored, failure] : {std::pair{"{}", "invalid type"}, std::pair{"not json", ""}}) {
        // {} parses but is an object where roles need an array; the other value does not parse at
        // all.
        this->sql(fmt::format("UPDATE userpass SET roles = '{}' WHERE username = 'alice'", stored));
        this->with_store([&](database::Database& store) -> asio::awaitable<void> {
            const auto roles = failure_text(co_await store.get_userpass("r", "alice"));
            EXPECT_TRUE(roles.starts_with(
                fmt::format("unexpected DB error: failed to deserialize roles for user 'alice': {}", failure)))
                << roles;
            // One unreadable row fails the whole listing. Alice comes before bob, so the error is
            // the one about her roles, word for word as in the single read.
            EXPECT_EQ(failure_text(co_await store.list_userpass_by_realm("r")), roles);
            EXPECT_EQ(failure_text(co_await store.list_all_userpass()), roles);
            const auto claims = failure_text(co_await store.get_userpass("r", "bob"));
            EXPECT_TRUE(claims.starts_with("unexpected DB error: failed to deserialize extra_claims for user 'bob': "))
                << claims;
            // Validation reads neither.
            EXPECT_FALSE(take(co_await store.validate_userpass("r", "alice", "s3cret")));
            for (const auto& [realm, user, password] : refused) {
                EXPECT_EQ(failure_text(co_await store.validate_userpass(realm, user, password)), "Invalid credentials");
            }
        });
    }
    // Alice's broken roles would otherwise fail the listing before eve's row is reached.
    this->sql("DELETE FROM userpass WHERE realm = 'r'");
    // The roles are valid, which leaves the hash as the only unreadable value.
    this->sql(fmt::format("INSERT INTO userpass (realm, username, password, roles) VALUES ('r', 'eve', {}, '[]')",
                          TypeParam::byte_ff));
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        EXPECT_EQ(failure_text(co_await store.list_all_userpass()),
                  "unexpected DB error: stored password hash is not valid UTF-8");
        // Validation needs the hash, so unlike broken roles or claims this surfaces as a database
        // error and not as "Invalid credentials".
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "eve", "x")),
                  "unexpected DB error: stored password hash is not valid UTF-8");
        // Unreadable credentials still go with their realm.
        take(co_await store.delete_realm("r"));
        // Eve's row would make this listing fail if it were still there, so an empty result proves
        // that it is gone.
        EXPECT_TRUE(take(co_await store.list_userpass_by_realm("r")).empty());
    });
}

}  // namespace
}  // namespace sentrel::testing
