/*
 * Holds Totps and the reader of stored otpauth URLs to exact codes, time windows, URLs and refusal
 * texts. Most tests build an object through from, ask code_at for the code of a chosen second, and
 * hand that code to matching_step_at together with a separate "now". The URL tests cover both
 * directions: otpauth_url writes the parameters and otpauth_url_params reads them back. Times are
 * passed in as fixed numbers, apart from one check that uses the system clock, so the results do
 * not depend on when the tests run.
 */
#include "totp/totps.hpp"
#include "totp/otpauth_params.hpp"

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sentrel::totp {
namespace {

using ::testing::StartsWith;

constexpr std::string_view sha1_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
// The published vectors use a secret as long as the hash's output. These 52 unpadded characters
// carry 260 bits, which is 32 bytes with 4 bits to spare; the SHA-512 secret below gives 64 bytes
// in the same way.
constexpr std::string_view sha256_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";
constexpr std::string_view sha512_secret =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA";

// For secrets and parameters that are known to be valid: the value is taken out whatever the check
// reports. Tests of refusals call the Totps functions directly.
Totps from(std::string_view secret, const TotpParams& params, std::optional<std::string> issuer = std::nullopt,
           std::string account = "alice") {
    auto totps = Totps::from_secret(secret, std::move(issuer), std::move(account), params);
    EXPECT_TRUE(totps.has_value()) << totps.error().message();
    return std::move(*totps);
}

// Builds the expected text through AuthError itself, so the tests need not repeat whatever
// message() puts around it.
std::string totp_message(std::string text) { return sentrel_client::error::AuthError::Totp(std::move(text)).message(); }

TEST(Totps, Rfc6238Vectors) {
    struct Vector {
        std::uint64_t time;
        std::string_view sha1, sha256, sha512;
    };
    // The times 1111111109 and 1111111111 are two seconds apart but fall into steps 37037036 and
    // 37037037, so their codes differ. The last time does not fit in 32 bits.
    const Vector vectors[] = {
        {59, "94287082", "46119246", "90693936"},
        {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"},
        {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"},
        {20000000000, "65353130", "77737706", "47863826"},
    };
    // The parameters are algorithm, digits, skew in steps, and step length in seconds.
    const auto sha1 = from(sha1_secret, {TotpAlgorithm::SHA1, 8, 1, 30});
    const auto sha256 = from(sha256_secret, {TotpAlgorithm::SHA256, 8, 1, 30});
    const auto sha512 = from(sha512_secret, {TotpAlgorithm::SHA512, 8, 1, 30});
    for (const auto& v : vectors) {
        EXPECT_EQ(sha1.code_at(v.time), v.sha1) << v.time;
        EXPECT_EQ(sha256.code_at(v.time), v.sha256) << v.time;
        EXPECT_EQ(sha512.code_at(v.time), v.sha512) << v.time;
    }
    // Six digits keep the low digits, leading zeros included.
    EXPECT_EQ(from(sha1_secret, {}).code_at(1111111109), "081804");
}

TEST(Totps, SkewWindowAndExactMatch) {
    const auto totps = from(sha1_secret, {});
    // Five seconds into the step that starts at 1'700'000'010, so moving by whole steps of 30
    // stays clear of the boundaries.
    const std::uint64_t now = 1'700'000'015;
    auto accepted = [&](std::int64_t steps) {
        auto code = totps.code_at(now + steps * 30);
        // Two layers: the outer result holds an error if the check itself failed, the inner
        // optional is empty when no step in the window has this code.
        return totps.matching_step_at(*code, now)->has_value();
    };
    EXPECT_TRUE(accepted(-1));
    EXPECT_TRUE(accepted(0));
    EXPECT_TRUE(accepted(1));
    EXPECT_FALSE(accepted(-2));
    EXPECT_FALSE(accepted(2));

    const auto current = *totps.code_at(now);
    // The code is compared as a whole: a trailing space is not trimmed, and a missing first digit
    // is not filled in.
    EXPECT_FALSE(totps.matching_step_at(current + " ", now)->has_value());
    EXPECT_FALSE(totps.matching_step_at(current.substr(1), now)->has_value());
    // If the system clock enters the next step between the two calls, the default skew of one step
    // still accepts the code.
    EXPECT_TRUE(totps.matching_step(*totps.code_at(static_cast<std::uint64_t>(std::time(nullptr))))->has_value());
    // The step reported is the one whose code was sent, so a caller can refuse it the next time.
    for (const std::int64_t steps : {-1, 0, 1}) {
        // For steps = -1 this is 56666666 * 30 = 1'699'999'980. The match reports that starting
        // second, neither the step's number nor the second at which the code was made.
        const std::uint64_t step_start = (now / 30 + steps) * 30;
        EXPECT_EQ(*totps.matching_step_at(*totps.code_at(step_start + 7), now), std::optional(step_start)) << steps;
    }
}

// Now at the first and at the last second of a step, for skews and steps other than the
// defaults: the codes of the first and last second of every step within `skew` steps are
// accepted, those of the steps just beyond are refused.
TEST(Totps, StepBoundariesUnderOtherSkewsAndSteps) {
    struct Window {
        std::uint8_t skew;
        std::uint64_t step;
    };
    for (const Window window : {Window{0, 30}, Window{2, 30}, Window{1, 60}, Window{3, 15}}) {
        const auto totps = from(sha1_secret, {TotpAlgorithm::SHA1, 6, window.skew, window.step});
        const auto skew = static_cast<std::int64_t>(window.skew);
        const auto step = static_cast<std::int64_t>(window.step);
        // Integer division rounds down to the start of a step: with a step of 30 this gives
        // 1'699'999'980.
        const std::int64_t first_second = 1'700'000'000 / step * step;
        for (const std::int64_t now : {first_second, first_second + step - 1}) {
            const std::int64_t step_start = now / step * step;
            // Goes one step beyond the window on both sides: a skew of 2 tries distances -3 to 3
            // and expects -3 and 3 to be refused.
            for (std::int64_t distance = -skew - 1; distance <= skew + 1; ++distance) {
                // With a step of 30 and a distance of 1 from 1'699'999'980 these are 1'700'000'010
                // and 1'700'000'039.
                for (const std::int64_t time : {step_start + distance * step, step_start + distance * step + step - 1}) {
                    const bool accepted = totps.matching_step_at(*totps.code_at(time), now)->has_value();
                    EXPECT_EQ(accepted, distance >= -skew && distance <= skew)
                        << "skew " << skew << ", step " << step << ", now " << now << ", code of " << time;
                }
            }
        }
    }
}

TEST(Totps, SecretRules) {
    struct Case {
        std::string secret;
        std::string message;  // empty: accepted
    };
    const std::string bad_base32 = "Invalid Base32 secret: Could not decode base32 secret.";
    // Each Base32 character carries 5 bits and only whole bytes count. 26 characters are 130 bits,
    // so 16 bytes or 128 bits, just enough; 25 are 125 bits, so 15 bytes or the 120 bits in the
    // message. Lower case, padding and the digit 1, which is not in the alphabet, are already
    // refused in decoding.
    const Case cases[] = {
        {std::string(26, 'A'), ""},
        {std::string(25, 'A'),
         "Failed to create TOTP: The length of the shared secret MUST be at least 128 bits. 120 bits is not enough"},
        {std::string(26, 'a'), bad_base32},
        {std::string(26, 'A') + "=", bad_base32},
        {std::string(25, 'A') + "1", bad_base32},
    };
    for (const auto& c : cases) {
        const auto totps = Totps::from_secret(c.secret, std::nullopt, "alice", std::nullopt);
        if (c.message.empty()) {
            EXPECT_TRUE(totps.has_value()) << c.secret;
        } else {
            ASSERT_FALSE(totps.has_value()) << c.secret;
            EXPECT_EQ(totps.error(), sentrel_client::error::AuthError::Totp(c.message));
        }
    }
}

TEST(Totps, BuilderRefusals) {
    const auto issuer = Totps::with_params_and_account({}, "Acme:Corp", "alice");
    ASSERT_FALSE(issuer.has_value());
    EXPECT_EQ(issuer.error().message(),
              totp_message(R"(Failed to create TOTP: Issuer can't contain a colon. "Acme:Corp" contains a colon)"));

    const auto account = Totps::from_secret(sha1_secret, "Acme", "a:b", std::nullopt);
    ASSERT_FALSE(account.has_value());
    EXPECT_EQ(account.error().message(),
              totp_message(R"(Failed to create TOTP: Account Name can't contain a colon. "a:b" contains a colon)"));

    // The time is divided by the step, so 0 has to be refused when the object is built. Both ways
    // of building one are checked.
    const auto zero_step = Totps::from_secret(sha1_secret, std::nullopt, "alice", TotpParams{.step = 0});
    ASSERT_FALSE(zero_step.has_value());
    EXPECT_EQ(zero_step.error().message(), totp_message("TOTP step must be greater than 0"));
    EXPECT_FALSE(Totps::with_params_and_account(TotpParams{.step = 0}, std::nullopt, "alice").has_value());
}

TEST(Totps, DrawnSecrets) {
    const auto first = Totps::create();
    const auto second = Totps::create();
    ASSERT_TRUE(first.has_value() && second.has_value());
    const std::string secret = first->generate_secret();
    // 32 characters of 5 bits are 160 bits, or 20 whole bytes, so no padding is needed.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find('='), std::string::npos);
    // Despite its name, the call returns the secret drawn at creation, so repeated calls agree; a
    // new secret needs a new object.
    EXPECT_EQ(first->generate_secret(), secret);
    EXPECT_NE(second->generate_secret(), secret);
    EXPECT_EQ(first->params(), TotpParams{});
    EXPECT_FALSE(first->issuer().has_value());

    const auto pair = Totps::generate_secret_and_totps("Acme", "alice", std::nullopt);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->first.generate_secret(), pair->second);
    // The returned text alone is enough to rebuild the generator: both give the same code for the
    // same second.
    const auto reread = Totps::from_secret(pair->second, "Acme", "alice", std::nullopt);
    EXPECT_EQ(reread->code_at(1'700'000'000), pair->first.code_at(1'700'000'000));
}

TEST(Totps, OtpauthUrl) {
    const std::string secret(sha1_secret);
    // Parameters at their defaults are left out, and without an issuer both the label's prefix and
    // the issuer parameter are missing.
    EXPECT_EQ(from(sha1_secret, {}).otpauth_url(), "otpauth://totp/alice?secret=" + secret);
    EXPECT_EQ(from(sha1_secret, {}, "Acme Corp", "alice@example.com").otpauth_url(),
              "otpauth://totp/Acme%20Corp:alice%40example.com?secret=" + secret + "&issuer=Acme%20Corp");
    // Only what differs from the defaults is named: the algorithm and the period appear, the six
    // digits do not. The comparison also fixes the order of the parameters.
    EXPECT_EQ(from(sha1_secret, {TotpAlgorithm::SHA256, 6, 1, 60}, "Acme").otpauth_url(),
              "otpauth://totp/Acme:alice?secret=" + secret + "&algorithm=SHA256&issuer=Acme&period=60");
    EXPECT_EQ(from(sha1_secret, {TotpAlgorithm::SHA512, 8, 1, 30}).otpauth_url(),
              "otpauth://totp/alice?secret=" + secret + "&digits=8&algorithm=SHA512");
    // Hyphen, dot, underscore and tilde are kept as they are, while the slash is percent-encoded,
    // in the label and in the query alike.
    EXPECT_EQ(from(sha1_secret, {}, "a-b.c_d~e/f").otpauth_url(),
              "otpauth://totp/a-b.c_d~e%2Ff:alice?secret=" + secret + "&issuer=a-b.c_d~e%2Ff");

    // A stored enrolment names all three, the defaults too.
    EXPECT_EQ(from(sha1_secret, {}, "Acme").otpauth_url(Totps::UrlParams::all),
              "otpauth://totp/Acme:alice?secret=" + secret + "&digits=6&algorithm=SHA1&issuer=Acme&period=30");

    // An empty issuer is not the same as none: the label keeps its colon and the parameter is
    // written with no value. The secret is random here, so only the two ends of the URL are
    // compared.
    const auto empty_issuer = Totps::generate_secret_and_totps("", "alice", std::nullopt);
    ASSERT_TRUE(empty_issuer.has_value());
    const auto url = empty_issuer->first.otpauth_url();
    EXPECT_THAT(url, StartsWith("otpauth://totp/:alice?secret="));
    EXPECT_TRUE(url.ends_with("&issuer=")) << url;
}

TEST(TotpParams, FromRealmSettings) {
    struct Case {
        std::string_view text;
        std::optional<TotpAlgorithm> algorithm;
        std::string_view quoted;  // the upper-cased text in the refusal
    };
    // The text is upper-cased before the comparison, so "sha256" passes and "md5" is quoted as
    // MD5. It is not trimmed, so a leading space is refused.
    const Case cases[] = {
        {"SHA1", TotpAlgorithm::SHA1, ""},      {"sha256", TotpAlgorithm::SHA256, ""},
        {"Sha512", TotpAlgorithm::SHA512, ""},  {"SHA-1", std::nullopt, "SHA-1"},
        {"md5", std::nullopt, "MD5"},           {" SHA1", std::nullopt, " SHA1"},
    };
    for (const auto& c : cases) {
        const auto params = TotpParams::from_realm_settings(c.text, 45);
        if (c.algorithm) {
            ASSERT_TRUE(params.has_value()) << c.text;
            // The realm gives only the algorithm and the step; six digits and a skew of 1 are
            // filled in.
            EXPECT_EQ(*params, (TotpParams{*c.algorithm, 6, 1, 45}));
        } else {
            ASSERT_FALSE(params.has_value()) << c.text;
            EXPECT_EQ(params.error().message(),
                      totp_message("Unknown TOTP algorithm '" + std::string(c.quoted) +
                                   "'; supported values: SHA1, SHA256, SHA512"));
        }
    }
}

// What a stored URL says of its codes: nothing when it names none of the three parameters; the
// defaults for those it leaves out; a refusal that names a value no code can be made with.
TEST(OtpauthUrlParams, ReadsTheParametersOfAStoredEnrolment) {
    // Already ends inside the query, so each case appends its parameters with an ampersand.
    const std::string base = "otpauth://totp/r60:rita?secret=" + std::string(sha1_secret);
    struct Case {
        std::string query;
        std::optional<TotpParams> params;
        std::string refusal;
    };
    // Naming the default values yields a set of parameters, while naming none yields nothing.
    // Values are quoted as they stand in the URL, so 8%00 is not decoded, and a name without an
    // equals sign counts as empty. 18446744073709551616 is 2^64, one more than a 64-bit period can
    // hold. A fragment is cut off before the value is read.
    const Case cases[] = {
        {"", std::nullopt, ""},
        {"&issuer=r60", std::nullopt, ""},
        {"&digits=8&algorithm=SHA256&issuer=r60&period=60", TotpParams{TotpAlgorithm::SHA256, 8, 1, 60}, ""},
        {"&digits=6&algorithm=SHA1&period=30", TotpParams{}, ""},
        {"&algorithm=sha512", TotpParams{TotpAlgorithm::SHA512, 6, 1, 30}, ""},
        {"&period=90#fragment", TotpParams{.step = 90}, ""},
        {"&algorithm=MD5", std::nullopt, "the stored otpauth URL's algorithm 'MD5' is not SHA1, SHA256 or SHA512"},
        {"&algorithm=", std::nullopt, "the stored otpauth URL's algorithm '' is not SHA1, SHA256 or SHA512"},
        {"&digits=5", std::nullopt, "the stored otpauth URL's digits '5' is not a whole number from 6 to 10"},
        {"&digits=11", std::nullopt, "the stored otpauth URL's digits '11' is not a whole number from 6 to 10"},
        {"&digits=+8", std::nullopt, "the stored otpauth URL's digits '+8' is not a whole number from 6 to 10"},
        {"&digits=8%00", std::nullopt, "the stored otpauth URL's digits '8%00' is not a whole number from 6 to 10"},
        {"&period=0", std::nullopt, "the stored otpauth URL's period '0' is not a whole number of seconds above 0"},
        {"&period=18446744073709551616", std::nullopt,
         "the stored otpauth URL's period '18446744073709551616' is not a whole number of seconds above 0"},
        {"&period=30 ", std::nullopt, "the stored otpauth URL's period '30 ' is not a whole number of seconds above 0"},
        {"&digits", std::nullopt, "the stored otpauth URL's digits '' is not a whole number from 6 to 10"},
        {"&digits=6&digits=8", std::nullopt, "the stored otpauth URL names digits twice"},
    };
    for (const auto& c : cases) {
        const auto read = otpauth_url_params(base + c.query);
        if (c.refusal.empty()) {
            ASSERT_TRUE(read.has_value()) << c.query << ": " << read.error().message();
            // Compares optionals, so a result of "nothing named" does not pass for the defaults.
            EXPECT_EQ(*read, c.params) << c.query;
        } else {
            ASSERT_FALSE(read.has_value()) << c.query;
            EXPECT_EQ(read.error().message(), totp_message(c.refusal)) << c.query;
        }
    }
    // Text that is no URL counts as naming no parameters and is not an error.
    const auto no_query = otpauth_url_params("not a URL");
    ASSERT_TRUE(no_query.has_value());
    EXPECT_FALSE(no_query->has_value());
}

}  // namespace
}  // namespace sentrel::totp
