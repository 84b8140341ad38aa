// The credential store contract for machine login roles: AppRole roles and their secret ids (ends by
// expiry or uses, racing consumers, which role may destroy one), role deletions and the tokens
// they take, and Kubernetes roles.

#include "contract/stores/credential_store_contract.hpp"

namespace sentrel::testing {
namespace {

// Builds a secret id for the role "deployer", so that role must be stored first. The digest is
// taken before the accessor is moved from; in the other order the hash would be made from a
// moved-from string.
database::AppSecretId secret_id(std::string accessor, std::int64_t uses, std::int64_t expiry) {
    database::AppSecretId made;
    made.secret_id_hash = digest(accessor);  // the accessor doubles as the secret text
    made.accessor = std::move(accessor);
    made.role_name = "deployer";
    made.num_uses_remaining = uses;
    made.expiry = expiry;
    return made;
}

// How many of `attempts` consumptions in a row a secret id allows.
struct UseCase {
    const char* accessor;
    // A positive value is a count; both 0 and -1 stand for no limit, as the cases
    // "zero-is-unlimited" and "unlimited" pin down.
    std::int64_t uses;
    std::int64_t expiry_offset;  // from now; 0 stores an expiry of 0 (never ends)
    int attempts;
    // Given more attempts than uses, this equals the uses: 3 uses and 5 attempts accept 3. An
    // ended secret id accepts 0 however many uses are left.
    int accepted;
};

// GoogleTest runs a typed test once for each store type in the suite, so every expectation must
// hold for all of them. The fixture is a dependent base class here, which is why its members are
// reached through this->.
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
        {"five-spent-once", 5, 0, 1, 1},
    };
    // Read once and reused, so the expiry checked in the table at the end is exactly the one
    // computed for the insert.
    const std::int64_t now = unix_now();
    const database::AppSecretId orphan = secret_id("orphan", 1, 0);
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(deployer()));
        // The role "nobody" is never created, so the insert must be refused instead of leaving a
        // secret id without an owner.
        database::AppSecretId of_nobody = orphan;
        of_nobody.role_name = "nobody";
        EXPECT_EQ(kind_of(co_await store.create_secret_id(of_nobody)), database::AuthDbError::Kind::Query)
            << "a secret id needs its role";
        for (const UseCase& use : cases) {
            // Two offsets are stored as they are: 0, which means no end, and the 64-bit maximum,
            // where adding the current time would overflow a signed integer. Others are relative,
            // so -3600 becomes now - 3600.
            const std::int64_t expiry =
                use.expiry_offset == 0 || use.expiry_offset == std::numeric_limits<std::int64_t>::max()
                    ? use.expiry_offset
                    : now + use.expiry_offset;
            take(co_await store.create_secret_id(secret_id(use.accessor, use.uses, expiry)));
            int accepted = 0;
            for (int attempt = 0; attempt < use.attempts; ++attempt) {
                // Two layers come back: take unwraps the store's result, and the optional inside
                // holds the accessor when a use was granted or is empty when the secret id was
                // refused. A refusal is therefore not an error.
                const auto spent = take(co_await store.consume_secret_id("deployer", digest(use.accessor)));
                if (spent) {
                    EXPECT_EQ(*spent, use.accessor);
                    ++accepted;
                }
            }
            EXPECT_EQ(accepted, use.accepted) << use.accessor;
        }
        // "unlimited" still has uses and no expiry at this point, so the role mismatch is what
        // makes this fail.
        EXPECT_FALSE(take(co_await store.consume_secret_id("other-role", digest("unlimited"))))
            << "a secret id belongs to its role";
        EXPECT_FALSE(take(co_await store.consume_secret_id("deployer", digest("never-issued"))));
    });
    // A use is spent one at a time; ended and unlimited secret ids keep their rows as they were.
    const auto stored = [&](const char* column, const char* accessor) {
        // Reads the column straight from the table, past the store's own methods. Both arguments
        // are pasted into the SQL text, so pass plain literals without quotes.
        return this->text(fmt::format("SELECT {} FROM app_secret_ids WHERE accessor = '{}'", column, accessor));
    };
    // One accepted consumption takes 5 down to 4.
    EXPECT_EQ(stored("num_uses_remaining", "five-spent-once"), "4");
    // Two attempts were refused because of the expiry, and a refusal must not spend a use, so 5
    // remains.
    EXPECT_EQ(stored("num_uses_remaining", "ended-an-hour-ago"), "5");
    EXPECT_EQ(stored("expiry", "ended-an-hour-ago"), std::to_string(now - 3600));
    EXPECT_EQ(stored("num_uses_remaining", "unlimited"), "-1");
    EXPECT_EQ(stored("num_uses_remaining", "zero-is-unlimited"), "0");
}

// Callers that race for the same secret id share out exactly its uses: the consumption reads
// and spends within one transaction.
TYPED_TEST(CredentialStoreContract, ConcurrentCallersShareOutExactlyTheUses) {
    // More callers than either secret id has uses, so some must lose: 7 of 8 for "raced-once" and
    // 5 of 8 for "raced-thrice".
    constexpr int callers = 8;
    const std::vector<std::pair<std::string, int>> secrets{{"raced-once", 1}, {"raced-thrice", 3}};
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(deployer()));
        for (const auto& [accessor, uses] : secrets) {
            take(co_await store.create_secret_id(secret_id(accessor, uses, 0)));
            // These counters live in this coroutine's frame and the spawned callers hold
            // references to them, so the loop body must not end before all callers have finished.
            // The wait below ensures that.
            std::atomic<int> finished = 0;
            std::atomic<int> accepted = 0;
            std::atomic<int> failed = 0;
            const auto executor = co_await asio::this_coro::executor;
            for (int caller = 0; caller < callers; ++caller) {
                asio::co_spawn(
                    executor,
                    [&, accessor = accessor]() -> asio::awaitable<void> {
                        // The result is examined here instead of going through take, so that a
                        // store failure is counted apart from an ordinary refusal, which raises
                        // neither failed nor accepted.
                        const auto spent = co_await store.consume_secret_id("deployer", digest(accessor));
                        if (!spent) {
                            ++failed;
                        } else if (*spent) {
                            ++accepted;
                        }
                        // Counted last: once finished reaches 8, the other two counters no longer
                        // change and can be compared.
                        ++finished;
                    },
                    asio::detached);
            }
            while (finished < callers) co_await sleep_for(std::chrono::milliseconds(5));
            // Losing the race must show up as a refusal; a lock or conflict error passed on to the
            // caller fails the test.
            EXPECT_EQ(failed.load(), 0) << accessor;
            EXPECT_EQ(accepted.load(), uses) << accessor;
        }
    });
}

// Starts from deployer() and replaces the name, role id and policies, so roles made here agree in
// all other fields.
database::AppRole role_named(std::string name, std::string role_id) {
    database::AppRole result = deployer();
    result.name = std::move(name);
    result.role_id = std::move(role_id);
    result.token_policies = strings("read", "write");
    return result;
}

TYPED_TEST(CredentialStoreContract, AppRolesReplaceByNameAndRoleIdsStayUnique) {
    // Same name as the first role stored below but a new role id and other settings. Comparing
    // whole records shows that the second create replaces each field, including the policy list
    // that is now empty.
    database::AppRole changed = role_named("deployer", "id-2");
    changed.bind_secret_id = false;
    changed.token_policies.clear();
    changed.token_ttl_secs = 120;
    // Names are listed in byte order: "B" (0x42) comes before "a" (0x61) and "deployer" (0x64). A
    // case-insensitive sort would put "a" first.
    const auto names = strings("B", "a", "deployer");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(role_named("deployer", "id-1")));
        take(co_await store.create_approle(changed));
        EXPECT_EQ(take(co_await store.get_approle_by_name("deployer")), changed);
        EXPECT_EQ(take(co_await store.get_approle_by_role_id("id-2")), changed);
        EXPECT_FALSE(take(co_await store.get_approle_by_role_id("id-1")).has_value());

        // "id-2" now belongs to "deployer", so another name may not take it. The name list below
        // lacks "other", which shows that nothing was stored.
        EXPECT_EQ(kind_of(co_await store.create_approle(role_named("other", "id-2"))), database::AuthDbError::Kind::Query);

        take(co_await store.create_approle(role_named("B", "id-3")));
        take(co_await store.create_approle(role_named("a", "id-4")));
        EXPECT_EQ(take(co_await store.list_approle_names()), names);
    });
}

// A role's deletion takes the tokens it issued and only those: not another kind's of the same
// name, nor one of a name that differs in case or trailing space, nor tokens stored before
// tokens named their role. A token stored for a role that is gone (a login racing with the
// deletion) is not live either.
TYPED_TEST(CredentialStoreContract, DeletingARoleDeletesTheTokensItIssued) {
    // Shares the name "dep" with an AppRole, so a deletion that matched tokens by name without
    // their kind would take the wrong ones.
    database::K8sRole cluster;
    cluster.name = "dep";
    cluster.jwks_url = "https://k8s.example/jwks";
    cluster.bound_sa_names = R"(["*"])";
    cluster.bound_sa_namespaces = R"(["*"])";
    cluster.bound_audiences = "[]";
    const auto approle_token = issued_by("approle-dep", database::approle_role_kind, "dep");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        // A collation that ignores case or trailing spaces would treat these three names as one.
        for (const char* name : {"dep", "Dep", "dep "}) {
            take(co_await store.create_approle(role_named(name, std::string("id-") + name)));
        }
        take(co_await store.create_k8s_role(cluster));
        take(co_await store.issue_app_token(approle_token));
        take(co_await store.issue_app_token(issued_by("approle-Dep", database::approle_role_kind, "Dep")));
        take(co_await store.issue_app_token(issued_by("approle-dep-space", database::approle_role_kind, "dep ")));
        take(co_await store.issue_app_token(issued_by("k8s-dep", database::kubernetes_role_kind, "dep")));
        take(co_await store.issue_app_token(app_token("older", 0, true)));
        // Shows that the token can be found before the deletion, so that the miss afterwards means
        // something.
        EXPECT_EQ(take(co_await store.lookup_app_token(digest("approle-dep"))), approle_token);

        take(co_await store.delete_approle("dep"));
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("approle-dep"))));
        for (const char* kept : {"approle-Dep", "approle-dep-space", "k8s-dep", "older"}) {
            EXPECT_TRUE(take(co_await store.lookup_app_token(digest(kept)))) << kept;
        }
        take(co_await store.delete_k8s_role("dep"));
        EXPECT_FALSE(take(co_await store.lookup_app_token(digest("k8s-dep"))));
        EXPECT_FALSE(take(co_await store.get_k8s_role("dep")));
        EXPECT_TRUE(take(co_await store.lookup_app_token(digest("older"))));
    });
    // Deleted, not only hidden.
    EXPECT_EQ(this->text("SELECT COUNT(*) FROM app_tokens WHERE role_name = 'dep'"), "0");
    // Both roles named "dep" are gone by now. Issuing a token for them still succeeds, and it is
    // the lookup that must refuse it.
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.issue_app_token(issued_by("late", database::approle_role_kind, "dep")));
        take(co_await store.issue_app_token(issued_by("late-k8s", database::kubernetes_role_kind, "dep")));
        // The AppRole "Dep" still exists, so this token is refused for its unknown kind and not
        // for a missing role.
        take(co_await store.issue_app_token(issued_by("unknown-kind", "other", "Dep")));
        for (const char* orphan : {"late", "late-k8s", "unknown-kind"}) {
            EXPECT_FALSE(take(co_await store.lookup_app_token(digest(orphan)))) << orphan;
        }
    });
}

// A secret id is destroyed through its own role only; replacing the role keeps its secret ids,
// deleting it takes them along.
TYPED_TEST(CredentialStoreContract, SecretIdsGoOnlyThroughTheirRole) {
    database::AppRole replaced = deployer();
    replaced.token_ttl_secs = 120;
    replaced.bind_secret_id = false;
    const auto left = strings("other");
    this->with_store([&](database::Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(deployer()));
        take(co_await store.create_approle(role_named("other", "id-2")));
        // Unlimited uses, so the consumptions below never exhaust a secret id, and a later refusal
        // must come from its destruction or the role's deletion.
        take(co_await store.create_secret_id(secret_id("a1", -1, 0)));
        take(co_await store.create_secret_id(secret_id("a2", -1, 0)));
        // Destroying through the wrong role reports no error but changes nothing, as the next
        // consumption shows.
        take(co_await store.destroy_secret_id("other", "a1"));
        EXPECT_TRUE(take(co_await store.consume_secret_id("deployer", digest("a1"))).has_value());
        take(co_await store.destroy_secret_id("deployer", "a1"));
        EXPECT_FALSE(take(co_await store.consume_secret_id("deployer", digest("a1"))).has_value());

        // Creating under an existing name replaces the role in place. Doing it as a delete
        // followed by an insert could take "a2" along with the old row.
        take(co_await store.create_approle(replaced));
        EXPECT_EQ(take(co_await store.get_approle_by_role_id(replaced.role_id)), replaced);
        EXPECT_EQ(take(co_await store.consume_secret_id("deployer", digest("a2"))), std::optional<std::string>("a2"));

        take(co_await store.delete_approle("deployer"));
        // Deleting a role that is already gone succeeds without effect.
        take(co_await store.delete_approle("deployer"));
        EXPECT_FALSE(take(co_await store.get_approle_by_name("deployer")).has_value());
        EXPECT_FALSE(take(co_await store.consume_secret_id("deployer", digest("a2"))).has_value());
        EXPECT_EQ(take(co_await store.list_approle_names()), left);
    });
    // The refusal above could come from the missing role alone; the count shows that the rows
    // themselves were removed.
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
        EXPECT_TRUE(take(co_await store.list_k8s_role_names()).empty());
        database::K8sRole role = ci;
        take(co_await store.create_k8s_role(role));
        EXPECT_EQ(take(co_await store.get_k8s_role("ci")), role);
        // Replacing must also clear an optional field: the issuer stored before has to read back
        // as absent, not keep its old value.
        role.expected_issuer.reset();
        role.token_ttl_secs = 60;
        role.bound_audiences = "[]";
        take(co_await store.create_k8s_role(role));
        EXPECT_EQ(take(co_await store.get_k8s_role("ci")), role);
        // A new name adds a second role instead of renaming "ci", so the list then holds both,
        // "Build" first by byte order.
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

}  // namespace
}  // namespace sentrel::testing
