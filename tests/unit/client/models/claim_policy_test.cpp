// Reserved claim names and the size limit of extra claims.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sentrel_client/models/claim_policy.hpp"

namespace {

using sentrel_client::models::ExtraClaims;
using sentrel_client::models::reject_reserved_claim_names;
using sentrel_client::models::reserved_claim_names;
using sentrel_client::models::validate_extra_claims_size;

// Folds both outcomes into one string, so a success shows up as "<ok>" in a failed comparison.
std::string reject_message(const std::vector<std::string>& names) {
    auto checked = reject_reserved_claim_names(names);
    return checked ? "<ok>" : checked.error().message();
}

TEST(ClaimPolicy, ReservesTheMemberNamesOfBothClaimsRecords) {
    // The set joins the names used by session tokens, such as as_as and as_rid, with those of
    // certificate tokens, such as auth_scheme and realm_id. Equality is checked in both
    // directions, so a name added to the set or dropped from it fails here.
    const sentrel_client::models::ReservedClaimNames expected{
        "iss", "sub", "aud", "exp", "nbf", "iat", "jti", "roles", "as_as", "as_rid", "realm_id", "auth_scheme",
        "verification_key"};
    EXPECT_EQ(reserved_claim_names(), expected);
}

TEST(ClaimPolicy, RefusesTheFirstReservedNameInListOrder) {
    // Two of the names are reserved, and the one that comes first in the caller's list is
    // reported.
    EXPECT_EQ(reject_message({"department", "as_rid", "sub"}),
              "Bad Request: 'as_rid' is a reserved claim name and cannot be used as an extra claim");
    EXPECT_EQ(reject_message({"verification_key"}),
              "Bad Request: 'verification_key' is a reserved claim name and cannot be used as an extra claim");
    // Names are matched exactly: another case, a trailing space or an empty name is not reserved.
    EXPECT_EQ(reject_message({"SUB", "sub ", "Roles", ""}), "<ok>");
    EXPECT_EQ(reject_message({}), "<ok>");

    // The overload for a claims map checks its keys; the values play no part.
    auto from_map = reject_reserved_claim_names(ExtraClaims{{"as_rid", "_"}, {"team", 1}});
    ASSERT_FALSE(from_map);
    EXPECT_EQ(from_map.error().status(), 400u);
    EXPECT_EQ(from_map.error().json_body(),
              "\"Bad Request: 'as_rid' is a reserved claim name and cannot be used as an extra claim\"");
    EXPECT_TRUE(reject_reserved_claim_names(ExtraClaims{}));
}

// A map of one text claim whose compact JSON text takes `bytes` bytes: `unit` (written in
// `unit_bytes` bytes) repeated, then ASCII padding.
ExtraClaims claims_of_size(std::size_t bytes, std::string_view unit, std::size_t unit_bytes) {
    // The frame {"k":""} takes 8 bytes, so a size of 4096 leaves 4088 for the text. A size below 8
    // would wrap round, as the type is unsigned.
    std::size_t remaining = bytes - std::string_view(R"({"k":""})").size();
    std::string text;
    // With two-byte units, 4097 leaves 4089 bytes: 2044 units and one padding letter. This is how
    // an odd total is reached. A unit size of 0 would never end the loop.
    for (; remaining >= unit_bytes; remaining -= unit_bytes) text += unit;
    text.append(remaining, 'a');
    return ExtraClaims{{"k", text}};
}

TEST(ClaimPolicy, LimitsExtraClaimsTo4096BytesOfCompactJson) {
    // Plain ASCII, two-byte UTF-8 characters and escaped line feeds all count by their written bytes.
    for (auto [unit, unit_bytes] : {std::pair{std::string_view("a"), 1u}, {"\xc3\xa9", 2u}, {"\n", 2u}}) {
        // The limit is inclusive: 4096 bytes pass and one more fails. The line feed is one byte in
        // memory but two in JSON, so a check on the raw text length would accept too much.
        EXPECT_TRUE(validate_extra_claims_size(claims_of_size(4096, unit, unit_bytes)));
        auto over = validate_extra_claims_size(claims_of_size(4097, unit, unit_bytes));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message(),
                  "Bad Request: extra_claims is 4097 bytes when serialized, exceeding the 4096-byte limit");
    }
    EXPECT_TRUE(validate_extra_claims_size(ExtraClaims{}));
}

TEST(ClaimPolicy, ConcurrentFirstCallersShareOneSet) {
    std::vector<const void*> sets(16);
    std::vector<bool> refused(16);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sets.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, i] {
            refused[i] = !reject_reserved_claim_names(std::vector<std::string>{"jti"});
            sets[i] = &reserved_claim_names();
        });
    }
    // The threads refer to local vectors, so they must all have finished before the results are
    // read and before the test returns.
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < sets.size(); ++i) {
        EXPECT_TRUE(refused[i]);
        // Equal addresses, not just equal contents, show that one set was built and shared.
        EXPECT_EQ(sets[i], sets[0]);
    }
}

}  // namespace
