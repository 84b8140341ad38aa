// One suite for every SQL credential store: realms and username/password credentials (round
// trips, conflicts, cascades, refused texts, unreadable stored values), administrators (links,
// identities, TOTP state), machine authentication (app tokens, AppRole roles and secret ids,
// Kubernetes roles), and the writes that decide who administers the server (one holder per
// identity, the last super administrator able to log in), alone and racing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "contract/stores/backend_names.hpp"
#include "contract/stores/exported_rows.hpp"
#include "contract/stores/credential_backends.hpp"
#include "database/copied_tables.hpp"
#include "database/passwords.hpp"
#include "support/at_once.hpp"
#include "unit/database/store_fixture.hpp"

namespace sentrel::testing {
using sentrel_client::models::Admin;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::Realm;
using sentrel_client::models::UserPass;

namespace {

namespace asio = boost::asio;

// Whole seconds, cut off rather than rounded. The store reads a clock of its own later than a test
// does, so a test that stores a time derived from this value can compare it exactly, while one
// that lets the store compute a time has to check a lower and an upper bound.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// SHA-256 gives a fixed 32-byte array; the copy into a vector is the form that the token and
// secret id fields hold. The same text gives the same bytes each time, so a test names a stored
// token or secret id by its text alone.
std::vector<std::uint8_t> digest(std::string_view text) {
    const auto hash = crypto::sha256(text);
    return {hash.begin(), hash.end()};
}

// A success becomes an empty optional, which equals no Kind. EXPECT_EQ(kind_of(...), Kind::Query)
// therefore fails both for another kind of error and for a write that should have been refused but
// went through.
template <class T>
std::optional<database::AuthDbError::Kind> kind_of(const std::expected<T, database::AuthDbError>& result) {
    if (result) return std::nullopt;
    return result.error().kind();
}

// The role that secret_id() names, so a test has to create it before storing any secret id from
// that helper. Fields not set here keep the defaults of AppRole, which is why comparisons
// elsewhere are made against a changed copy of this value and not against literals.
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
    // The hash has to be taken before the next statement moves the accessor away; the other way
    // round, the digest would be that of a moved-from string.
    made.secret_id_hash = digest(accessor);  // the accessor doubles as the secret text
    made.accessor = std::move(accessor);
    made.role_name = "deployer";
    made.num_uses_remaining = uses;
    made.expiry = expiry;
    return made;
}

// Empty on purpose: the backend is the base class, so its helpers become members of each test.
// Because that base depends on a template parameter, the tests have to write this->with_store,
// this->sql and this->text; the bare names would not be found.
template <class Backend>
class CredentialStoreContract : public Backend {};

using CredentialBackends = ::testing::Types<SqliteCredentialBackend, PostgresCredentialBackend, MySqlCredentialBackend>;
// Each TYPED_TEST below is instantiated once per type in the list, with TypeParam standing for the
// backend. The third argument is the class GoogleTest asks for the type's part of the test name.
TYPED_TEST_SUITE(CredentialStoreContract, CredentialBackends, BackendNames);

// How many of `attempts` consumptions in a row a secret id allows.
struct UseCase {
    // Serves three ends: the stored accessor, the text whose digest is presented on each attempt,
    // and the label of a failed expectation. It has to differ between the cases, as they all live
    // in one store under one role.
    const char* accessor;
    // A positive number is a budget; 0 and -1 both stand for no limit, as the two unlimited cases
    // expect four acceptances out of four attempts.
    std::int64_t uses;
    std::int64_t expiry_offset;  // from now; 0 stores an expiry of 0 (never ends)
    int attempts;
    int accepted;
};

TYPED_TEST(CredentialStoreContract, SecretIdsEndByExpiryOrByTheirUses) {
    // Columns are accessor, uses, expiry offset, attempts and accepted. For "three" the loop
    // presents the secret five times: the first three attempts return the accessor and bring the
    // uses from 3 to 0, the last two find nothing left. "ended-an-hour-ago" still has its 5 uses,
    // so its two refusals can come from the expiry alone.
    const std::vector<UseCase> cases{
        {"single", 1, 0, 3, 1},
        {"three", 3, 0, 5, 3},
        {"unlimited", -1, 0, 4, 4},
        {"zero-is-unlimited", 0, 0, 4, 4},
        {"ended-an-hour-ago", 5, -3600, 2, 0},
        {"ended-a-second-ago", 5, -1, 2, 0},
        {"ends-in-an-hour", 2, 3600, 3, 2},
        {"expiry-at-the-64-bit-limit", 1, std::numeric_limits<std::int64_t>::max(), 2, 1},
        {"five-spent-once", 5, 0, 1, 1},
    };
    // Read once, before the store is opened, so that the expiry written inside the coroutine can
    // be compared exactly with now - 3600 at the end of the test.
    const std::int64_t now = unix_now();
    const database::AppSecretId orphan = secret_id("orphan", 1, 0);
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // The role comes first because a secret id refers to it: the next write names a role that
        // does not exist and is expected to fail with a query error.
        take(co_await store.create_approle(deployer()));
        database::AppSecretId of_nobody = orphan;
        of_nobody.role_name = "nobody";
        EXPECT_EQ(kind_of(co_await store.create_secret_id(of_nobody)), database::AuthDbError::Kind::Query)
            << "a secret id needs its role";
        for (const UseCase& use : cases) {
            // Offsets 0 and the 64-bit maximum are stored as they stand. Adding now to the maximum
            // would overflow a signed integer, which is undefined behaviour, and adding it to 0
            // would give an expiry of this very second instead of none. An offset of -3600 becomes
            // now - 3600, an hour in the past.
            const std::int64_t expiry =
                use.expiry_offset == 0 || use.expiry_offset == std::numeric_limits<std::int64_t>::max()
                    ? use.expiry_offset
                    : now + use.expiry_offset;
            take(co_await store.create_secret_id(secret_id(use.accessor, use.uses, expiry)));
            int accepted = 0;
            for (int attempt = 0; attempt < use.attempts; ++attempt) {
                // Two layers come back: take unwraps the outer result, and the optional inside is
                // empty when the secret id is spent, ended or unknown. A refusal is thus an
                // ordinary answer and not an error.
                const auto spent = take(co_await store.consume_secret_id("deployer", digest(use.accessor)));
                if (spent) {
                    EXPECT_EQ(*spent, use.accessor);
                    ++accepted;
                }
            }
            EXPECT_EQ(accepted, use.accepted) << use.accessor;
        }
        // "unlimited" was chosen because it still works for its own role after four uses. Its
        // refusal here can therefore come from nothing but the other role's name.
        EXPECT_FALSE(take(co_await store.consume_secret_id("other-role", digest("unlimited"))))
            << "a secret id belongs to its role";
        EXPECT_FALSE(take(co_await store.consume_secret_id("deployer", digest("never-issued"))));
    });
    // A use is spent one at a time; ended and unlimited secret ids keep their rows as they were.
    const auto stored = [&](const char* column, const char* accessor) {
        // Reads the row with plain SQL, past the store's own code, so a store that answers rightly
        // but writes wrongly is still noticed. The value arrives as text, so numbers are compared
        // with strings such as "-1".
        return this->text(fmt::format("SELECT {} FROM app_secret_ids WHERE accessor = '{}'", column, accessor));
    };
    // 5 uses and one attempt leave 4. The ended secret id below was presented twice and still
    // holds 5, which shows that a refused attempt spends nothing, and the two unlimited ones keep
    // -1 and 0 where a blind decrement would have given -5 and -4.
    EXPECT_EQ(stored("num_uses_remaining", "five-spent-once"), "4");
    EXPECT_EQ(stored("num_uses_remaining", "ended-an-hour-ago"), "5");
    EXPECT_EQ(stored("expiry", "ended-an-hour-ago"), std::to_string(now - 3600));
    EXPECT_EQ(stored("num_uses_remaining", "unlimited"), "-1");
    EXPECT_EQ(stored("num_uses_remaining", "zero-is-unlimited"), "0");
}

// Callers that race for the same secret id share out exactly its uses: the consumption reads
// and spends within one transaction.
TYPED_TEST(CredentialStoreContract, ConcurrentCallersShareOutExactlyTheUses) {
    // More callers than the larger budget, so that both secret ids run out while others are still
    // asking: of 8 callers, 7 have to be refused for "raced-once" and 5 for "raced-thrice".
    constexpr int callers = 8;
    const std::vector<std::pair<std::string, int>> secrets{{"raced-once", 1}, {"raced-thrice", 3}};
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(deployer()));
        for (const auto& [accessor, uses] : secrets) {
            take(co_await store.create_secret_id(secret_id(accessor, uses, 0)));
            // The spawned callers hold references to these counters, which end with this pass of
            // the loop. That is why the loop below waits for all callers before the pass may
            // finish. They are atomic because callers and the waiting loop touch them without any
            // other coordination.
            std::atomic<int> finished = 0;
            std::atomic<int> accepted = 0;
            std::atomic<int> failed = 0;
            const auto executor = co_await asio::this_coro::executor;
            for (int caller = 0; caller < callers; ++caller) {
                // The callers are detached, so nobody awaits them and their results come back
                // through the counters alone. The accessor is copied into the lambda by its
                // init-capture, so the callers do not depend on the loop's structured binding.
                asio::co_spawn(
                    executor,
                    [&, accessor = accessor]() -> asio::awaitable<void> {
                        const auto spent = co_await store.consume_secret_id("deployer", digest(accessor));
                        // Three outcomes are told apart: an error of the store, an accessor, and
                        // an empty optional for a caller that came too late. The last one raises
                        // neither counter; it shows up as the difference between callers and
                        // accepted.
                        if (!spent) {
                            ++failed;
                        } else if (*spent) {
                            ++accepted;
                        }
                        // Has to stay the last step of a caller. The waiting loop lets the
                        // counters go out of scope once this one reaches the number of callers, so
                        // a touch of them after it would reach into ended objects.
                        ++finished;
                    },
                    asio::detached);
            }
            while (finished < callers) co_await sleep_for(std::chrono::milliseconds(5));
            // Losing the race must not surface as a lock or serialization error: a late caller
            // gets an empty answer, so the number of failures has to be 0 and not merely small.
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

// Returns an equal map on each call, so two records filled from it hold the same wallet identity.
// Being a function, it keeps the braced list out of the coroutine bodies.
std::map<std::string, std::string> wallet_credentials() { return {{"issuer", "wallet"}, {"subject", "42"}}; }

// The tests compare this text and the next one whole, so the wording here has to change together
// with the store's. Comparing the text and not just the kind tells the two conflicts apart, which
// matters where a write could run into either.
const std::string identity_taken = "another administrator already holds this identity";
const std::string last_super_admin = "the last super administrator cannot be removed";

// The Conflict text of a refused write; "" for a success, the whole text for other failures.
template <class T>
std::string conflict_of(const std::expected<T, database::AuthDbError>& result) {
    // "" for success makes an expectation read as "no conflict". A failure of another kind, such
    // as a deadlock, comes back as its full message, so it equals neither "" nor one of the two
    // conflict texts and shows up in the output.
    if (result) return "";
    return result.error().kind() == database::AuthDbError::Kind::Conflict ? result.error().text() : result.error().message();
}

TYPED_TEST(CredentialStoreContract, AnIdentityHasOneHolder) {
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // The seeded super administrator "admin" holds the password identity "admin".
        Admin held = take(co_await store.get_admin("admin")).value();
        // The record read back already holds the userpass "admin"; with these four it holds an
        // identity under each of the five schemes the shadows below try to claim.
        held.jwt = "admin-subject";
        held.fido2 = "admin-key";
        held.digital_credentials = wallet_credentials();
        held.client_certificate = "CN=admin";
        // The search for another holder has to leave out the record being written. Otherwise this
        // update would find "admin" itself as the holder of the password identity and refuse every
        // later change to the record.
        EXPECT_EQ(conflict_of(co_await store.update_admin(held)), "") << "a record keeps its own identities";
        take(co_await store.create_admin(admin_record("bbb", "")));

        // Five copies of one bare record, each given a single identity of "admin", so each refusal
        // comes from one scheme and a scheme left out of the check would fail its own pass.
        std::vector<Admin> shadows(5, admin_record("aaa", ""));
        shadows[0].userpass = "admin";
        shadows[1].jwt = "admin-subject";
        shadows[2].fido2 = "admin-key";
        shadows[3].digital_credentials = wallet_credentials();
        shadows[4].client_certificate = "CN=admin";
        // Taken by value because the id is changed inside: the same identity is first tried as a
        // new record "aaa" and then as an update of the existing "bbb", so both paths of writing
        // go through the check.
        for (Admin shadow : shadows) {
            EXPECT_EQ(conflict_of(co_await store.create_admin(shadow)), identity_taken);
            shadow.id = "bbb";
            EXPECT_EQ(conflict_of(co_await store.update_admin(shadow)), identity_taken);
        }
        EXPECT_FALSE(take(co_await store.get_admin("aaa"))) << "a refused creation writes nothing";
        EXPECT_EQ(take(co_await store.get_admin("bbb"))->userpass, std::nullopt) << "a refused update writes nothing";
        // Other values, letter cases and trailing blanks are other identities.
        for (const char* other : {"Admin", "admin ", "admin2"}) {
            // "Admin" and "admin " are what a collation that ignores case or pads blanks would
            // take for "admin". The comparison therefore has to go byte by byte, or these updates
            // would be refused as conflicts on such a backend.
            Admin different = admin_record("bbb", "", other);
            EXPECT_EQ(conflict_of(co_await store.update_admin(different)), "") << other;
        }
    });
}

// Two writers giving one identity to two records at once: exactly one of them succeeds,
// whether both create or one replaces a record while the other creates one.
TYPED_TEST(CredentialStoreContract, RacingWritersGiveAnIdentityOnce) {
    // One round starts four writes: two creations claiming one name, and a replacement and a
    // creation claiming another. That makes 120 writes, none of which is awaited until all have
    // been started.
    constexpr int rounds = 30;
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        AtOnce at_once(co_await asio::this_coro::executor);
        // Sized in full before the first start, because each callback writes to its own element by
        // index and may run at any time after that. Slot 4 * round + k belongs to write k of the
        // round.
        std::vector<std::string> outcomes(4 * rounds);
        // The records the writes borrow until they are done.
        std::vector<Admin> written;
        // Without this reservation a later push_back could move the records while earlier writes
        // still refer to them. The 4 * rounds elements are exactly the number pushed below, so no
        // reallocation happens; adding a fifth write per round means raising this number as well.
        written.reserve(4 * rounds);
        for (int round = 0; round < rounds; ++round) {
            const std::string both = fmt::format("both-{}", round);
            const std::string mixed = fmt::format("mixed-{}", round);
            // Awaited before the race starts, since the update in slot 2 needs a record to
            // replace. It holds no identity yet, so it cannot conflict with anything itself.
            take(co_await store.create_admin(admin_record("replaced-" + mixed, "")));
            written.push_back(admin_record("first-" + both, "", both));
            written.push_back(admin_record("second-" + both, "", both));
            written.push_back(admin_record("replaced-" + mixed, "", mixed));
            written.push_back(admin_record("created-" + mixed, "", mixed));
            // Round 2 covers slots 8 to 11: 8 and 9 create both holders of "both-2", 10 updates
            // "replaced-mixed-2" and 11 creates "created-mixed-2".
            for (int slot = 4 * round; slot < 4 * round + 4; ++slot) {
                // The slot is captured by value, as the loop variable has moved on by the time the
                // write ends. The outcomes are captured by reference and outlive the writes
                // because all_done is awaited before they are read.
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
                // Pair 0 of a round is slots 4r and 4r + 1, pair 1 is 4r + 2 and 4r + 3. In round
                // 2, pair 1 compares outcomes 10 and 11, the replacement against the creation.
                const std::string& one = outcomes[4 * round + 2 * pair];
                const std::string& other = outcomes[4 * round + 2 * pair + 1];
                // It is not enough that one write fails: the loser has to carry the conflict text.
                // A loser that reports a deadlock or a failed serialization makes this false, so
                // the store has to turn such a collision into the proper answer.
                const bool exactly_one = (one.empty() && other == identity_taken) || (other.empty() && one == identity_taken);
                EXPECT_TRUE(exactly_one) << (pair == 0 ? "two creations" : "a replacement and a creation") << " in round "
                                         << round << ": '" << one << "' and '" << other << "'";
            }
            const std::string both = fmt::format("both-{}", round);
            // Looks past the answers at what was stored. Two records under this name would mean
            // that a write reported a conflict and still left its row behind.
            EXPECT_EQ(take(co_await store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, both)).size(), 1u);
        }
    });
}

// A write that may take the seeded super administrator "admin" away.
struct Removal {
    const char* name;
    // Starts the write on a given store and hands back its task. The same removal is run twice by
    // the test, once while "admin" is alone and once with a second super administrator, so it must
    // not carry state from one run to the next.
    std::function<database::DbTask<void>(database::Database&)> run;
    // True for the deletion of realm "_" alone. There a second super administrator does not help,
    // since it loses the same realm link in the same write.
    bool removes_every_super_admin = false;
};

// The record is a parameter by value so that the coroutine's frame owns it. The lambdas below pass
// temporaries that end when the lambda returns, before the task is awaited; a reference parameter
// would be left pointing at nothing.
database::DbTask<void> replace(database::Database& store, Admin replacement) { co_return co_await store.update_admin(replacement); }

// A function-local static, filled on the first call and then shared. The list covers the different
// ways to lose the last login: the record, its realm link, its userpass value, the login row by
// either delete call, and the realm itself.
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
    // Has no userpass and no login row. It still counts as able to log in through its jwt subject,
    // which the test relies on when it expects removals of "admin" to pass while this record
    // exists.
    Admin second = admin_record("second", "_");
    second.jwt = "second-subject";
    return second;
}

// Makes "admin" the seeded super administrator again, with its login, whatever a removal left.
database::DbTask<void> restore_admin(database::Database& store) {
    // A removal can leave the record gone, changed, or intact but without its login, so both parts
    // are looked up and repaired separately. An update also wipes whatever other realm or identity
    // the removal wrote, because it replaces the whole record.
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
        // Stored as it stands. The tests that restore the login never check a password against it;
        // they need the row to exist, since a userpass without a login does not count.
        login.password_hash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
        take(co_await store.create_userpass(login));
    }
    // The task's result is an expected even for void, so success has to be returned as an explicit
    // value.
    co_return std::expected<void, database::AuthDbError>{};
}

TYPED_TEST(CredentialStoreContract, TheLastSuperAdministratorAbleToLogInStays) {
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // One of the replacements moves "admin" to this realm. Without it that write would fail on
        // the missing realm and never reach the rule under test.
        take(co_await store.create_realm(realm_named("r1")));
        // Listed in "_" but without a login: it counts for nothing.
        take(co_await store.create_admin(admin_record("ghost", "_", "ghost")));
        // Kept as the whole record, so that the comparison after each removal notices a change to
        // any field and not just a missing row.
        const Admin before = take(co_await store.get_admin("admin")).value();
        // First pass: "admin" is the one super administrator able to log in, and each removal has
        // to be refused. No repair is needed between them, because a refusal leaves the store as
        // it was; the three checks after each one confirm that.
        for (const Removal& removal : removals_of_admin()) {
            EXPECT_EQ(conflict_of(co_await removal.run(store)), last_super_admin) << removal.name;
            EXPECT_EQ(take(co_await store.get_admin("admin")), before) << removal.name << ": a refused write changes nothing";
            EXPECT_TRUE(take(co_await store.get_userpass("_", "admin"))) << removal.name;
            EXPECT_TRUE(take(co_await store.get_realm("_"))) << removal.name;
        }
        for (const Removal& removal : removals_of_admin()) {
            // Second pass: with this record present, the same removals are harmless and go
            // through, apart from deleting realm "_". It is created anew for each removal because
            // the pass ends by deleting it.
            take(co_await store.create_admin(second_super_admin()));
            // Realm "_" takes every super administrator with it.
            const std::string expected = removal.removes_every_super_admin ? last_super_admin : std::string();
            EXPECT_EQ(conflict_of(co_await removal.run(store)), expected) << removal.name << ", with a second one";
            // The order matters. "second" may go only once "admin" is back with its login; the
            // other way round, its deletion would itself be refused as the removal of the last
            // super administrator.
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
            // A fresh group for each round, as a round has to be finished and repaired before the
            // next pair of removals starts from two super administrators again.
            AtOnce at_once(co_await asio::this_coro::executor);
            std::string first;
            std::string second;
            // Even rounds remove the record, odd rounds its login. The second case races writes to
            // different tables, so a guard that locked just the administrator rows it deletes
            // would not be enough.
            if (round % 2 == 0) {
                at_once.start(store.delete_admin("admin"), [&](auto result) { first = conflict_of(result); });
            } else {
                at_once.start(store.delete_userpass("_", "admin"), [&](auto result) { first = conflict_of(result); });
            }
            // Each of the two removals is allowed on its own. Checked against the state before the
            // other one, both would pass and leave nobody, so the check and the write have to be
            // one step as seen by the other writer.
            at_once.start(store.delete_admin("second"), [&](auto result) { second = conflict_of(result); });
            co_await at_once.all_done();
            // Exactly one success is required: two successes would leave the server without an
            // administrator, two refusals would mean that each writer blocked the other although
            // one of them could go ahead.
            const bool exactly_one = (first.empty() && second == last_super_admin) ||
                                     (second.empty() && first == last_super_admin);
            EXPECT_TRUE(exactly_one) << "round " << round << ": '" << first << "' and '" << second << "'";

            // Back to two for the next round.
            if (!take(co_await store.get_admin("second"))) take(co_await store.create_admin(second_super_admin()));
            // After an even round lost by "admin" this creates the record again. After an odd one
            // it rewrites the unchanged record and creates the login. If "second" lost, it
            // rewrites "admin" to the same values and leaves its login alone.
            take(co_await restore_admin(store));
        }
    });
}

// --- Administrator writes that read first ---

using sentrel_client::error::AuthError;

// The write callbacks have one error type for both sources of failure, refusals of their own and
// errors of the store. This converts the latter, and the converted message gains a prefix, as in
// "Conflict: " before the text.
AuthError refused(const database::AuthDbError& error) { return database::to_auth_error(error); }

// Reads the record and writes it back with one more realm.
database::AdminWriteTask add_realm_to(database::Database& store, std::string admin_id, std::string realm_id) {
    // Two checks follow for one read: the outer result tells whether the read worked, the inner
    // optional whether the record exists. Dereferencing without both would be undefined for a
    // failed read or a missing record.
    auto admin = co_await store.get_admin(admin_id);
    if (!admin) co_return std::unexpected(refused(admin.error()));
    if (!*admin) co_return std::unexpected(AuthError::BadRequest("no record " + admin_id));
    (*admin)->realms.push_back(std::move(realm_id));
    // The whole record goes back, not just the new link. If another writer had changed it since
    // the read, this would undo that change, so the function keeps its promise only when run
    // through write_admins.
    if (auto updated = co_await store.update_admin(**admin); !updated) co_return std::unexpected(refused(updated.error()));
    co_return std::expected<void, AuthError>{};
}

// Creates the record of `realm_id` unless an administrator lists the realm already.
database::AdminWriteTask claim_realm(database::Database& store, std::string admin_id, std::string realm_id) {
    // The decision rests on the full list as it stands at this moment. Nothing in this function
    // keeps another writer from claiming the realm between the list and the creation; write_admins
    // has to provide that.
    auto admins = co_await store.list_admins();
    if (!admins) co_return std::unexpected(refused(admins.error()));
    for (const Admin& admin : *admins) {
        if (std::ranges::find(admin.realms, realm_id) != admin.realms.end()) {
            // Forbidden and not a store conflict, so the test can tell this refusal by the
            // callback from one made by the store. The text is compared whole there.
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
    // The change has already reached the store when the refusal is returned, so undoing it takes a
    // rollback. A failure of the inner write is passed on as it is, so that a test setup without
    // the realm would not be mistaken for the intended refusal.
    if (auto written = co_await add_realm_to(store, "multi", "r1"); !written) co_return written;
    co_return std::unexpected(AuthError::Forbidden("changed its mind"));
}

database::AdminWriteTask delete_seeded_admin(database::Database& store) {
    // Shows that the rule about the last super administrator also holds for a write made inside
    // write_admins, where the refusal passes through this conversion on its way out.
    if (auto deleted = co_await store.delete_admin("admin"); !deleted) co_return std::unexpected(refused(deleted.error()));
    co_return std::expected<void, AuthError>{};
}

// 40 writers that each read a record and write it back changed lose none of the changes, and 40
// that each write only while no record lists a realm leave one record listing it.
TYPED_TEST(CredentialStoreContract, AdministratorWritesThatReadFirstLoseNothing) {
    // Each writer index starts two writes, so 80 compete in all: 40 that add a different realm to
    // one record and 40 that want the same realm.
    constexpr int writers = 40;
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // Starts with no realm, so the realms found at the end are exactly those that the writers
        // added.
        take(co_await store.create_admin(admin_record("multi", "")));
        std::vector<std::string> realms;
        for (int i = 0; i < writers; ++i) {
            realms.push_back(fmt::format("w{}", i));
            // The realms have to exist beforehand, as an administrator's link to an unknown realm
            // is refused; then a missing realm in the result could not be blamed on a lost update.
            take(co_await store.create_realm(realm_named(realms.back())));
        }
        take(co_await store.create_realm(realm_named("solo")));

        AtOnce at_once(co_await asio::this_coro::executor);
        // Both vectors get their full size here, since the callbacks keep references to single
        // elements while the writes run.
        std::vector<std::string> added(writers);
        std::vector<std::string> claimed(writers);
        // Makes a callback bound to one element. Capturing the reference parameter by reference is
        // sound after this lambda returns, because the capture refers to the vector's element and
        // not to the parameter.
        const auto outcome = [](std::string& into) {
            return [&into](auto result) { into = result ? "" : result.error().message(); };
        };
        for (int i = 0; i < writers; ++i) {
            // The index is captured by value, because the callback may run after the loop has
            // moved on. The realms are captured by reference and are not touched again until
            // all_done has returned.
            at_once.start(store.write_admins([&, i](database::Database& write) {
                return add_realm_to(write, "multi", realms[i]);
            }), outcome(added[i]));
            at_once.start(store.write_admins([i](database::Database& write) {
                return claim_realm(write, fmt::format("claimer{}", i), "solo");
            }), outcome(claimed[i]));
        }
        co_await at_once.all_done();

        for (int i = 0; i < writers; ++i) EXPECT_EQ(added[i], "") << realms[i];
        // Without protection two writers could read the same list, each append its own realm, and
        // the later write would drop the earlier one's. The order of the survivors depends on who
        // came first, hence the sorting. The expected names are sorted too, as "w10" comes before
        // "w2" as text.
        auto stored = take(co_await store.get_admin("multi")).value().realms;
        std::ranges::sort(stored);
        std::ranges::sort(realms);
        EXPECT_EQ(stored, realms);
        // Counts the empty outcomes: one claimer succeeded, and the next expectation wants the
        // other 39 to have been refused by the callback's own check, not by an error of the store.
        EXPECT_EQ(std::ranges::count(claimed, ""), 1);
        EXPECT_EQ(std::ranges::count(claimed, "Forbidden: solo has an administrator"), writers - 1);
        int listers = 0;
        // Counts the realm inside the stored records, so a claim that reported a refusal but left
        // its record behind would raise the sum above 1.
        for (const Admin& admin : take(co_await store.list_admins())) listers += std::ranges::count(admin.realms, "solo");
        EXPECT_EQ(listers, 1);

        take(co_await store.create_realm(realm_named("r1")));
        const Admin before = take(co_await store.get_admin("multi")).value();
        // Success gets a word of its own here, so that an unexpected success is readable in the
        // failure output instead of appearing as an empty string.
        const auto failure = [](const std::expected<void, AuthError>& result) {
            return result ? std::string("succeeded") : result.error().message();
        };
        EXPECT_EQ(failure(co_await store.write_admins(write_then_refuse)), "Forbidden: changed its mind");
        EXPECT_EQ(take(co_await store.get_admin("multi")), before) << "a refused write changes nothing";
        // The claimers list "solo" and "multi" lists the other realms, so "admin" is still the one
        // record in realm "_" and its deletion has to be refused.
        EXPECT_EQ(failure(co_await store.write_admins(delete_seeded_admin)), "Conflict: " + last_super_admin);
        EXPECT_TRUE(take(co_await store.get_admin("admin")));
    });
}

// --- Realms and username/password credentials ---

std::vector<std::string> realm_ids(const std::vector<Realm>& realms) {
    // Keeps the store's order instead of sorting, so that a comparison covers the order of the
    // listing too.
    std::vector<std::string> result;
    for (const auto& realm : realms) result.push_back(realm.id);
    return result;
}

// Joins realm and name because the same username may exist in several realms; the name alone would
// hide which of them a listing or a deletion touched. The order stays that of the store.
std::vector<std::string> credential_names(const std::vector<UserPass>& credentials) {
    std::vector<std::string> result;
    for (const auto& c : credentials) result.push_back(c.realm + "/" + c.username);
    return result;
}

Realm realm_with_providers() {
    using sentrel_client::params::IdpParams;
    using sentrel_client::params::JwtParams;
    using sentrel_client::params::TotpRealmParams;
    // Fills a provider list, an optional group and plain numbers, so that a round trip covers
    // nested parameters as well as single columns. The nested braces sit in this plain function to
    // stay out of the coroutines.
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
    // Byte order: "B" is 0x42, "_" is 0x5F and "b" is 0x62. A collation that ignores case would
    // put the two letters side by side, or even take them for the same id.
    const auto listed = strings("B", "_", "b");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        Realm realm = with_providers;
        take(co_await store.create_realm(realm));
        EXPECT_EQ(take(co_await store.get_realm("b")), realm);
        // The second creation shares nothing but the id with the first. Reading the realm again
        // shows that the refusal did not replace the providers with an empty set.
        EXPECT_EQ(failure_text(co_await store.create_realm(realm_named("b"))), "realm 'b' already exists");
        EXPECT_EQ(take(co_await store.get_realm("b")), realm);

        realm.session_max_age_seconds = 7;
        realm.certificate_max_age_seconds = 9;
        // One value is changed, one is newly compared after the change, and the TOTP parameters
        // are removed. Removing them matters: an update that wrote just the values present would
        // keep the old ones.
        realm.auth_params.totp_params.reset();
        take(co_await store.update_realm(realm));
        EXPECT_EQ(take(co_await store.get_realm("b")), realm);

        // Has to be a realm of its own next to "b", which the byte comparison of ids allows.
        take(co_await store.create_realm(realm_named("B")));
        EXPECT_EQ(realm_ids(take(co_await store.list_realms())), listed);

        // Unknown keys: nothing found, nothing changed, no error.
        EXPECT_FALSE(take(co_await store.get_realm("nope")).has_value());
        // An update must not insert. The read at the end covers this one and the deletion: the id
        // is still unknown and neither call reported an error.
        take(co_await store.update_realm(realm_named("nope")));
        take(co_await store.delete_realm("nope"));
        EXPECT_FALSE(take(co_await store.get_realm("nope")).has_value());
    });
}

// Many reads at once of the same realms and of missing ones: each caller gets the realm it named
// (ids compare byte for byte), and reads asked for after an update all see it.
TYPED_TEST(CredentialStoreContract, ConcurrentRealmReadsEachGetTheRealmTheyNamed) {
    // Mixes two existing realms, a missing one and "A", which differs from "a" by case alone.
    // Repeats are included so that several callers wait for the same id at once.
    const std::vector<std::string> named{"a", "b", "nope", "A", "a", "b", "b"};
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        Realm b = realm_with_providers();
        const Realm a = realm_named("a");
        take(co_await store.create_realm(a));
        take(co_await store.create_realm(b));
        const auto read_at_once = [&]() -> asio::awaitable<std::vector<std::optional<Realm>>> {
            // 20 rounds through the 7 names make 140 reads. Each result goes to the index of its
            // read, so answers handed to the wrong caller become visible.
            std::vector<std::optional<Realm>> got(20 * named.size());
            AtOnce at_once(co_await asio::this_coro::executor);
            for (std::size_t i = 0; i < got.size(); ++i) {
                at_once.start(store.get_realm(named[i % named.size()]),
                              [&got, i](auto result) { got[i] = take(std::move(result)); });
            }
            // The result vector and the group live in this coroutine's frame, so it may not return
            // while a read is still going to write into them.
            co_await at_once.all_done();
            co_return got;
        };
        // Works out the expected answer from the name alone. "nope" and "A" fall through to an
        // empty optional. The lambda refers to b instead of copying it, so after the update below
        // the same check expects the new value.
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
        // These reads start after the update has been awaited, so none of them may be answered
        // from a read begun earlier; each one asking for "b" has to show the session age of 7.
        expect_each_named(co_await read_at_once());
    });
}

TYPED_TEST(CredentialStoreContract, DeletingARealmTakesItsCredentialsAndAdministratorLinks) {
    // Built outside the coroutine and linked to "r". The copy made inside gets "_" as a second
    // realm, so that one link has to go while the other stays.
    const Admin ops = admin_record("ops", "r");
    const auto only_admin_realm = strings("_");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice")));
        Admin linked = ops;
        linked.realms.push_back("_");
        take(co_await store.create_admin(linked));

        // Three things are expected of this one call: the credentials of the realm vanish, a login
        // against them fails like any wrong login, and the administrator's record stays with its
        // remaining link.
        take(co_await store.delete_realm("r"));
        EXPECT_TRUE(take(co_await store.list_userpass_by_realm("r")).empty());
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "alice", "x")), "Invalid credentials");
        EXPECT_EQ(take(co_await store.get_admin("ops"))->realms, only_admin_realm);
    });
}

TYPED_TEST(CredentialStoreContract, CredentialsCreateConflictsAndForeignKeys) {
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice")));
        EXPECT_EQ(failure_text(co_await store.create_userpass(credential("r", "alice"))),
                  "credentials for 'alice' already exist in realm 'r'");
        // The same username in another realm is no conflict: a credential is identified by realm
        // and name together.
        take(co_await store.create_userpass(credential("_", "alice")));
        // A missing realm is reported as a query error and not as a conflict, so a caller can tell
        // it from a name already taken.
        EXPECT_EQ(kind_of(co_await store.create_userpass(credential("nowhere", "bob"))), database::AuthDbError::Kind::Query);
    });
}

UserPass carol_with_claims() {
    // The hash is a plain marker. These tests compare it and never verify a password against it,
    // so it does not have to be a valid Argon2 string.
    UserPass carol = credential("r", "carol", "$argon2id$carol");
    carol.change_password = true;
    carol.roles = {"reader", "writer"};
    // One text and one number, so that a store which turned all claim values into strings would
    // fail the comparison.
    carol.extra_claims = sentrel_client::models::ExtraClaims{{"team", "blue"}, {"level", 3}};
    return carol;
}

TYPED_TEST(CredentialStoreContract, CredentialReadsUpdatesAndListings) {
    const UserPass carol = carol_with_claims();
    const auto in_realm = strings("r/bob", "r/carol");
    // Ordered by realm first and by username within it. "_" is 0x5F and sorts before "r", which is
    // 0x72.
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
        // The single read blanks the hash. The test puts the known one back before comparing, so
        // that the remaining fields can be checked as a whole record.
        EXPECT_EQ(read->password_hash, "") << "a read hands out no hash";
        read->password_hash = carol.password_hash;
        EXPECT_EQ(read, carol);
        EXPECT_EQ(take(co_await store.get_userpass("r", "bob"))->extra_claims, sentrel_client::models::ExtraClaims{});
        EXPECT_FALSE(take(co_await store.get_userpass("r", "nobody")).has_value());

        const auto listed = take(co_await store.list_userpass_by_realm("r"));
        EXPECT_EQ(credential_names(listed), in_realm);
        // Index 1 is carol, as "bob" sorts before her. Listings differ from the single read in
        // that they carry the hash, so the record compares equal without any patching.
        EXPECT_EQ(listed.at(1), carol) << "a listing hands out the hash";
        EXPECT_EQ(credential_names(take(co_await store.list_all_userpass())), everywhere);

        // Changes the flag and the roles. The checks that follow make sure that the hash and the
        // extra claims, which this call is not given, survive it.
        take(co_await store.update_userpass_metadata("r", "carol", false, auditor));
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
    // Separates two states that are easily merged: carol's claims were removed and are stored as
    // NULL, while bob's empty map is stored as a document with no entries. Likewise bob's missing
    // roles are an empty list and not NULL.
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
        // Same username and even the same hash in another realm. A replacement that matched on
        // name and hash without the realm would change this row too, and the later check of realm
        // "_" would notice.
        take(co_await store.create_userpass(credential("_", "carol", carol.password_hash)));
        // Stands for the moment of the user's password check. This call hands out the hash, unlike
        // get_userpass, which returns it empty.
        const std::string checked = take(co_await store.get_userpass_with_password("r", "carol"))->password_hash;

        take(co_await store.update_userpass_metadata("r", "carol", true, auditor));  // the administrator's PUT
        // Accepted although the row has changed since the check, because the hash in it has not.
        // The condition concerns the hash alone and not the whole record.
        EXPECT_TRUE(take(co_await store.replace_checked_password("r", "carol", checked, "$argon2id$mine")));
        UserPass expected = carol;
        expected.password_hash = "$argon2id$mine";
        // The administrator had just set the flag to true, but the user's own change satisfies it
        // and clears it. The roles written in between stay as the administrator left them.
        expected.change_password = false;
        expected.roles = auditor;
        EXPECT_EQ(take(co_await store.get_userpass_with_password("r", "carol")), expected);
        EXPECT_EQ(take(co_await store.get_userpass_with_password("_", "carol"))->password_hash, carol.password_hash)
            << "the same name in another realm is another credential";

        EXPECT_FALSE(take(co_await store.replace_checked_password("r", "carol", checked, "$argon2id$replayed")))
            << "the hash checked is no longer stored";
        expected.password_hash = "$argon2id$administrators";
        take(co_await store.update_userpass(expected));
        // Here the administrator has replaced the password itself. The hash the user was checked
        // against is no longer stored, so the late change is turned down and the administrator's
        // password stays.
        EXPECT_FALSE(take(co_await store.replace_checked_password("r", "carol", "$argon2id$mine", "$argon2id$late")));
        EXPECT_EQ(take(co_await store.get_userpass_with_password("r", "carol")), expected);

        take(co_await store.delete_userpass("r", "carol"));
        // Even the right last hash brings nothing back: the replacement updates an existing row
        // and does not insert one.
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
        // No such user: the call reports no error and has to leave the three credentials alone.
        take(co_await store.delete_userpass("r", "nobody"));
        // Reaches across realms and removes alice from both "r" and "_", while bob and the seeded
        // login stay.
        take(co_await store.delete_userpass_by_username("alice"));
        EXPECT_EQ(credential_names(take(co_await store.list_all_userpass())), left);
        take(co_await store.delete_userpass("r", "bob"));
        EXPECT_TRUE(take(co_await store.list_userpass_by_realm("r")).empty());
    });
}

// (realm, username, password) that validation refuses for alice of realm "r" with "s3cret".
std::vector<std::tuple<std::string, std::string, std::string>> refused_logins() {
    // Wrong password, unknown user and unknown realm. All three have to give the same text, so
    // that the answer does not tell which part of the login was wrong.
    return {{"r", "alice", "wrong"}, {"r", "bob", "s3cret"}, {"q", "alice", "s3cret"}};
}

TYPED_TEST(CredentialStoreContract, ValidationAnswersTheChangePasswordFlag) {
    const auto refused = refused_logins();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        // A real hash is needed here, as the store verifies the password against it, unlike the
        // marker strings that other tests store.
        auto hash = take(co_await database::hash_password_with_argon2("s3cret"));
        take(co_await store.create_userpass(credential("r", "alice", hash)));
        // False does not mean a refusal: a refused login is an error. The value is the flag that
        // says whether the password has to be changed, and alice's is off.
        EXPECT_FALSE(take(co_await store.validate_userpass("r", "alice", "s3cret")));
        for (const auto& [realm, user, password] : refused) {
            EXPECT_EQ(failure_text(co_await store.validate_userpass(realm, user, password)), "Invalid credentials")
                << realm << "/" << user << " with " << password;
        }
        // An emptied hash (as get_userpass hands it out) verifies no password at all.
        auto emptied = take(co_await store.get_userpass("r", "alice"));
        // Writes the record back with the blank hash it was read with, which replaces the stored
        // one. Afterwards not even the empty password may match the empty hash.
        take(co_await store.update_userpass(*emptied));
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "alice", "")), "Invalid credentials");
    });
}

TYPED_TEST(CredentialStoreContract, UnreadableStoredCredentialsFailTheirReads) {
    const auto refused = refused_logins();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_userpass(credential("r", "alice", take(co_await database::hash_password_with_argon2("s3cret")))));
        take(co_await store.create_userpass(credential("r", "bob")));
    });
    // Written by plain SQL because the store itself would not produce it. An opening bracket alone
    // is a JSON document that ends too early.
    this->sql("UPDATE userpass SET extra_claims = '[' WHERE username = 'bob'");
    // Stored roles of the wrong JSON type, and no JSON at all.
    for (const auto& [stored, failure] : {std::pair{"{}", "invalid type"}, std::pair{"not json", ""}}) {
        // The first stored value is valid JSON but an object where a list belongs, so the message
        // can be foreseen. For the second the expected tail is empty and the comparison stops at
        // the prefix, leaving the parser's own wording open.
        this->sql(fmt::format("UPDATE userpass SET roles = '{}' WHERE username = 'alice'", stored));
        this->with_store([&](database::Database& store) -> asio::awaitable<void> {
            const auto roles = failure_text(co_await store.get_userpass("r", "alice"));
            EXPECT_TRUE(roles.starts_with(
                fmt::format("unexpected DB error: failed to deserialize roles for user 'alice': {}", failure)))
                << roles;
            // One unreadable row fails the whole listing instead of being skipped. Both alice and
            // bob are unreadable here; alice sorts first, so the listing carries the same text as
            // her single read.
            EXPECT_EQ(failure_text(co_await store.list_userpass_by_realm("r")), roles);
            EXPECT_EQ(failure_text(co_await store.list_all_userpass()), roles);
            const auto claims = failure_text(co_await store.get_userpass("r", "bob"));
            EXPECT_TRUE(claims.starts_with("unexpected DB error: failed to deserialize extra_claims for user 'bob': "))
                << claims;
            // Validation reads neither.
            EXPECT_FALSE(take(co_await store.validate_userpass("r", "alice", "s3cret")));
            // Wrong logins keep their usual answer as well, so the damage in the other columns
            // neither lets a login through nor changes how a refusal looks.
            for (const auto& [realm, user, password] : refused) {
                EXPECT_EQ(failure_text(co_await store.validate_userpass(realm, user, password)), "Invalid credentials");
            }
        });
    }
    this->sql("DELETE FROM userpass WHERE realm = 'r'");
    // Inserted by plain SQL, as the bytes are not text. The value is spliced in without quotes,
    // since each backend supplies it as an SQL expression of its own. The byte 0xFF occurs nowhere
    // in valid UTF-8.
    this->sql(fmt::format("INSERT INTO userpass (realm, username, password, roles) VALUES ('r', 'eve', {}, '[]')",
                          TypeParam::byte_ff));
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        EXPECT_EQ(failure_text(co_await store.list_all_userpass()),
                  "unexpected DB error: stored password hash is not valid UTF-8");
        // Unlike damaged roles or claims, a damaged hash does stop validation: it is the one value
        // that the password has to be checked against, and the failure is reported as such and not
        // as wrong credentials.
        EXPECT_EQ(failure_text(co_await store.validate_userpass("r", "eve", "x")),
                  "unexpected DB error: stored password hash is not valid UTF-8");
        // Unreadable credentials still go with their realm.
        take(co_await store.delete_realm("r"));
        EXPECT_TRUE(take(co_await store.list_userpass_by_realm("r")).empty());
    });
}

// Texts that no store may take as they are: realm ids with a byte outside ASCII letters, digits,
// "_" and "-", and any text holding a NUL byte, which a driver could cut there and so act on a
// different key.
struct RefusedRealmId {
    std::string_view name;
    // Holds the bytes with their length. A C string could not carry the ids that contain a NUL.
    std::string id;
    // Compared as a prefix, because the rest of a database's own message differs between the
    // backends.
    std::string_view failure_start;
};

// A text of the store's own, so it can be given in full and is the same on each backend. The next
// constant is just the common start of a query error, followed by whatever the database says.
constexpr std::string_view nul_refusal = "DB query error: text holds a NUL byte";
constexpr std::string_view check_refusal = "DB query error: ";

std::vector<RefusedRealmId> refused_realm_ids() {
    using namespace std::string_literals;
    // The s suffix is needed for the ids with a NUL: it keeps the literal's full length. Without
    // it "ab\0cd" would be read up to the NUL and arrive as "ab", a valid id. The last two ids are
    // UTF-8 for letters beyond ASCII, given as bytes.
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
    // Each of these three begins with a key that exists: "alice", "r" and "admin". If a driver cut
    // the text at the NUL, the lookups would find those rows and the deletion would hit a real
    // realm.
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
        // The most harmful case of a cut text. The checks after it make sure that alice and realm
        // "r" are still there.
        EXPECT_EQ(failure_text(co_await store.delete_realm(cut_realm)), nul_refusal);
        EXPECT_EQ(failure_text(co_await store.find_admins_by_auth_scheme(AuthScheme::UsernamePassword, cut_admin)),
                  nul_refusal);
        EXPECT_TRUE(take(co_await store.get_userpass("r", "alice")).has_value());
        EXPECT_EQ(take(co_await store.list_realms()).size(), seeded + 1);
    });
}

// --- Administrators and TOTP enrolment ---

// A Base32 secret of 20 bytes.
constexpr std::string_view totp_secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

Admin full_admin() {
    // Sets each optional field to a value that differs from an absent one, false for the flag
    // included, so that a column left out of the write or the read breaks the comparison.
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

// Keeps the order of the listing, so the expected names check the sorting as well as the contents.
std::vector<std::string> admin_ids(const std::vector<Admin>& admins) {
    std::vector<std::string> result;
    for (const auto& admin : admins) result.push_back(admin.id);
    return result;
}

TYPED_TEST(CredentialStoreContract, AdministratorsRoundTripConflictAndOrdering) {
    const Admin ops = full_admin();
    const Admin bare = admin_record("bare", "_");
    const auto all = strings("admin", "bare", "ops");
    const auto left = strings("admin", "bare");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_realm(realm_named("r")));
        take(co_await store.create_realm(realm_named("s")));
        take(co_await store.create_admin(ops));
        EXPECT_EQ(take(co_await store.get_admin("ops")), ops);
        // The refused record has the same id but no realms or identities; reading "ops" again
        // afterwards shows that neither the row nor its links were replaced.
        EXPECT_EQ(failure_text(co_await store.create_admin(admin_record("ops", ""))), "admin 'ops' already exists");
        EXPECT_EQ(take(co_await store.get_admin("ops")), ops);

        take(co_await store.create_admin(bare));
        auto read = take(co_await store.get_admin("bare"));
        EXPECT_EQ(read, bare);
        // Never set is kept apart from set to false: "ops" above was stored with the flag false
        // and came back so, while this one has to stay empty.
        EXPECT_FALSE(read->totp_enabled.has_value());
        EXPECT_EQ(admin_ids(take(co_await store.list_admins())), all);

        EXPECT_FALSE(take(co_await store.get_admin("nobody")).has_value());
        take(co_await store.delete_admin("nobody"));
        take(co_await store.delete_admin("ops"));
        EXPECT_EQ(admin_ids(take(co_await store.list_admins())), left);
    });
    // The store has no call that lists links without their administrator, so leftovers would go
    // unnoticed there; plain SQL shows that the deletion took them along.
    EXPECT_EQ(this->text("SELECT COUNT(*) FROM admin_realms WHERE admin_id = 'ops'"), "0");
    EXPECT_EQ(this->text("SELECT totp_enabled FROM admin WHERE id = 'bare'"), "NULL");

    // Stored digital credentials that are no map fail the reads of their administrator.
    this->sql(R"(UPDATE admin SET digital_credentials = '["a"]' WHERE id = 'bare')");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // The stored text is valid JSON but a list and no map. The message differs by backend,
        // which is why its start comes from the backend type. The listing fails too, instead of
        // leaving the one administrator out.
        const auto read = failure_text(co_await store.get_admin("bare"));
        EXPECT_TRUE(read.starts_with(TypeParam::digital_credentials_failure)) << read;
        const auto listed = failure_text(co_await store.list_admins());
        EXPECT_TRUE(listed.starts_with(TypeParam::digital_credentials_failure)) << listed;
    });
}

// A realm link that names no realm fails the write as a query error and undoes all of it.
TYPED_TEST(CredentialStoreContract, AdministratorWritesReplaceTheRowAndLinksOrNothing) {
    const Admin ops = full_admin();
    Admin unknown_realm = admin_record("ghost", "r");
    // The unknown realm comes after a known one, so the row and its first link may already be
    // written when the failure occurs. That is what makes the later check for leftovers
    // worthwhile.
    unknown_realm.realms.push_back("nowhere");
    // Differs from "ops" in each group: one realm instead of two, another userpass, and none of
    // the other identities. Reading back exactly this record shows that an update clears what it
    // is not given.
    Admin changed = admin_record("ops", "s", "ops2");
    Admin refused = full_admin();
    // A new identity in the refused update lets the test see whether the row was changed before
    // the link failed, even though the links themselves were rolled back.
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

        // An empty list is a valid update and removes the last link. The record itself stays and
        // can still be read.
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
        // The seeded administrator is found by its userpass, and the record returned carries its
        // realms. A match has to bring the links along, since they say what the administrator may
        // manage.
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
        // The identity is passed as JSON text and has to match the map that was stored from a C++
        // value, so the key order and spacing here are those in which the store writes it.
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::DigitalCredentials,
                                                                            R"({"a":"1","b":"2"})"))),
                  ops_only);
        // The same map with its keys swapped and a blank added. Where documents are compared it
        // still matches; where the stored text is compared it finds nobody, which is an empty
        // answer and no error.
        EXPECT_EQ(admin_ids(take(co_await store.find_admins_by_auth_scheme(AuthScheme::DigitalCredentials,
                                                                            R"({"b":"2", "a":"1"})"))),
                  reordered);
        // Not JSON at all. A backend that parses the identity must answer with no match here
        // instead of failing the lookup.
        EXPECT_TRUE(take(co_await store.find_admins_by_auth_scheme(AuthScheme::DigitalCredentials, "vp")).empty());
        EXPECT_TRUE(take(co_await store.find_admins_by_auth_scheme(AuthScheme::Jwt, "nobody")).empty());
    });
}

// What a TOTP flag and secret never set (or cleared) read as, where the administrator counts.
template <class Backend>
std::optional<bool> totp_flag_never_set() {
    // Chosen at compile time from the backend's own constant. One kind of backend tells a flag
    // never set from one set to false, the other reads both as false.
    if constexpr (Backend::totp_never_set_reads_as_absent) return std::nullopt;
    return false;
}
// The stored secret alone.
std::optional<std::string> secret_of(
    std::expected<std::optional<database::StoredTotpSecret>, database::AuthDbError> stored) {
    // transform leaves an empty optional empty, so "no administrator or no secret" passes through
    // unchanged, and otherwise the URL is dropped from the pair.
    return take(std::move(stored)).transform([](const database::StoredTotpSecret& read) { return read.secret; });
}

template <class Backend>
std::optional<std::string> totp_secret_never_set() {
    // The counterpart for the secret: absent on one kind of backend, an empty string on the other.
    // The same value is expected after disabling, so clearing a secret and never having one read
    // alike.
    if constexpr (Backend::totp_never_set_reads_as_absent) return std::nullopt;
    return "";
}

constexpr auto enabled = database::TotpEnrolment::enabled;

TYPED_TEST(CredentialStoreContract, TotpEnableReadDisable) {
    const auto flag_never_set = totp_flag_never_set<TypeParam>();
    const auto secret_never_set = totp_secret_never_set<TypeParam>();
    const std::string secret(totp_secret);
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // The seeded administrator was never enrolled.
        EXPECT_EQ(take(co_await store.is_totp_enabled("_", "admin")), flag_never_set);
        EXPECT_EQ(secret_of(co_await store.get_totp_secret("_", "admin")), secret_never_set);

        // The URL names every parameter of the enrolment, those equal to the defaults too.
        const totp::TotpParams params{totp::TotpAlgorithm::SHA256, 8, 1, 60};
        // The parameters ask for SHA256, 8 digits and a period of 60, all of which have to show up
        // in the URL below. The realm "any" does not exist in this store and the enrolment still
        // works: the administrator is found by the username.
        EXPECT_EQ(take(co_await store.enable_totp("any", "admin", secret, "Acme Corp", params, std::nullopt)), enabled);
        // Enrolling again with the same secret changes no value but still finds the record.
        EXPECT_EQ(take(co_await store.enable_totp("any", "admin", secret, "Acme Corp", params, std::nullopt)), enabled);
        // Asked under a third realm name, which shows that the enrolment belongs to the
        // administrator and not to the realm it was made under.
        EXPECT_EQ(take(co_await store.is_totp_enabled("other", "admin")), std::optional<bool>(true));
        // The blank in the issuer has to be percent-encoded in both places where it occurs, the
        // label before the colon and the issuer parameter.
        const std::string url = "otpauth://totp/Acme%20Corp:admin?secret=" + secret +
                                "&digits=8&algorithm=SHA256&issuer=Acme%20Corp&period=60";
        const auto stored = take(co_await store.get_totp_secret("other", "admin"));
        // The extra parentheses are for the macro: the comma inside the braces would otherwise
        // split the value into two macro arguments.
        EXPECT_EQ(stored, (database::StoredTotpSecret{secret, url}));
        EXPECT_EQ(take(co_await store.get_admin("admin"))->totp_auth_url, std::optional<std::string>(url));
        // Default parameters this time. The new URL has to replace the old one completely and
        // still spell out 6 digits, SHA1 and 30 seconds.
        EXPECT_EQ(take(co_await store.enable_totp("any", "admin", secret, "i", {}, std::nullopt)), enabled);
        EXPECT_EQ(take(co_await store.get_admin("admin"))->totp_auth_url,
                  std::optional<std::string>("otpauth://totp/i:admin?secret=" + secret +
                                             "&digits=6&algorithm=SHA1&issuer=i&period=30"));

        take(co_await store.disable_totp("_", "admin"));
        // Disabling twice is allowed: the second call finds nothing to change and must not report
        // a failure.
        take(co_await store.disable_totp("_", "admin"));
        const auto admin = take(co_await store.get_admin("admin"));
        // Disabling stores false instead of returning to never set, and it clears the secret and
        // the URL, so a later enrolment cannot pick up the old secret.
        EXPECT_EQ(admin->totp_enabled, std::optional<bool>(false));
        EXPECT_FALSE(admin->totp_secret.has_value());
        EXPECT_FALSE(admin->totp_auth_url.has_value());
        EXPECT_EQ(take(co_await store.is_totp_enabled("_", "admin")), std::optional<bool>(false));
        EXPECT_EQ(secret_of(co_await store.get_totp_secret("_", "admin")), secret_never_set);
    });
}

TYPED_TEST(CredentialStoreContract, TotpOnlyForAdministratorsWithALoginIdentity) {
    Admin keyholder = admin_record("keyholder", "");
    // Has an identity, but under another scheme than the password. That does not make it eligible
    // for a TOTP secret, so it is expected to be turned down like the record without any identity.
    keyholder.fido2 = "key";
    const Admin anonymous = admin_record("anonymous", "");
    const std::string secret(totp_secret);
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_admin(keyholder));
        take(co_await store.create_admin(anonymous));
        // None takes the secret, and the store says so.
        for (const char* id : {"keyholder", "anonymous", "nobody"}) {
            // Both forms of enrolment are tried, without a code's step and with one, as the step
            // adds a condition of its own and might be reported as used where in truth no
            // administrator was found.
            for (const auto step : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{30}}) {
                EXPECT_EQ(take(co_await store.enable_totp("_", id, secret, "i", {}, step)),
                          database::TotpEnrolment::no_administrator)
                    << id;
            }
            EXPECT_FALSE(take(co_await store.accept_totp_step("_", id, 30))) << id;
            // Empty on each backend, also on those that read a flag never set as false: without an
            // eligible administrator there is no flag to read at all.
            EXPECT_FALSE(take(co_await store.is_totp_enabled("_", id)).has_value()) << id;
            EXPECT_FALSE(secret_of(co_await store.get_totp_secret("_", id)).has_value()) << id;
        }
        EXPECT_FALSE(take(co_await store.get_admin("keyholder"))->totp_secret.has_value());
        EXPECT_FALSE(take(co_await store.get_admin("anonymous"))->totp_secret.has_value());
    });
}

// Each step is accepted once and only after the last accepted one: by the enrolment that it
// verified, by a login, and by no later enrolment or login of that step or an earlier one.
TYPED_TEST(CredentialStoreContract, TotpStepsAreAcceptedOnceAndInOrder) {
    const std::string secret(totp_secret);
    using database::TotpEnrolment;
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // Not enrolled yet: no step to take.
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 30)));
        // The enrolment itself uses up step 60, the step of the code that confirmed it. That code
        // cannot be used again for a login, and the earlier step 30 is refused as well.
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, 60)), enabled);
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 60)));
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 30)));
        EXPECT_TRUE(take(co_await store.accept_totp_step("_", "admin", 90)));
        // The steps are counted per administrator and not per realm, so naming another realm does
        // not make step 90 available a second time.
        EXPECT_FALSE(take(co_await store.accept_totp_step("other", "admin", 90)));
        // A step taken by a login blocks an enrolment with the same step too. The answer is
        // step_used and not no_administrator, so a caller can tell the two apart.
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, 90)), TotpEnrolment::step_used);
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, 120)), enabled);
        // Enrolling without a code keeps the last step; disabling keeps it too.
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, std::nullopt)), enabled);
        // The enrolment without a step must not reset the last one. If it did, step 120 would be
        // accepted a second time here.
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 120)));
        take(co_await store.disable_totp("_", "admin"));
        // Later than the last step 120 and refused all the same, because TOTP is off. Step 150 is
        // not used up by the attempt, as the enrolment with it two lines further on succeeds.
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 150)));
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, 120)), TotpEnrolment::step_used);
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", secret, "i", {}, 150)), enabled);

        // One step raced by many callers at once is taken by one of them.
        AtOnce at_once(co_await asio::this_coro::executor);
        int accepted = 0;
        for (int i = 0; i < 8; ++i) {
            // 180 is later than the last step 150, so each of the 8 callers would be accepted on
            // its own. Reading the last step and writing the new one therefore have to be one step
            // in the database.
            at_once.start(store.accept_totp_step("_", "admin", 180), [&](auto taken) { accepted += take(std::move(taken)) ? 1 : 0; });
        }
        co_await at_once.all_done();
        EXPECT_EQ(accepted, 1);
    });
    // The step itself is stored, in seconds, and it is the latest one accepted; the seven refused
    // callers have not moved it.
    EXPECT_EQ(this->text("SELECT totp_last_step_start FROM admin WHERE id = 'admin'"), "180");

    // A flag stored as another non-zero number is on, for the code's step too.
    if constexpr (TypeParam::totp_flag_is_a_number) {
        this->sql("UPDATE admin SET totp_enabled = 2 WHERE id = 'admin'");
        this->with_store([&](database::Database& store) -> asio::awaitable<void> {
            EXPECT_EQ(take(co_await store.is_totp_enabled("_", "admin")), std::optional<bool>(true));
            // 210 follows the 180 stored above, so the order of steps is no reason to refuse it; a
            // refusal would come from a comparison of the flag with exactly 1.
            EXPECT_TRUE(take(co_await store.accept_totp_step("_", "admin", 210)));
        });
    }

    // A store made before the column existed (schema version 7, before the step that adds it)
    // gets it at start.
    this->sql("ALTER TABLE admin DROP COLUMN totp_last_step_start");
    // Setting the version back is what makes the next start run the step that adds the column.
    // Dropping the column alone would leave a store that claims to be up to date and lacks it.
    this->sql("UPDATE sentrel_schema SET version = 7 WHERE store = 'credential'");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // 30 is earlier than the steps accepted before, but those went with the dropped column.
        // The new column starts without a last step, so the first step offered is taken and then
        // refused when repeated.
        EXPECT_TRUE(take(co_await store.accept_totp_step("_", "admin", 30)));
        EXPECT_FALSE(take(co_await store.accept_totp_step("_", "admin", 30)));
    });
}

TYPED_TEST(CredentialStoreContract, TotpSecretsRefusedOrGeneratedStoreNothing) {
    const auto flag_never_set = totp_flag_never_set<TypeParam>();
    const auto secret_never_set = totp_secret_never_set<TypeParam>();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        EXPECT_EQ(failure_text(co_await store.enable_totp("_", "admin", "not base32!", "i", {}, std::nullopt)),
                  "unexpected DB error: TOTP error: TOTP/2FA error: Invalid Base32 secret: Could not decode base32 "
                  "secret.");
        // The secret is checked before anything is written, so a refused enrolment leaves the flag
        // as it was for an administrator never enrolled.
        EXPECT_EQ(take(co_await store.is_totp_enabled("_", "admin")), flag_never_set);

        const auto first = take(co_await store.generate_totp_secret("_", "admin"));
        const auto second = take(co_await store.generate_totp_secret("_", "admin"));
        // 20 bytes are 160 bits, and Base32 puts 5 bits into a character: 160 / 5 = 32, with no
        // padding needed.
        EXPECT_EQ(first.size(), 32u);
        EXPECT_NE(first, second);
        // Generating a secret hands it out and stores nothing. It takes effect when enable_totp is
        // called with it.
        EXPECT_EQ(secret_of(co_await store.get_totp_secret("_", "admin")), secret_never_set);
        // A generated secret is one that enrolment takes.
        EXPECT_EQ(take(co_await store.enable_totp("_", "admin", first, "i", {}, std::nullopt)), enabled);
        EXPECT_EQ(secret_of(co_await store.get_totp_secret("_", "admin")), std::optional<std::string>(first));
    });
}

// --- Machine authentication ---

database::AppToken app_token(std::string_view text, std::int64_t expiry, bool renewable) {
    database::AppToken result;
    // Tests look the token up by hashing the same text, so the text has to be unique within a
    // store: a second token with the same hash is refused.
    result.token_hash = digest(text);
    result.entity = "ci";
    result.policies = strings("deploy");
    result.expiry = expiry;
    result.renewable = renewable;
    // A lease of 60 seconds is what a renewal adds to the current time, which the renewal tests
    // rely on.
    result.lease_duration_secs = 60;
    result.created_at = 1;
    return result;
}

TYPED_TEST(CredentialStoreContract, AppTokenLookupMatchesOnlyLiveTokens) {
    const std::int64_t issued_at = unix_now();
    const database::AppToken endless = app_token("endless", 0, false);
    database::AppToken without_policies = app_token("later", issued_at + 100, false);
    without_policies.policies.clear();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.issue_app_token(endless));
        // Its expiry is the second in which the test started. A token is live while its expiry
        // lies after the current time, so this one has ended at once and the lookup has to miss
        // it.
        take(co_await store.issue_app_token(app_token("ending", issued_at, false)));
        take(co_await store.issue_app_token(without_policies));
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("endless"))), endless);
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("ending"))).has_value());
        // The token without policies comes back with an empty list, which shows that an empty list
        // survives storage and is no reason to treat the token as unusable.
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("later"))), without_policies);
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("unknown"))).has_value());

        // The hash identifies a token, so the second insertion fails as a query error; it must not
        // replace the first token silently.
        EXPECT_EQ(kind_of(co_await store.issue_app_token(endless)), database::AuthDbError::Kind::Query);

        take(co_await store.revoke_app_token(digest("endless")));
        // Revoking a token that does not exist is no error, so a caller may repeat a revocation.
        take(co_await store.revoke_app_token(digest("unknown")));
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("endless"))).has_value());
    });
    // Selects the ended token by its expiry, as the other one has an expiry 100 seconds later. The
    // row is still there: the lookup passes over an ended token and does not delete it.
    EXPECT_EQ(this->text("SELECT policies FROM app_tokens WHERE expiry = " + std::to_string(issued_at)),
              R"(["deploy"])");
}

TYPED_TEST(CredentialStoreContract, AppTokenRenewalMovesTheEndToNowPlusTheLease) {
    const std::int64_t start = unix_now();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // Ends in an hour, far beyond its lease of 60 seconds. A renewal sets the end anew instead
        // of extending it, so this token is expected to end sooner afterwards.
        take(co_await store.issue_app_token(app_token("hour", start + 3600, true)));
        take(co_await store.issue_app_token(app_token("endless", 0, true)));
        take(co_await store.issue_app_token(app_token("fixed", 0, false)));
        take(co_await store.issue_app_token(app_token("expired", start, true)));

        // The second argument is the longest life in seconds; 0 means that there is none.
        take(co_await store.renew_app_token(digest("hour"), 0));
        // A second renewal in the same second writes the same expiry and still matches the row.
        take(co_await store.renew_app_token(digest("hour"), 0));
        const auto renewed = take(co_await store.lookup_app_token(digest("hour")))->expiry;
        // The store reads the clock itself at some moment between start and now, so the expiry
        // lies between start + 60 and now + 60.
        EXPECT_GE(renewed, start + 60);
        EXPECT_LE(renewed, unix_now() + 60);

        // A token without an end keeps it that way. Applying the lease here would turn an endless
        // token into one of 60 seconds.
        take(co_await store.renew_app_token(digest("endless"), 0));
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("endless")))->expiry, 0);

        // Not renewable, ended and unknown are three different reasons with one answer, so a
        // caller learns nothing about which of them applied.
        for (const char* refused : {"fixed", "expired", "unknown"}) {
            EXPECT_EQ(failure_text(co_await store.renew_app_token(digest(refused), 0)),
                      "unexpected DB error: token not found, expired, or not renewable")
                << refused;
        }
    });
}

// A renewal under a longest life of 100 s ends where that does, counted from max_ttl_start or,
// where it is missing, the creation; at that end it is refused and nothing changes.
TYPED_TEST(CredentialStoreContract, AppTokenRenewalStopsAtTheLongestLife) {
    const std::int64_t start = unix_now();
    const auto made = [&](std::string_view text, std::int64_t expiry, std::int64_t lease,
                          std::optional<std::int64_t> max_ttl_start) {
        database::AppToken token = app_token(text, expiry, true);
        token.lease_duration_secs = lease;
        // The creation lies 50 seconds back for each token here. It counts only where
        // max_ttl_start is missing, and the two are given different values for "upgraded" and
        // "reached" so that a mix-up would show.
        token.created_at = start - 50;
        token.max_ttl_start = max_ttl_start;
        return token;
    };
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // With a longest life of 100 the end is start - 50 + 100 = start + 50. The lease would
        // reach 60 seconds from now, so the limit cuts it to start + 50.
        take(co_await store.issue_app_token(made("leased", start + 10, 60, start - 50)));
        // Here the lease is the smaller of the two: now + 20 lies before start + 50, so the limit
        // has no effect.
        take(co_await store.issue_app_token(made("short", start + 10, 20, start - 50)));
        // Without max_ttl_start the creation at start - 50 takes its place, which gives start + 50
        // again.
        take(co_await store.issue_app_token(made("older", start + 10, 60, std::nullopt)));
        // Counts from start - 30 and not from the earlier creation: start - 30 + 100 = start + 70,
        // while the lease of 90 would go further.
        take(co_await store.issue_app_token(made("upgraded", start + 10, 90, start - 30)));
        // No expiry and no lease. Under a limit it may not stay endless, so the renewal gives it
        // the end of its longest life, start + 50.
        take(co_await store.issue_app_token(made("endless", 0, 0, start - 50)));
        // start - 100 + 100 = start, so the longest life is over although the token's own expiry
        // is still 10 seconds away.
        take(co_await store.issue_app_token(made("reached", start + 10, 60, start - 100)));
        const auto expiry_of = [&](std::string_view text) -> asio::awaitable<std::int64_t> {
            co_return take(co_await store.lookup_app_token(digest(text)))->expiry;
        };
        for (const char* text : {"leased", "short", "older", "upgraded", "endless"}) {
            take(co_await store.renew_app_token(digest(text), 100));
        }
        EXPECT_EQ(co_await expiry_of("leased"), start + 50);
        EXPECT_GE(co_await expiry_of("short"), start + 20);
        EXPECT_LE(co_await expiry_of("short"), unix_now() + 20);
        EXPECT_EQ(co_await expiry_of("older"), start + 50);
        EXPECT_EQ(co_await expiry_of("upgraded"), start + 70);
        EXPECT_EQ(co_await expiry_of("endless"), start + 50);

        EXPECT_EQ(failure_text(co_await store.renew_app_token(digest("reached"), 100)),
                  "unexpected DB error: token not found, expired, or not renewable");
        // The refusal leaves the stored expiry alone: the token can be used until its own end, it
        // just cannot be extended any more.
        EXPECT_EQ(co_await expiry_of("reached"), start + 10);
        // Without the limit it renews as before.
        take(co_await store.renew_app_token(digest("reached"), 0));
        // Shows that the earlier refusal came from the limit passed in and left no mark on the
        // token: with 0 as the limit the full lease of 60 seconds is given.
        EXPECT_GE(co_await expiry_of("reached"), start + 60);
    });
}

// Stored policy lists that do not parse read as no policies, on app tokens and on roles.
TYPED_TEST(CredentialStoreContract, PolicyListsThatDoNotParseReadAsEmpty) {
    database::AppRole role = deployer();
    // Starts with a real policy, so that an empty list read later comes from the damaged text and
    // not from the role never having had one.
    role.token_policies = strings("read");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.issue_app_token(app_token("t", 0, false)));
        take(co_await store.create_approle(role));
    });
    // An empty text is no JSON document either. Damaged roles of a username/password credential
    // fail the read; here the token and the role stay readable and simply grant nothing.
    for (const char* unparsable : {"", "not json"}) {
        this->sql(fmt::format("UPDATE app_tokens SET policies = '{}'", unparsable));
        this->sql(fmt::format("UPDATE approle_roles SET token_policies = '{}'", unparsable));
        this->with_store([&](database::Database& store) -> asio::awaitable<void> {
            EXPECT_TRUE(take(co_await store.lookup_app_token(digest("t")))->policies.empty()) << unparsable;
            EXPECT_TRUE(take(co_await store.get_approle_by_name("deployer"))->token_policies.empty()) << unparsable;
        });
    }
}

database::AppRole role_named(std::string name, std::string role_id) {
    // Keeps the lifetimes of deployer() and replaces what identifies the role. Role ids have to be
    // unique across names, so each caller passes an id of its own.
    database::AppRole result = deployer();
    result.name = std::move(name);
    result.role_id = std::move(role_id);
    result.token_policies = strings("read", "write");
    return result;
}

TYPED_TEST(CredentialStoreContract, AppRolesReplaceByNameAndRoleIdsStayUnique) {
    // Same name as the first role but another role id, no policies, another lifetime and no bound
    // secret id, so the comparison shows that the whole row was replaced and nothing merged.
    database::AppRole changed = role_named("deployer", "id-2");
    changed.bind_secret_id = false;
    changed.token_policies.clear();
    changed.token_ttl_secs = 120;
    const auto names = strings("B", "a", "deployer");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(role_named("deployer", "id-1")));
        take(co_await store.create_approle(changed));
        EXPECT_EQ(take(co_await store.get_approle_by_name("deployer")), changed);
        EXPECT_EQ(take(co_await store.get_approle_by_role_id("id-2")), changed);
        // The old role id has to stop working with the replacement. Otherwise a login could still
        // find the role under an id that had been changed.
        EXPECT_FALSE(take(co_await store.get_approle_by_role_id("id-1")).has_value());

        // Replacing goes by name. A new name with a role id already in use is therefore no
        // replacement and fails on the unique id instead of taking the role over.
        EXPECT_EQ(kind_of(co_await store.create_approle(role_named("other", "id-2"))), database::AuthDbError::Kind::Query);

        take(co_await store.create_approle(role_named("B", "id-3")));
        take(co_await store.create_approle(role_named("a", "id-4")));
        // Byte order again: the capital letter sorts before the small ones. The replaced role
        // appears once.
        EXPECT_EQ(take(co_await store.list_approle_names()), names);
    });
}

database::AppToken issued_by(std::string_view text, std::string_view kind, std::string name) {
    database::AppToken token = app_token(text, 0, true);
    token.role_kind = std::string(kind);
    token.role_name = std::move(name);
    // A small fixed value that has to come back unchanged in the round trip. No test renews a
    // token made here.
    token.max_ttl_start = 7;
    return token;
}

// A role's deletion takes the tokens it issued and only those: not another kind's of the same
// name, nor one of a name that differs in case or trailing space, nor tokens stored before
// tokens named their role. A token stored for a role that is gone (a login racing with the
// deletion) is not live either.
TYPED_TEST(CredentialStoreContract, DeletingARoleDeletesTheTokensItIssued) {
    database::K8sRole cluster;
    cluster.name = "dep";
    cluster.jwks_url = "https://k8s.example/jwks";
    // The bound lists are JSON kept as text in the record, so they are given in raw string form.
    cluster.bound_sa_names = R"(["*"])";
    cluster.bound_sa_namespaces = R"(["*"])";
    cluster.bound_audiences = "[]";
    const auto approle_token = issued_by("approle-dep", database::approle_role_kind, "dep");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // Three names that a lenient collation would take for one. That they can be created side
        // by side is the first check; the role ids built from them differ in the same way.
        for (const char* name : {"dep", "Dep", "dep "}) {
            take(co_await store.create_approle(role_named(name, std::string("id-") + name)));
        }
        take(co_await store.create_k8s_role(cluster));
        take(co_await store.issue_app_token(approle_token));
        take(co_await store.issue_app_token(issued_by("approle-Dep", database::approle_role_kind, "Dep")));
        take(co_await store.issue_app_token(issued_by("approle-dep-space", database::approle_role_kind, "dep ")));
        // Same name under the other kind. Tokens are tied to a role by kind and name together, so
        // the deletion of the AppRole may not touch this one.
        take(co_await store.issue_app_token(issued_by("k8s-dep", database::kubernetes_role_kind, "dep")));
        take(co_await store.issue_app_token(app_token("older", 0, true)));
        // Live while its role exists, and it comes back with its role fields. Without this check
        // the lookup after the deletion could miss for an unrelated reason.
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("approle-dep"))), approle_token);

        take(co_await store.delete_approle("dep"));
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("approle-dep"))));
        // The last of these names no role at all. Such a token is not tied to any role's life, so
        // it must neither be deleted nor be taken for an orphan.
        for (const char* kept : {"approle-Dep", "approle-dep-space", "k8s-dep", "older"}) {
            EXPECT_TRUE(take(co_await store.lookup_app_token(digest(kept)))) << kept;
        }
        // Now the Kubernetes role goes and takes its own token along, while the token without a
        // role outlives both deletions.
        take(co_await store.delete_k8s_role("dep"));
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("k8s-dep"))));
        EXPECT_FALSE(take(co_await store.get_k8s_role("dep")));
        EXPECT_TRUE(take(co_await store.lookup_app_token(digest("older"))));
    });
    // Deleted, not only hidden.
    EXPECT_EQ(this->text("SELECT COUNT(*) FROM app_tokens WHERE role_name = 'dep'"), "0");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // Issuing succeeds although the role is gone; the refusal comes at the lookup, which has
        // to check that the role still exists.
        take(co_await store.issue_app_token(issued_by("late", database::approle_role_kind, "dep")));
        take(co_await store.issue_app_token(issued_by("late-k8s", database::kubernetes_role_kind, "dep")));
        // An AppRole "Dep" does exist, so the name alone would match. The token is still not live
        // because its kind is none of those the lookup knows.
        take(co_await store.issue_app_token(issued_by("unknown-kind", "other", "Dep")));
        for (const char* orphan : {"late", "late-k8s", "unknown-kind"}) {
            EXPECT_FALSE(take(co_await store.lookup_app_token(digest(orphan)))) << orphan;
        }
    });
}

// A store of version 8 gets the tokens' role and longest-life columns at start; the tokens it
// held name no role, and their longest life counts from the upgrade.
TYPED_TEST(CredentialStoreContract, TokensStoredBeforeTheRoleColumnsCountTheirLifeFromTheUpgrade) {
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // The role "gone" was never created, so in this form the token would not be live. Once the
        // upgrade has lost track of its role it counts as a token without one and is found.
        take(co_await store.issue_app_token(issued_by("stored", database::approle_role_kind, "gone")));
    });
    // The index goes before its columns, as SQLite refuses to drop a column that an index uses.
    // MySQL ties an index to its table and wants it dropped there, while the other two drop it by
    // name.
    this->sql(std::string(TypeParam::name) == "MySQL" ? "ALTER TABLE app_tokens DROP INDEX app_tokens_role"
                                                      : "DROP INDEX app_tokens_role");
    for (const char* column : {"role_kind", "role_name", "max_ttl_start"}) {
        this->sql(fmt::format("ALTER TABLE app_tokens DROP COLUMN {}", column));
    }
    // Tells the next start that the columns were never added, so it runs the upgrade for them over
    // the row already stored.
    this->sql("UPDATE sentrel_schema SET version = 8 WHERE store = 'credential'");
    // Taken just before the store starts again. Together with the time after the lookup it
    // brackets the moment of the upgrade.
    const std::int64_t before = unix_now();
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        const auto token = take(co_await store.lookup_app_token(digest("stored")));
        EXPECT_TRUE(token);
        // EXPECT_TRUE lets the test run on, so the lookups below need this exit. The ASSERT macros
        // cannot be used here, since they leave with a plain return, which a coroutine does not
        // allow.
        if (!token) co_return;
        EXPECT_FALSE(token->role_kind);
        EXPECT_FALSE(token->role_name);
        // A missing value becomes 0 and fails the lower bound, so an upgrade that left the column
        // empty is caught without dereferencing an empty optional.
        EXPECT_GE(token->max_ttl_start.value_or(0), before);
        EXPECT_LE(token->max_ttl_start.value_or(0), unix_now());
    });
}

// A secret id is destroyed through its own role only; replacing the role keeps its secret ids,
// deleting it takes them along.
TYPED_TEST(CredentialStoreContract, SecretIdsGoOnlyThroughTheirRole) {
    database::AppRole replaced = deployer();
    // Changes the lifetime and the binding but keeps name and role id, so creating it again is a
    // replacement of the same role.
    replaced.token_ttl_secs = 120;
    replaced.bind_secret_id = false;
    const auto left = strings("other");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(deployer()));
        take(co_await store.create_approle(role_named("other", "id-2")));
        // Without a limit on uses, so that the consumption in between cannot be the reason for a
        // later refusal.
        take(co_await store.create_secret_id(secret_id("a1", -1, 0)));
        take(co_await store.create_secret_id(secret_id("a2", -1, 0)));
        // Names the wrong role: the call reports no error but must not destroy anything, which the
        // successful consumption after it shows.
        take(co_await store.destroy_secret_id("other", "a1"));
        EXPECT_TRUE(take(co_await store.consume_secret_id("deployer", digest("a1"))).has_value());
        take(co_await store.destroy_secret_id("deployer", "a1"));
        EXPECT_FALSE(take(co_await store.consume_secret_id("deployer", digest("a1"))).has_value());

        // Replacing the role has to update its row in place. Deleting and inserting it again would
        // trigger the deletion of its secret ids, and "a2" would be gone in the check below.
        take(co_await store.create_approle(replaced));
        EXPECT_EQ(take(co_await store.get_approle_by_role_id(replaced.role_id)), replaced);
        EXPECT_EQ(take(co_await store.consume_secret_id("deployer", digest("a2"))), std::optional<std::string>("a2"));

        take(co_await store.delete_approle("deployer"));
        // The second deletion finds no role and has to pass quietly.
        take(co_await store.delete_approle("deployer"));
        EXPECT_FALSE(take(co_await store.get_approle_by_name("deployer")).has_value());
        EXPECT_FALSE(take(co_await store.consume_secret_id("deployer", digest("a2"))).has_value());
        EXPECT_EQ(take(co_await store.list_approle_names()), left);
    });
    // No secret id of any role is left: "a1" was destroyed and "a2" went with its role, so the
    // refusals above were not just rows hidden from the lookup.
    EXPECT_EQ(this->text("SELECT COUNT(*) FROM app_secret_ids"), "0");
}

TYPED_TEST(CredentialStoreContract, KubernetesRolesKeepTheirTexts) {
    database::K8sRole ci;
    ci.name = "ci";
    ci.jwks_url = "https://k8s.example/jwks";
    ci.bound_sa_names = R"(["builder"])";
    ci.bound_sa_namespaces = R"(["prod", "dev"])";  // kept as given, blank and all
    ci.token_ttl_secs = 600;
    ci.expected_issuer = "https://k8s.example";
    ci.bound_audiences = R"(["sentrel"])";
    const auto names = strings("Build", "ci");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // Unlike the administrators, Kubernetes roles have no seeded entry, so the list starts
        // empty.
        EXPECT_TRUE(take(co_await store.list_k8s_role_names()).empty());
        database::K8sRole role = ci;
        take(co_await store.create_k8s_role(role));
        EXPECT_EQ(take(co_await store.get_k8s_role("ci")), role);
        // The issuer is removed and has to come back absent instead of empty or unchanged, which
        // shows that creating an existing name replaces the row completely.
        role.expected_issuer.reset();
        role.token_ttl_secs = 60;
        role.bound_audiences = "[]";
        take(co_await store.create_k8s_role(role));
        EXPECT_EQ(take(co_await store.get_k8s_role("ci")), role);
        // A new name makes the next creation an insertion; "ci" stays as it is, and the list then
        // shows both, the capital letter first.
        role.name = "Build";
        role.expected_issuer = "issuer";
        take(co_await store.create_k8s_role(role));
        EXPECT_EQ(take(co_await store.get_k8s_role("Build")), role);
        EXPECT_EQ(take(co_await store.list_k8s_role_names()), names);
        take(co_await store.delete_k8s_role("Build"));
        take(co_await store.delete_k8s_role("Build"));
        EXPECT_FALSE(take(co_await store.get_k8s_role("Build")).has_value());
    });
}

// The copy between stores: the machine tables' rows written as they are read back as they are,
// page by page after a key of bytes too, and serve as the store's own: a token looked up by its
// digest, a secret id spent.
TYPED_TEST(CredentialStoreContract, ImportedRowsExportAsTheyWereInPages) {
    using base::StoredRow;
    using base::StoredValue;
    // The two helpers fix the type of a value. A bare literal would leave the choice between text,
    // number and boolean to the conversion rules, and the exported row would then not compare
    // equal.
    const auto text = [](const char* value) { return StoredValue(std::string(value)); };
    const auto number = [](std::int64_t value) { return StoredValue(value); };
    // One inner list per table, in the order of the table names below. The roles come first,
    // because the secret ids and the first token refer to them. Values include both booleans,
    // absent ones, digests as bytes, and expiries of 0 and far ahead.
    const std::vector<std::vector<StoredRow>> rows = {
        {{text("deployer"), text("role-1"), number(0), number(600), StoredValue(true), text("[\"deploy\"]")},
         {text("reader"), text("role-2"), number(60), number(3600), StoredValue(false), text("[]")}},
        {{text("accessor-1"), StoredValue(digest("accessor-1")), text("deployer"), number(0), number(2)},
         {text("accessor-2"), StoredValue(digest("accessor-2")), text("reader"), number(4102444800), number(-1)}},
        {{text("builds"), text("https://cluster.example/keys"), text("[\"runner\"]"), text("[\"builds\"]"),
          number(900), StoredValue{}, text("[]")}},
        {{StoredValue(digest("endless")), text("approle:deployer"), text("[\"deploy\"]"), number(0), StoredValue(true),
          number(3600), number(1700000000), text("approle"), text("deployer"), number(1700000000)},
         {StoredValue(digest("ending")), text("approle:reader"), text("[]"), number(4102444800), StoredValue(false),
          number(60), number(1700000001), StoredValue{}, StoredValue{}, StoredValue{}}},
    };
    // Has to stay in step with the rows above: index i names the table for rows[i].
    const std::vector<std::string_view> tables = {"approle_roles", "app_secret_ids", "k8s_roles", "app_tokens"};
    const auto table_named = [](std::string_view name) -> const base::StoredTable& {
        // Dereferences the search result without a check, so a name used here has to exist among
        // the copied tables.
        return *std::ranges::find(database::copied_credential_tables, name, &base::StoredTable::name);
    };
    StoredRow second = rows[2][0];
    second[0] = text("second");
    // A valid row followed by one with a single value. If rows were written one by one without a
    // transaction, "second" would remain after the failure.
    const std::vector<StoredRow> half_wrong = {second, {text("other")}};
    const std::vector<std::string> k8s_names = {"builds"};
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < tables.size(); ++i) {
            const auto& table = table_named(tables[i]);
            // The import answers with the number of rows written, which has to equal the number
            // given.
            EXPECT_EQ(take(co_await store.import_rows(table, rows[i])), rows[i].size()) << table.name;
            // A page size of 1 makes each two-row table take more than one page, so the export has
            // to continue after the key of the last row. Both sides are compared in sorted order,
            // since rows here are listed in no particular key order.
            EXPECT_EQ(co_await exported_rows(store, table, 1), sorted(rows[i])) << table.name;
        }
        // The token names the AppRole "deployer", imported two tables earlier, so it is live.
        // value_or turns a failed lookup into a blank token and thus into a failed comparison.
        const auto endless = take(co_await store.lookup_app_token(digest("endless")));
        EXPECT_EQ(endless.value_or(database::AppToken{}).entity, "approle:deployer");
        EXPECT_EQ(take(co_await store.consume_secret_id("deployer", digest("accessor-1"))), "accessor-1");
        // A row of another shape changes nothing: the page is one transaction.
        EXPECT_FALSE(co_await store.import_rows(table_named("k8s_roles"), half_wrong));
        // Just the role imported before is listed, so the valid first row of the refused page was
        // undone together with the bad one.
        EXPECT_EQ(take(co_await store.list_k8s_role_names()), k8s_names);
    });
}

}  // namespace
}  // namespace sentrel::testing
