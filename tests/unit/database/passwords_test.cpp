#include "database/passwords.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <fstream>
#include <string>

#include <argon2.h>
#include <gtest/gtest.h>

#include "support/process_pools_environment.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::database {
namespace {

namespace asio = boost::asio;
using sentrel_client::error::AuthError;
using testing::failure_text;
using testing::run_coroutine;
using testing::take;

constexpr std::string_view preset_head = "$argon2id$v=19$m=65536,t=3,p=4$";
constexpr std::string_view known_salt = "0123456789abcdef";

// A PHC string made by the Argon2 library's own encoder, independent of the code under test.
std::string library_hash(argon2_type type, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                         std::string_view password) {
    const std::size_t length = argon2_encodedlen(t, m, p, known_salt.size(), 32, type);
    std::string encoded(length, '\0');
    const int result = argon2_hash(t, m, p, password.data(), password.size(), known_salt.data(), known_salt.size(),
                                   nullptr, 32, encoded.data(), length, type, ARGON2_VERSION_13);
    if (result != ARGON2_OK) throw std::runtime_error(argon2_error_message(result));
    encoded.resize(encoded.find('\0'));
    return encoded;
}

std::expected<void, AuthError> verify(std::string_view stored, std::string_view password) {
    std::expected<void, AuthError> outcome;
    run_coroutine([&]() -> asio::awaitable<void> { outcome = co_await verify_password_argon2(testing::pools().cpu, stored, password); });
    return outcome;
}

TEST(Passwords, HashesVerifyTheirPasswordOnly) {
    std::string first, second, empty;
    run_coroutine([&]() -> asio::awaitable<void> {
        first = take(co_await hash_password_with_argon2(testing::pools().cpu, "abc"));
        second = take(co_await hash_password_with_argon2(testing::pools().cpu, "abc"));
        empty = take(co_await hash_password_with_argon2(testing::pools().cpu, ""));
    });
    for (const auto& hash : {first, second, empty}) {
        EXPECT_EQ(hash.size(), 97u);
        EXPECT_TRUE(hash.starts_with(preset_head)) << hash;
        EXPECT_TRUE(validate_argon2_phc_string(hash));
    }
    EXPECT_NE(first, second);
    EXPECT_TRUE(verify(first, "abc"));
    EXPECT_TRUE(verify(second, "abc"));
    EXPECT_TRUE(verify(empty, ""));
    EXPECT_EQ(verify(first, "abd"), std::unexpected(AuthError::Session("invalid credentials")));
    EXPECT_EQ(verify(empty, "abc"), std::unexpected(AuthError::Session("invalid credentials")));
    // The library's own checker reads what we write.
    EXPECT_EQ(argon2id_verify(first.c_str(), "abc", 3), ARGON2_OK);
}

// A check awaited until a deadline: its outcome when it finishes in time, nothing at the deadline
// otherwise, while the check goes on unseen.
TEST(Passwords, ACheckIsAwaitedUntilItsDeadline) {
    using Clock = std::chrono::steady_clock;
    std::optional<std::expected<void, AuthError>> in_time;
    std::optional<std::expected<void, AuthError>> late;
    Clock::duration waited{};
    run_coroutine([&]() -> asio::awaitable<void> {
        const std::string stored = take(co_await hash_password_with_argon2(testing::pools().cpu, "abc"));
        in_time = co_await verify_password_argon2_by(testing::pools().cpu, stored, "abd", Clock::now() + std::chrono::seconds(60));
        const auto start = Clock::now();
        late = co_await verify_password_argon2_by(testing::pools().cpu, stored, "abc", start);
        waited = Clock::now() - start;
    });
    ASSERT_TRUE(in_time.has_value());
    EXPECT_EQ(*in_time, std::unexpected(AuthError::Session("invalid credentials")));
    EXPECT_FALSE(late.has_value());
    EXPECT_LT(waited, std::chrono::seconds(1));
}

TEST(Passwords, VerifiesWithTheParametersOfTheStoredString) {
    const std::string preset = library_hash(Argon2_id, 65536, 3, 4, "s3cret");
    EXPECT_TRUE(verify(preset, "s3cret"));
    EXPECT_FALSE(verify(preset, "s3cre"));

    const std::string other_costs = library_hash(Argon2_id, 1024, 2, 1, "s3cret");
    EXPECT_TRUE(verify(other_costs, "s3cret"));
    EXPECT_EQ(verify(other_costs, "wrong"), std::unexpected(AuthError::Session("invalid credentials")));

    const std::string argon2i = library_hash(Argon2_i, 1024, 2, 1, "s3cret");
    EXPECT_TRUE(verify(argon2i, "s3cret"));
}

TEST(Passwords, StoredValuesThatCannotMatch) {
    EXPECT_EQ(verify("plain-text-password", "plain-text-password"),
              std::unexpected(AuthError::Unexpected("Invalid stored password hash: the string does not start with `$`")));
    EXPECT_EQ(failure_text(verify("", "")), "unexpected error: Invalid stored password hash: the string does not start with `$`");

    const std::string good = library_hash(Argon2_id, 1024, 2, 1, "pw");
    const std::string salt_and_hash = good.substr(good.rfind('$', good.rfind('$') - 1));
    const std::string refused[] = {
        "$argon2id$v=19$m=1024,t=2,p=1",                  // no salt, no output
        "$scrypt$v=19$m=1024,t=2,p=1" + salt_and_hash,    // unknown algorithm
        "$argon2id$v=18$m=1024,t=2,p=1" + salt_and_hash,  // unknown version
        "$argon2id$v=19$m=1024,t=0,p=1" + salt_and_hash,  // costs Argon2 refuses
        "$argon2id$v=19$m=1024,t=3,p=1" + salt_and_hash,  // other costs than recorded
    };
    for (const auto& stored : refused) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(verify(stored, "pw"), std::unexpected(AuthError::Session("invalid credentials")));
    }
}

// The address space this process has mapped, in bytes.
std::size_t mapped_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// Runs in the death test's own process: a verification when the hash's 64 MiB cannot be mapped.
int verify_without_memory_for_the_hash() {
    const std::string preset = library_hash(Argon2_id, 65536, 3, 4, "s3cret");
    const std::string above_preset = library_hash(Argon2_id, 2 * 65536, 1, 1, "s3cret");
    // One verification first, so that the pool's thread and its heap exist before the limit.
    if (!verify(preset, "s3cret")) return 2;
    const rlimit limit{mapped_bytes() + 16 * 1024 * 1024, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;

    const auto unavailable = std::unexpected(AuthError::ServiceUnavailable("the password cannot be checked now"));
    if (verify(preset, "s3cret") != unavailable) return 4;
    if (verify(preset, "wrong") != unavailable) return 5;
    std::expected<void, AuthError> dummy;
    run_coroutine([&]() -> asio::awaitable<void> { dummy = co_await spend_dummy_verification(testing::pools().cpu, "pw"); });
    if (dummy != unavailable) return 6;
    // A stored string that wants more memory than the preset is that string's fault.
    if (verify(above_preset, "s3cret") != std::unexpected(AuthError::Session("invalid credentials"))) return 7;
    return 0;
}

TEST(PasswordsDeathTest, AHashWithoutMemoryIsACheckThatCouldNotRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(verify_without_memory_for_the_hash()), ::testing::ExitedWithCode(0), "");
    // With memory the dummy verification is spent and succeeds.
    std::expected<void, AuthError> dummy = std::unexpected(AuthError::Generic(""));
    run_coroutine([&]() -> asio::awaitable<void> { dummy = co_await spend_dummy_verification(testing::pools().cpu, "pw"); });
    EXPECT_TRUE(dummy);
}

TEST(Passwords, ValidationAcceptsOnlyThePreset) {
    const std::string b64 = "$MDEyMzQ1Njc4OWFiY2RlZg$cGFzc3dvcmRwYXNzd29yZHBhc3N3b3JkcGFzc3dvcmQ";
    const std::pair<std::string, std::string_view> cases[] = {
        {"plain", "not a valid Argon2 PHC string: the string does not start with `$`"},
        {"$argon2id$$m=65536,t=3,p=4", "not a valid Argon2 PHC string: empty field"},
        {"$Argon2id$v=19", "not a valid Argon2 PHC string: invalid algorithm identifier `Argon2id`"},
        {"$argon2id$v=x$m=65536,t=3,p=4", "not a valid Argon2 PHC string: invalid version `v=x`"},
        {"$argon2id$v=19$m=65536,t=3,m=1", "not a valid Argon2 PHC string: duplicate parameter `m`"},
        {"$argon2id$v=19$m=65536,t=3,p=4$sa!t", "not a valid Argon2 PHC string: invalid salt: invalid Base64 character at offset 2"},
        {"$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaA==", "not a valid Argon2 PHC string: invalid hash: invalid Base64 length"},
        {"$argon2id$v=19$m=65536,t=3,p=4" + b64 + "$more", "not a valid Argon2 PHC string: unexpected data after the hash"},
        {"$argon2i$v=19$m=65536,t=3,p=4" + b64, "unsupported password hash algorithm 'argon2i': only argon2id is accepted"},
        {"$argon2i$m=1", "unsupported password hash algorithm 'argon2i': only argon2id is accepted"},
        {"$argon2id$m=65536,t=3,p=4" + b64, "unsupported Argon2 version none: only version 19 is accepted"},
        {"$argon2id$v=16$m=65536,t=3,p=4" + b64, "unsupported Argon2 version 16: only version 19 is accepted"},
        {"$argon2id$v=19$m=lots,t=3,p=4" + b64, "unreadable Argon2 parameters: parameter `m` is not a 32-bit unsigned number: `lots`"},
        {"$argon2id$v=19$t=3,p=4" + b64, "unreadable Argon2 parameters: missing parameter `m`"},
        {"$argon2id$v=19" + b64, "unreadable Argon2 parameters: missing parameter `m`"},
        {"$argon2id$v=19$m=65536,t=3,p=4,keyid=a" + b64, "unreadable Argon2 parameters: unknown parameter `keyid`"},
        {"$argon2id$v=19$m=65536,t=3,p=0" + b64, "unreadable Argon2 parameters: Too few lanes"},
        {"$argon2id$v=19$m=16,t=3,p=4" + b64, "unreadable Argon2 parameters: Memory cost is too small"},
        {"$argon2id$v=19$m=65536,t=2,p=4" + b64,
         "Argon2 parameters must match this server's own preset (m=65536, t=3, p=4); got m=65536, t=2, p=4"},
        {library_hash(Argon2_id, 1024, 2, 1, "pw"),
         "Argon2 parameters must match this server's own preset (m=65536, t=3, p=4); got m=1024, t=2, p=1"},
    };
    for (const auto& [phc, message] : cases) {
        SCOPED_TRACE(phc);
        const auto validated = validate_argon2_phc_string(phc);
        EXPECT_EQ(validated, std::unexpected(AuthError::BadRequest(std::string(message))));
    }
    // Salt and output are not examined, nor whether they are there at all.
    EXPECT_TRUE(validate_argon2_phc_string("$argon2id$v=19$m=65536,t=3,p=4" + b64));
    EXPECT_TRUE(validate_argon2_phc_string("$argon2id$v=19$m=65536,t=3,p=4"));
    EXPECT_EQ(validate_argon2_phc_string("plain").error().status(), 400u);
}

}  // namespace
}  // namespace sentrel::database
