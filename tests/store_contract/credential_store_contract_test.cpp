// One suite for the AppRole secret ids of every SQL credential store: expiry, the use count,
// and one secret id spent by several callers at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "store_contract/credential_backends.hpp"

namespace sentrel::testing {
namespace {

namespace asio = boost::asio;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Used both to store a secret id and to spend it, so equal text finds the same row.
std::vector<std::uint8_t> digest(std::string_view text) {
    const auto hash = crypto::sha256(text);
    return {hash.begin(), hash.end()};
}

AppRole deployer() {
    AppRole role;
    role.name = "deployer";
    role.role_id = "role-id-1";
    // The tests give each secret id its expiry directly; it is not derived from this value.
    role.secret_id_ttl_secs = 600;
    role.token_ttl_secs = 3600;
    return role;
}

AppSecretId secret_id(std::string accessor, std::int64_t uses, std::int64_t expiry) {
    AppSecretId made;
    // Hashed before the move below, which leaves the text of accessor unspecified.
    made.secret_id_hash = digest(accessor);  // the accessor doubles as the secret text
    made.accessor = std::move(accessor);
    made.role_name = "deployer";
    made.num_uses_remaining = uses;
    made.expiry = expiry;
    return made;
}

// Each typed test runs once per backend and gets with_store from the backend it inherits.
template <class Backend>
class CredentialStoreContract : public Backend {};

using Backends = ::testing::Types<SqliteCredentialBackend, PostgresCredentialBackend, MySqlCredentialBackend>;
class BackendNames {
public:
    // GoogleTest passes the type's index, which is ignored: the suite is named after its backend
    // instead of a number.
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
    // Larger than accepted wherever a limit or an expiry applies, so that the refusal itself is
    // exercised.
    int attempts;
    int accepted;
};

TYPED_TEST(CredentialStoreContract, SecretIdsEndByExpiryOrByTheirUses) {
    // The ended cases still have 5 uses, so only their expiry can refuse them. In
    // "ends-in-an-hour" the expiry is far off: of 3 attempts the first two spend the 2 uses and
    // the third is refused by the count.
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
    // Read once for all cases: time passing during the run only makes the ended ones older, and an
    // hour leaves room for the one still open.
    const std::int64_t now = unix_now();
    // The base class depends on the type parameter, so with_store is found only through this.
    this->with_store([&](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(deployer()));
        for (const UseCase& use : cases) {
            // Two offsets are stored as they are: 0 must not turn into an expiry at the present
            // second, and adding the current time to the 64-bit maximum would overflow.
            const std::int64_t expiry =
                use.expiry_offset == 0 || use.expiry_offset == std::numeric_limits<std::int64_t>::max()
                    ? use.expiry_offset
                    : now + use.expiry_offset;
            take(co_await store.create_secret_id(secret_id(use.accessor, use.uses, expiry)));
            int accepted = 0;
            for (int attempt = 0; attempt < use.attempts; ++attempt) {
                // A refusal is an empty optional within a successful result; an accepted attempt
                // carries the accessor.
                const auto spent = take(co_await store.consume_secret_id("deployer", digest(use.accessor)));
                if (spent) {
                    EXPECT_EQ(*spent, use.accessor);
                    ++accepted;
                }
            }
            EXPECT_EQ(accepted, use.accepted) << use.accessor;
        }
        // "unlimited" has no expiry and no use limit, so only the role name can cause this
        // refusal.
        EXPECT_FALSE(take(co_await store.consume_secret_id("other-role", digest("unlimited"))))
            << "a secret id belongs to its role";
        EXPECT_FALSE(take(co_await store.consume_secret_id("deployer", digest("never-issued"))));
    });
}

// Callers that race for the same secret id share out exactly its uses: the consumption reads
// and spends within one transaction.
TYPED_TEST(CredentialStoreContract, ConcurrentCallersShareOutExactlyTheUses) {
    // More callers than uses in both cases: 7 must be refused for "raced-once" and 5 for
    // "raced-thrice".
    constexpr int callers = 8;
    const std::vector<std::pair<std::string, int>> secrets{{"raced-once", 1}, {"raced-thrice", 3}};
    this->with_store([&](Database& store) -> asio::awaitable<void> {
        take(co_await store.create_approle(deployer()));
        for (const auto& [accessor, uses] : secrets) {
            take(co_await store.create_secret_id(secret_id(accessor, uses, 0)));
            // The detached coroutines hold references to these counters, so the wait below must
            // see every caller finish before the iteration ends.
            std::atomic<int> finished = 0;
            std::atomic<int> accepted = 0;
            std::atomic<int> failed = 0;
            const auto executor = co_await asio::this_coro::executor;
            for (int caller = 0; caller < callers; ++caller) {
                asio::co_spawn(
                    executor,
                    [&, accessor = accessor]() -> asio::awaitable<void> {
                        // A store error is counted, not unwrapped, so that the caller still
                        // reaches the end and the wait can finish.
                        const auto spent = co_await store.consume_secret_id("deployer", digest(accessor));
                        if (!spent) {
                            ++failed;
                        } else if (*spent) {
                            ++accepted;
                        }
                        // Raised last, so that the other two counts are final once all callers
                        // have finished.
                        ++finished;
                    },
                    asio::detached);
            }
            while (finished < callers) co_await sleep_for(std::chrono::milliseconds(5));
            // Losing the race must read as a refusal, not as a store error.
            EXPECT_EQ(failed.load(), 0) << accessor;
            EXPECT_EQ(accepted.load(), uses) << accessor;
        }
    });
}

}  // namespace
}  // namespace sentrel::testing
