// Schemes, credentials and administrators.

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "sentrel_client/models/base.hpp"

namespace {

using namespace models_test;
using sentrel_client::models::Admin;
using sentrel_client::models::AuthenticatedClientScheme;
using sentrel_client::models::AuthScheme;
using sentrel_client::models::PasswordInput;
using sentrel_client::models::UserPass;

// A scheme has a short text form, which is the one written, and an object form with a single
// member whose value is null. Both are accepted when reading.
TEST(AuthScheme, ReadsItsTextOrTheSingleMemberObjectForm) {
    EXPECT_EQ(read_ok<AuthScheme>(R"("f2")"), AuthScheme::Fido2);
    EXPECT_EQ(read_ok<AuthScheme>(R"({"up":null})"), AuthScheme::UsernamePassword);
    EXPECT_EQ(codec::write_json(AuthScheme::DigitalCredentials), R"("dc")");
    EXPECT_EQ(codec::to_json_value(AuthScheme::ClientCertificate), nlohmann::json("cc"));
    // Neither another case nor the enumerator's own name is accepted. The expected message is
    // built from the input: dropping the quotes gives the name, and the error sits at the closing
    // quote, so "UP" with its quotes gives column 4.
    for (std::string_view text : {R"("UP")", R"("UsernamePassword")"}) {
        EXPECT_EQ(read_error<AuthScheme>(text),
                  fmt::format("unknown variant `{}`, expected one of `up`, `jwt`, `f2`, `dc`, `cc` at line 1 column {}",
                              text.substr(1, text.size() - 2), text.size()));
    }
}

TEST(AuthenticatedClientScheme, ReadsListsElementByElement) {
    // The form is chosen for each element, so objects and arrays may be mixed in one list.
    auto clients = read_ok<std::vector<AuthenticatedClientScheme>>(R"([{"username":"a","auth_scheme":"jwt"},["b","up"]])");
    EXPECT_EQ(clients, (std::vector<AuthenticatedClientScheme>{{"a", AuthScheme::Jwt}, {"b", AuthScheme::UsernamePassword}}));
    // One short element fails the whole list. Column 17 is the bracket that closes the inner
    // array, not the end of the text.
    EXPECT_EQ(read_error<std::vector<AuthenticatedClientScheme>>(R"([["a","up"],["b"]])"),
              "invalid length 1, expected struct AuthenticatedClientScheme with 2 elements at line 1 column 17");
}

TEST(UserPass, PasswordHashIsWrittenButNeverRead) {
    // The hash in the input is skipped without an error and the field stays empty. This keeps a
    // caller from setting a stored hash directly through this member.
    auto user = read_ok<UserPass>(R"({"realm":"r","username":"u","password_hash":"$argon2id$x","change_password":false})");
    EXPECT_EQ(user.password_hash, "");
    EXPECT_TRUE(user.roles.empty());
    // The hash is written even when empty, while password_input and extra_claims are left out
    // until they are set. The roles list was absent in the input and is written as [].
    EXPECT_EQ(codec::write_json(user),
              R"({"realm":"r","username":"u","password_hash":"","change_password":false,"roles":[]})");

    // Once set, password_input takes its place between the hash and change_password, and an empty
    // but present claims map is written as {}.
    user.password_input = PasswordInput::plaintext("s3cret");
    user.extra_claims = sentrel_client::models::ExtraClaims{};
    EXPECT_EQ(codec::write_json(user),
              R"({"realm":"r","username":"u","password_hash":"","password_input":{"plaintext":"s3cret"},)"
              R"("change_password":false,"roles":[],"extra_claims":{}})");
    // The debug form masks the hash and the password with the same stars whatever they hold; the
    // hash is empty here and still shows ten stars. JSON output above does carry the plaintext, so
    // it is not a form for logs.
    EXPECT_EQ(codec::debug_value(user).compact(),
              "UserPass { realm: \"r\", username: \"u\", password_hash: \"**********\", password_input: "
              "Some(plaintext(\"**********\")), change_password: false, roles: [], extra_claims: Some({}) }");
}

TEST(UserPass, ArrayFormSkipsTheHash) {
    // The hash has no position in the array: after realm and username come the password input, the
    // change flag, the roles and the extra claims. For the repeated team claim the later value
    // wins.
    auto user = read_ok<UserPass>(R"(["r","u",{"hashed":"$argon2id$h"},true,["ops"],{"team":"a","team":"b"}])");
    EXPECT_EQ(user.password_input, PasswordInput::hashed("$argon2id$h"));
    EXPECT_TRUE(user.change_password);
    EXPECT_EQ(user.roles, std::vector<std::string>{"ops"});
    EXPECT_EQ(user.extra_claims, (sentrel_client::models::ExtraClaims{{"team", "b"}}));
    // Four elements are the minimum, since roles and extra claims fall back to their defaults.
    const auto shortest = read_ok<UserPass>(R"(["r","u",null,false])");
    EXPECT_EQ(shortest.password_input, std::nullopt);
    EXPECT_EQ(shortest.extra_claims, std::nullopt);
}

class UserPassFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UserPassFailure, IsReported) { EXPECT_EQ(read_error<UserPass>(GetParam().text), GetParam().message); }

// A default covers an absent member and not a null one, which is why roles given as null fails.
// Three elements are too few because change_password, the fourth, has no default. The message
// still names 6, the full count. For a wrong sequence the column is the one before its bracket,
// here the colon at 66.
INSTANTIATE_TEST_SUITE_P(
    Fields, UserPassFailure,
    ::testing::Values(
        FailureCase{R"({"realm":"r","username":"u","change_password":true,"roles":null})",
                    "invalid type: null, expected a sequence at line 1 column 63"},
        FailureCase{R"({"realm":"r","username":"u"})", "missing field `change_password` at line 1 column 28"},
        FailureCase{R"(["r","u",null])", "invalid length 3, expected struct UserPass with 6 elements at line 1 column 14"},
        FailureCase{R"(["r","u",null,true,[],null,1])", "trailing characters at line 1 column 28"},
        FailureCase{R"({"realm":"r","username":"u","change_password":true,"extra_claims":[]})",
                    "invalid type: sequence, expected a map at line 1 column 66"}));

class PasswordInputFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PasswordInputFailure, IsReported) { EXPECT_EQ(read_error<PasswordInput>(GetParam().text), GetParam().message); }

// The value must be an object with exactly one member. A second key is refused as soon as it has
// been read, at column 25, and an empty object fails right after its opening brace. The bare name
// is recognised but lacks its text, so it gets a different error from an unknown name.
INSTANTIATE_TEST_SUITE_P(
    Forms, PasswordInputFailure,
    ::testing::Values(
        FailureCase{R"({"plaintext":"a","hashed":"b"})",
                    "invalid value: map, expected map with a single key at line 1 column 25"},
        FailureCase{R"("plaintext")", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
        FailureCase{R"({"clear":"x"})", "unknown variant `clear`, expected `plaintext` or `hashed` at line 1 column 8"},
        FailureCase{R"({"hashed":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        FailureCase{R"({})", "invalid value: map, expected map with a single key at line 1 column 1"},
        FailureCase{R"(5)", "invalid type: integer `5`, expected enum PasswordInput at line 1 column 1"}));

TEST(Admin, WritesIdentitiesAlwaysAndTotpStateWhenPresent) {
    Admin admin;
    admin.id = "a1";
    admin.realms = {"r1"};
    // The five identities are written as null when unset, while the TOTP members are left out
    // altogether.
    EXPECT_EQ(codec::write_json(admin),
              R"({"id":"a1","realms":["r1"],"userpass":null,"jwt":null,"fido2":null,"digital_credentials":null,)"
              R"("client_certificate":null})");

    admin.userpass = "alice";
    admin.digital_credentials = std::map<std::string, std::string>{{"wallet", "w1"}};
    admin.totp_enabled = true;
    admin.totp_secret = "JBSWY3DP";
    const std::string written = codec::write_json(admin);
    EXPECT_EQ(written,
              R"({"id":"a1","realms":["r1"],"userpass":"alice","jwt":null,"fido2":null,)"
              R"("digital_credentials":{"wallet":"w1"},"client_certificate":null,"totp_enabled":true,)"
              R"("totp_secret":"JBSWY3DP"})");
    // The written text holds the TOTP secret in the clear, which the round trip needs; the debug
    // form checked next masks it.
    EXPECT_EQ(read_ok<Admin>(written), admin);
    EXPECT_NE(codec::debug_value(admin).compact().find("totp_secret: \"**********\""), std::string::npos);
}

TEST(Admin, ReadingRules) {
    EXPECT_EQ(read_error<Admin>(R"({"id":"a"})"), "missing field `realms` at line 1 column 10");
    // As with other maps, a repeated key keeps its last value.
    EXPECT_EQ(read_ok<Admin>(R"({"id":"a","realms":[],"digital_credentials":{"k":"1","k":"2"}})").digital_credentials,
              (std::map<std::string, std::string>{{"k", "2"}}));
    EXPECT_EQ(read_error<Admin>(R"({"id":"a","realms":[],"digital_credentials":{"k":1}})"),
              "invalid type: integer `1`, expected a string at line 1 column 50");
    // In the array form the optional fields must be given as null: all ten positions are required.
    // Nine elements fail below, although the object form may leave the same fields out.
    EXPECT_EQ(read_ok<Admin>(R"(["a",["_"],null,null,null,null,null,null,null,null])").realms,
              std::vector<std::string>{"_"});
    EXPECT_EQ(read_error<Admin>(R"(["a",["_"],null,null,null,null,null,null,null])"),
              "invalid length 9, expected struct Admin with 10 elements at line 1 column 46");
}

TEST(Admin, AuthorityComesFromTheRealmsList) {
    struct Case {
        std::vector<std::string> realms;
        std::string_view realm;
        bool super_admin;
        bool administers;
    };
    // The entry "_" grants authority over all realms, wherever it stands in the list. Entries are
    // compared as whole strings, so "__" and " _" grant nothing here. Realm names are
    // case-sensitive: "r1" does not cover "R1". An empty list gives no authority, even for an
    // empty realm name.
    for (const Case& c : std::vector<Case>{
             {{"_"}, "anything", true, true},
             {{"r1", "_"}, "r2", true, true},
             {{"__"}, "_", false, false},
             {{" _"}, "r1", false, false},
             {{"r1"}, "r1", false, true},
             {{"r1"}, "R1", false, false},
             {{}, "", false, false},
         }) {
        Admin admin;
        admin.realms = c.realms;
        EXPECT_EQ(admin.is_super_admin(), c.super_admin) << c.realm;
        EXPECT_EQ(admin.can_administer_realm(c.realm), c.administers) << c.realm;
    }
}

}  // namespace
