// Logging in end to end against the binary on SQLite: the login chain and its refusals, the TOTP
// step, the cookie and the stored session, who-am-i, administrator sessions and the key sets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/hash.hpp"
#include "drivers/sqlite/connection.hpp"
#include "session/published_key_sets.hpp"
#include "support/fixture_keys.hpp"
#include "support/read_file.hpp"
#include "support/sqlite_server.hpp"
#include "support/store_seed.hpp"
#include "support/test_pki.hpp"
#include "totp/totps.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;
using sentrel_client::models::Realm;

constexpr const char* admin_password = "initial admin secret";
constexpr const char* dev_admin_password = "dev admin secret";
constexpr const char* totp_secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
constexpr const char* json_body = "Content-Type: application/json";

// The server seeds realm "dev" with an administrator and a TOTP user.
SentrelConfig login_config(const std::string& root_keys) {
    return {.root_keys = root_keys,
            .tables = "[dev_seed]\nrealm_id = \"dev\"\nadmin_username = \"devadmin\"\nadmin_password = \"" +
                      std::string(dev_admin_password) + "\"\ntotp_username = \"totpuser\"\ntotp_password = \"totp-pw\"\n" +
                      "totp_secret = \"" + totp_secret + "\"\n",
            .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}};
}

Realm realm_with(std::string id, bool username_password, std::int64_t max_age = 3600) {
    Realm realm;
    realm.id = std::move(id);
    realm.session_max_age_seconds = max_age;
    realm.session_max_stale_age_seconds = 3600;
    if (username_password) realm.auth_params.username_password_params.emplace();
    return realm;
}

// Realm "r60" makes TOTP codes with SHA256 every 60 s.
Realm sha256_minute_realm() {
    Realm realm = realm_with("r60", true);
    realm.auth_params.totp_params = sentrel_client::params::TotpRealmParams{.algorithm = "SHA256", .step = 60};
    return realm;
}

// A code of `params` for the seeded secret, `offset_seconds` from now.
std::string code_of(const totp::TotpParams& params, std::int64_t offset_seconds) {
    const auto totps = totp::Totps::from_secret(totp_secret, std::nullopt, "rita", params);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return *totps->code_at(static_cast<std::uint64_t>(now.count() + offset_seconds));
}

std::string totp_body(const std::string& code) { return R"({"totp_code":")" + code + "\"}"; }

// The current TOTP code of the seeded user, and a code that no nearby step accepts.
std::string totp_code_at(std::int64_t offset_seconds) {
    const auto totps = totp::Totps::from_secret(totp_secret, std::nullopt, "totpuser", std::nullopt);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return *totps->code_at(static_cast<std::uint64_t>(now.count() + offset_seconds));
}

std::string rejected_totp_code() {
    std::vector<std::string> nearby;
    for (int step = -3; step <= 3; ++step) nearby.push_back(totp_code_at(step * 30));
    for (char digit = '0';; ++digit) {
        const std::string candidate(6, digit);
        if (std::ranges::find(nearby, candidate) == nearby.end()) return candidate;
    }
}

class LoginServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new SqliteServer(login_config("roles = [\"reader\", \"writer\"]\n" + std::string(unlimited_logins)));
        ASSERT_TRUE(server->start()) << server->process().stderr_text();
        process = &server->process();
        seed_sqlite_store(
            server->database_path(),
            {realm_with("other", true), realm_with("noup", false), realm_with("instant", true, -5),
             realm_with("throttled", true), sha256_minute_realm()},
            {{.realm = "dev", .username = "carol", .password = "carol:pw", .roles = {"reader", "writer"},
              .extra_claims = {{"dept", "ops"}}},
             {.realm = "dev", .username = "expired", .password = "old-pw", .change_password = true},
             {.realm = "dev", .username = "admin", .password = "impostor-pw"},
             {.realm = "instant", .username = "nora", .password = "nora-pw"},
             {.realm = "throttled", .username = "tess", .password = "tess-pw"},
             {.realm = "throttled", .username = "totpuser", .password = "totp-pw"},
             {.realm = "other", .username = "rita", .password = "rita-pw"},
             {.realm = "r60", .username = "rita", .password = "rita-pw"}});
    }
    static void TearDownTestSuite() {
        process = nullptr;
        delete server;
    }

    static HttpReply post_login(const std::string& query, std::vector<std::string> arguments,
                                const std::string& body = "{}") {
        arguments.insert(arguments.end(), {"-X", "POST", "-H", json_body, "--data-binary", body});
        return curl(process->url("/login" + query), arguments);
    }
    static HttpReply login_as(const std::string& realm, const std::string& user, const std::string& password,
                              const std::string& body = "{}") {
        return server->login_reply(realm, user, password, body);
    }
    // A login to realm "throttled" from the loopback address 127.0.0.<2 + address % 40>.
    static HttpReply throttled_realm_login(int address, const std::string& user, const std::string& password,
                                           const std::string& body = "{}") {
        return curl(process->url("/login?realm=throttled"),
                    {"--interface", "127.0.0." + std::to_string(2 + address % 40), "-X", "POST", "-u",
                     user + ":" + password, "-H", json_body, "--data-binary", body});
    }
    static HttpReply get_with_cookie(const std::string& path, const std::string& cookie) {
        return server->call(cookie, "GET", path);
    }
    // The whole log line that holds `text`.
    static std::string log_line_with(const std::string& text) {
        if (!process->wait_for_stdout(text)) return {};
        const std::string out = process->stdout_text();
        const auto at = out.find(text);
        const auto start = out.rfind('\n', at);
        const auto end = out.find('\n', at);
        return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    }

    static inline SqliteServer* server = nullptr;
    static inline SentrelProcess* process = nullptr;
};

TEST_F(LoginServer, SeededAdministratorsLogInThroughTheAdminRealm) {
    for (const auto& [user, password] : {std::pair{"admin", admin_password}, std::pair{"devadmin", dev_admin_password}}) {
        const auto login = login_as("_", user, password);
        ASSERT_EQ(login.status, 200) << user << ": " << login.body;
        const std::string cookie = session_cookie_value(login);
        ASSERT_FALSE(cookie.empty()) << user;

        const auto whoami = get_with_cookie("/whoami?realm=_", cookie);
        ASSERT_EQ(whoami.status, 200) << whoami.body;
        EXPECT_EQ(whoami.header("Content-Type"), "application/json");
        const json claims = json::parse(whoami.body);
        EXPECT_EQ(claims["sub"], user);
        EXPECT_EQ(claims["as_as"], "up");
        EXPECT_EQ(claims["as_rid"], "_");
        EXPECT_FALSE(claims.contains("roles")) << whoami.body;

        // Recognised as an administrator: the unserved path behind admin_auth reaches the fallback.
        const auto admin_scope = get_with_cookie("/admins/nowhere/deep", cookie);
        EXPECT_EQ(admin_scope.status, 404) << user << ": " << admin_scope.body;
    }
}

TEST_F(LoginServer, LoginSetsTheCookieStoresTheSessionAndLogsTheEvent) {
    const auto login = login_as("dev", "carol", "carol:pw");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = session_cookie_value(login);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(login.header("Set-Cookie"), "_ea_=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=3600");
    const std::string session_id = crypto::sha256_hex(token);
    EXPECT_EQ(login.body, R"({"next_step":"Authenticated","session_id":")" + session_id + "\"}");
    EXPECT_EQ(login.header("Content-Type"), "application/json");

    {
        // Closed before the next request, which slides the session and so writes to the file.
        drivers::SqliteConnectOptions options;
        options.filename = server->database_path().string();
        auto db = drivers::SqliteConnection::open(options);
        ASSERT_TRUE(db);
        auto row = (*db)->prepare(
            "SELECT realm_id, username, auth_scheme, cookie_string, max_age_seconds, max_stale_age_seconds "
            "FROM session WHERE session_id = '" + session_id + "'");
        ASSERT_TRUE(row);
        ASSERT_TRUE(row->step().value_or(false));
        EXPECT_EQ(row->column_text(0), "dev");
        EXPECT_EQ(row->column_text(1), "carol");
        EXPECT_EQ(row->column_text(2), "\"up\"");
        EXPECT_EQ(row->column_text(3), *login.header("Set-Cookie"));
        EXPECT_EQ(row->column_int64(4), 3600);
        EXPECT_EQ(row->column_int64(5), 3600);
    }

    const std::string info = log_line_with("session_id=\"" + session_id + "\" peer=\"127.0.0.1\" login successful");
    EXPECT_NE(info.find("INFO"), std::string::npos) << info;
    EXPECT_NE(info.find(R"(fn_name="login" event="auth.login.success" realm="dev" username="carol" )"
                        R"(auth_scheme="UsernamePassword")"),
              std::string::npos)
        << info;

    const auto whoami = get_with_cookie("/whoami?realm=dev", token);
    ASSERT_EQ(whoami.status, 200) << whoami.body;
    const json claims = json::parse(whoami.body);
    EXPECT_EQ(claims["roles"], json({"reader", "writer"}));
    EXPECT_EQ(claims["dept"], "ops");
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);

    // A negative realm age gives a cookie that ends at once.
    const auto instant = login_as("instant", "nora", "nora-pw");
    ASSERT_EQ(instant.status, 200) << instant.body;
    EXPECT_TRUE(instant.header("Set-Cookie")->ends_with("; Max-Age=0")) << *instant.header("Set-Cookie");
}

TEST_F(LoginServer, TotpUserNeedsACurrentCode) {
    const auto first = login_as("dev", "totpuser", "totp-pw");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"next_step":"TotpRequired","session_id":null})");
    EXPECT_FALSE(first.header("Set-Cookie"));

    for (const std::string& code : {rejected_totp_code(), std::string()}) {
        const auto wrong = login_as("dev", "totpuser", "totp-pw", R"({"totp_code":")" + code + "\"}");
        EXPECT_EQ(wrong.status, 401) << code;
        EXPECT_EQ(wrong.body, "\"Invalid TOTP code\"");
        EXPECT_EQ(wrong.header("Content-Type"), "application/json");
        EXPECT_FALSE(wrong.header("Set-Cookie"));
    }

    const std::string code = totp_code_at(0);
    const auto accepted = login_as("dev", "totpuser", "totp-pw", R"({"totp_code":")" + code + "\"}");
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_NE(accepted.body.find(R"("next_step":"Authenticated")"), std::string::npos);
    EXPECT_FALSE(session_cookie_value(accepted).empty());

    // A code is accepted once: sent again it is a wrong code, and the operator sees it.
    const auto replayed = login_as("dev", "totpuser", "totp-pw", R"({"totp_code":")" + code + "\"}");
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(replayed.body, "\"Invalid TOTP code\"");
    const std::string refused = log_line_with("login failed: invalid TOTP code");
    EXPECT_NE(refused.find("WARN"), std::string::npos) << refused;
    for (const char* field : {"auth.login.failure", "Invalid TOTP code", "dev", "totpuser"}) {
        EXPECT_NE(refused.find(field), std::string::npos) << field << " in " << refused;
    }

    // The next step's code sent on two connections at once logs in once.
    const std::string next = R"({"totp_code":")" + totp_code_at(30) + "\"}";
    std::latch start(2);
    std::array<HttpReply, 2> racing;
    std::vector<std::thread> racers;
    for (auto& reply : racing) {
        racers.emplace_back([&] {
            start.arrive_and_wait();
            reply = login_as("dev", "totpuser", "totp-pw", next);
        });
    }
    for (auto& racer : racers) racer.join();
    const auto logged_in = std::ranges::count_if(racing, [](const HttpReply& reply) { return reply.status == 200; });
    EXPECT_EQ(logged_in, 1) << racing[0].body << " / " << racing[1].body;
    EXPECT_EQ(std::ranges::count(racing, 401, &HttpReply::status), 1);

    // A user who is not enrolled may send a code; it is ignored.
    EXPECT_EQ(login_as("dev", "carol", "carol:pw", R"({"totp_code":"123456"})").status, 200);
}

// An enrolment's codes are those of the realm it was made through, in every realm it logs in to;
// an enrolment whose URL names no parameters (made by an older server) keeps the login realm's.
TEST_F(LoginServer, TotpCodesAreThoseOfTheEnrolmentInEveryRealm) {
    const std::string cookie = server->login("_", "admin", admin_password);
    ASSERT_FALSE(cookie.empty());
    const auto created =
        server->call(cookie, "POST", "/admins", json{{"id", "rita"}, {"realms", json::array()}, {"userpass", "rita"}});
    ASSERT_EQ(created.status, 201) << created.body;
    const totp::TotpParams sha256_minute{totp::TotpAlgorithm::SHA256, 6, 1, 60};
    const auto verified = server->call(cookie, "POST", "/realms/r60/totp/verify",
                                       json{{"username", "rita"}, {"secret", totp_secret},
                                            {"token", code_of(sha256_minute, 0)}});
    ASSERT_EQ(verified.status, 200) << verified.body;

    // Realm "other" sets no TOTP parameters: its own codes (SHA1, 30 s) are refused.
    const auto refused = login_as("other", "rita", "rita-pw", totp_body(code_of(totp::TotpParams{}, 0)));
    EXPECT_EQ(refused.status, 401) << refused.body;
    const auto accepted = login_as("other", "rita", "rita-pw", totp_body(code_of(sha256_minute, 60)));
    EXPECT_EQ(accepted.status, 200) << accepted.body;

    const auto set_enrolment = [&](const std::string& url, int flag) {
        drivers::SqliteConnectOptions options;
        options.filename = server->database_path().string();
        auto db = drivers::SqliteConnection::open(options);
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->execute("UPDATE admin SET totp_auth_url = '" + url + "', totp_enabled = " +
                                   std::to_string(flag) + ", totp_last_step_start = NULL WHERE id = 'rita'"));
    };
    // Eight digits, as another authenticator set-up may have it.
    const std::string label = std::string("otpauth://totp/r60:rita?secret=") + totp_secret;
    set_enrolment(label + "&digits=8&algorithm=SHA256&issuer=r60&period=60", 1);
    const totp::TotpParams eight_digits{totp::TotpAlgorithm::SHA256, 8, 1, 60};
    EXPECT_EQ(login_as("other", "rita", "rita-pw", totp_body(code_of(eight_digits, 0))).status, 200);

    // The older form, with a flag of 2 (any non-zero is on): realm "r60" checks its own codes.
    set_enrolment(label + "&issuer=r60", 2);
    EXPECT_EQ(login_as("r60", "rita", "rita-pw").body, R"({"next_step":"TotpRequired","session_id":null})");
    const auto old_form = login_as("r60", "rita", "rita-pw", totp_body(code_of(sha256_minute, 0)));
    EXPECT_EQ(old_form.status, 200) << old_form.body;
}


void expect_throttled(const HttpReply& reply, const std::string& what) {
    EXPECT_EQ(reply.status, 429) << what << ": " << reply.body;
    EXPECT_EQ(reply.body, "Rate limit exceeded \u2014 please slow down.") << what;
    EXPECT_GE(retry_after(reply), 1) << what;
    EXPECT_LE(retry_after(reply), 900) << what;
}

// Wrong passwords for one account from one address: that client waits, whatever its
// credentials, until the wait it was told has passed; the account's other clients do not.
TEST_F(LoginServer, AClientThrottleHoldsForThatClientAlone) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(throttled_realm_login(0, "tess", "wrong").status, 401) << i;
    // The next guess must wait; on a slow machine the first waits (1 s, then 2 s, 4 s, ...) may
    // pass before it arrives, and a guess after a wait is only wrong.
    HttpReply last = throttled_realm_login(0, "tess", "wrong");
    for (int late = 0; last.status == 401 && late < 5; ++late) last = throttled_realm_login(0, "tess", "wrong");
    expect_throttled(last, "a guess after ten failures");
    EXPECT_EQ(throttled_realm_login(1, "tess", "tess-pw").status, 200) << "another client of the account";

    // The right password must land inside a wait, at any pace.
    last = guess_until_told_to_wait([&] { return throttled_realm_login(0, "tess", "wrong"); }, 4);
    ASSERT_GE(retry_after(last), 4) << last.status;
    const auto right = throttled_realm_login(0, "tess", "tess-pw");
    expect_throttled(right, "the right password inside the wait");
    const std::string line = log_line_with("login throttled");
    EXPECT_NE(line.find("auth.login.throttled"), std::string::npos) << line;
    EXPECT_NE(line.find("client"), std::string::npos) << line;

    std::this_thread::sleep_for(std::chrono::seconds(retry_after(right)));
    const auto granted = throttled_realm_login(0, "tess", "tess-pw");
    ASSERT_EQ(granted.status, 200) << granted.body;
    // That login cleared the client's count: the next wrong password is only wrong.
    EXPECT_EQ(throttled_realm_login(0, "tess", "wrong").status, 401);
}

// Wrong TOTP codes count, and the "TotpRequired" answers between them neither count nor reset;
// a name without a credential is throttled like any other.
TEST_F(LoginServer, AClientThrottleCountsTotpCodesAndUnknownNames) {
    const std::string wrong_code = R"({"totp_code":")" + rejected_totp_code() + "\"}";
    for (int i = 0; i < 10; ++i) {
        const auto asked = throttled_realm_login(2, "totpuser", "totp-pw");
        EXPECT_EQ(asked.body, R"({"next_step":"TotpRequired","session_id":null})") << i;
        const auto refused = throttled_realm_login(2, "totpuser", "totp-pw", wrong_code);
        EXPECT_EQ(refused.status, 401) << i;
        EXPECT_EQ(refused.body, "\"Invalid TOTP code\"") << i;
    }
    expect_throttled(throttled_realm_login(2, "totpuser", "totp-pw"), "the TOTP user");
    // The count is the account's in this realm: the same user in "dev" is not throttled.
    EXPECT_EQ(login_as("dev", "totpuser", "totp-pw").status, 200);

    for (int i = 0; i < 10; ++i) EXPECT_EQ(throttled_realm_login(3, "ghost", "guess").status, 401) << i;
    expect_throttled(throttled_realm_login(3, "ghost", "guess"), "an unknown name");
}

TEST_F(LoginServer, EveryRefusalOfTheLoginChain) {
    struct Refusal {
        std::string name;
        std::string query;
        std::vector<std::string> arguments;
        int status;
        std::string body;
        std::optional<std::string> content_type;
    };
    const std::optional<std::string> none;
    const std::string text = "text/plain; charset=utf-8";
    const std::string no_auth = "No authentication provided.";
    const std::vector<Refusal> refusals = {
        {"unknown realm", "?realm=nope", {"-u", "carol:carol:pw"}, 401, "Invalid authentication realm", text},
        {"empty realm", "?realm=", {"-u", "carol:carol:pw"}, 401, "Invalid authentication realm", text},
        {"no credentials, no realm", "", {}, 401, no_auth, none},
        {"no credentials", "?realm=dev", {}, 401, no_auth, none},
        {"padding left out", "?realm=dev", {"-H", "Authorization: Basic Ym9iOg"}, 401, no_auth, none},
        {"URL-safe alphabet", "?realm=dev", {"-H", "Authorization: Basic _zp4"}, 401, no_auth, none},
        {"tab after the scheme", "?realm=dev", {"-H", "Authorization: Basic\tY2Fyb2w6Y2Fyb2w6cHc="}, 401, no_auth, none},
        {"empty username", "?realm=dev", {"-H", "Authorization: Basic OnB3"}, 401, no_auth, none},
        {"no colon", "?realm=dev", {"-H", "Authorization: Basic Y2Fyb2w="}, 401, no_auth, none},
        {"other scheme", "?realm=dev", {"-H", "Authorization: Bearer abc"}, 401, no_auth, none},
        {"realm without passwords", "?realm=noup", {"-u", "carol:carol:pw"}, 401, no_auth, none},
        {"wrong password", "?realm=dev", {"-u", "carol:not-the-password"}, 401, "Authentication service error", none},
        {"unknown user", "?realm=dev", {"-u", "nobody:pw"}, 401, "Authentication service error", none},
        {"expired password", "?realm=dev", {"-u", "expired:old-pw"}, 403, "Password expired", none},
    };
    for (const Refusal& refusal : refusals) {
        const auto reply = post_login(refusal.query, refusal.arguments);
        EXPECT_EQ(reply.status, refusal.status) << refusal.name;
        EXPECT_EQ(reply.body, refusal.body) << refusal.name;
        EXPECT_EQ(reply.header("Content-Type"), refusal.content_type) << refusal.name;
        EXPECT_FALSE(reply.header("Set-Cookie")) << refusal.name;
    }

    // The mixed-case scheme with extra spaces is a credential like any other.
    EXPECT_EQ(post_login("?realm=dev", {"-H", "Authorization: bAsIc    Y2Fyb2w6Y2Fyb2w6cHc="}).status, 200);

    const std::string warn =
        log_line_with("username=\"carol\" reason=\"Invalid credentials\" peer=\"127.0.0.1\" login failed");
    EXPECT_NE(warn.find("WARN"), std::string::npos) << warn;
    EXPECT_NE(warn.find(R"(fn_name="call" event="auth.login.failure" realm="dev")"), std::string::npos) << warn;
    const std::string guard = log_line_with("Authentication method configured, but no authentication provided");
    EXPECT_NE(guard.find("ERROR"), std::string::npos) << guard;
    EXPECT_EQ(process->stdout_text().find("not-the-password"), std::string::npos) << "a password reached the log";

    // A user name that would break the line in some viewers is logged escaped, on its one line.
    EXPECT_EQ(post_login("?realm=dev", {"-u", "e\u2028INJECTED:pw"}).status, 401);
    const std::string separated = log_line_with(R"(username="e\u{2028}INJECTED")");
    EXPECT_NE(separated.find("auth.login.failure"), std::string::npos) << separated;
    EXPECT_EQ(process->stdout_text().find("\u2028"), std::string::npos) << "a raw U+2028 reached the log";

    // The login handler's own refusal of a body that is no JSON object.
    EXPECT_EQ(post_login("?realm=dev", {"-u", "carol:carol:pw"}, "").status, 400);
}

TEST_F(LoginServer, SessionCookieChecks) {
    const auto missing = curl(process->url("/whoami?realm=dev"));
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.body, "\"Session error: No session cookie found\"");
    EXPECT_EQ(missing.header("Content-Type"), "application/json");
    const auto unknown = get_with_cookie("/whoami?realm=dev", "no-such-session");
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.body, "\"Session error: Invalid session cookie\"");

    // A session of realm "dev" is accepted whatever existing realm the request names.
    const std::string cookie = session_cookie_value(login_as("dev", "carol", "carol:pw"));
    const auto elsewhere = get_with_cookie("/whoami?realm=other", cookie);
    ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
    EXPECT_EQ(json::parse(elsewhere.body)["as_rid"], "dev");
    const auto unknown_realm = get_with_cookie("/whoami?realm=nope", cookie);
    EXPECT_EQ(unknown_realm.status, 401);
    EXPECT_EQ(unknown_realm.body, "Invalid authentication realm");
}

TEST_F(LoginServer, AdministratorNamesCountOnlyInTheAdminRealm) {
    // "admin" of realm "dev" carries the super administrator's name but not its realm.
    const auto login = login_as("dev", "admin", "impostor-pw");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string cookie = session_cookie_value(login);
    for (const std::string path : {"/admins/nowhere", "/admins/realms", "/realms/dev/userpass", "/auth/approle/role"}) {
        const auto refused = get_with_cookie(path, cookie);
        EXPECT_EQ(refused.status, 401) << path;
        EXPECT_EQ(refused.body, "\"Session error: No admin found for the given auth scheme and value\"") << path;
    }
    // A session that is no administrator's at all is refused the same way.
    const auto carol = session_cookie_value(login_as("dev", "carol", "carol:pw"));
    EXPECT_EQ(get_with_cookie("/admins/nowhere", carol).status, 401);
}

TEST_F(LoginServer, PublicAndKeySetEndpoints) {
    const auto jwks = curl(process->url("/.well-known/jwks.json"));
    EXPECT_EQ(jwks.status, 200);
    EXPECT_EQ(jwks.header("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(jwks.header("Content-Type"), "application/json");
    const auto expected = session::build_jwks_from_pem(read_whole_file(fixture_key_path("es256_public.pem")));
    ASSERT_TRUE(expected);
    EXPECT_EQ(jwks.body, expected->json);
    EXPECT_EQ(curl(process->url("/.well-known/jwks.json")).body, jwks.body);

    const auto certificate = curl(process->url("/.well-known/certificate-jwks.json"));
    EXPECT_EQ(certificate.status, 404);
    EXPECT_EQ(certificate.body, R"({"errors":["certificate signing is not configured on this server"]})");
    EXPECT_FALSE(certificate.header("Cache-Control"));

    EXPECT_EQ(curl(process->url("/public/roles")).body, R"(["reader","writer"])");
    EXPECT_EQ(curl(process->url("/public/version")).body, R"({"version":"0.4.0"})");

    const auto token_scope = curl(process->url("/auth/token/lookup-self"));
    EXPECT_EQ(token_scope.status, 403);
    EXPECT_EQ(token_scope.body, R"({"errors":["Forbidden: missing X-Vault-Token header"]})");
    EXPECT_EQ(curl(process->url("/auth/token/lookup-self"), {"-H", "X-Vault-Token: svt.unknown"}).body,
              R"({"errors":["permission denied"]})");
}

// Over TLS the session cookie is marked Secure, so that a browser never sends it in the clear.
TEST(LoginOverTls, SessionCookieIsSecure) {
    TempDir keys;
    const TestPki pki(keys);
    SqliteServer server({.tables = tls_params_table(pki), .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}});
    ASSERT_TRUE(server.start()) << server.process().stderr_text();
    const auto login = curl(server.process().url("/login?realm=_", true),
                            {"--cacert", pki.ca_cert.string(), "-X", "POST", "-u", std::string("admin:") + admin_password,
                             "-H", json_body, "--data-binary", "{}"});
    ASSERT_EQ(login.status, 200) << login.error << login.body;
    const std::string cookie = session_cookie_value(login);
    ASSERT_FALSE(cookie.empty());
    EXPECT_TRUE(login.header("Set-Cookie")->starts_with("_ea_=" + cookie + "; HttpOnly; SameSite=Strict; Secure; Path=/; Max-Age="))
        << *login.header("Set-Cookie");
}

// The address space that process `pid` has mapped, in bytes.
std::size_t mapped_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// With no room left for the password hash's memory, a login is not refused as a wrong password:
// 503 and an ERROR line, for known and unknown users alike; with room again, logins work.
TEST(LoginWithoutMemory, IsAServiceThatCannotCheckNotAWrongPassword) {
    SqliteServer server(login_config(unlimited_logins));
    ASSERT_TRUE(server.start()) << server.process().stderr_text();
    const pid_t pid = server.process().pid();
    // The hash's thread and its heap exist before the limit.
    ASSERT_EQ(server.login_reply("_", "admin", admin_password).status, 200);
    const rlimit tight{mapped_bytes(pid) + 16 * 1024 * 1024, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, nullptr), 0);

    for (const auto& [user, password] : {std::pair{"admin", admin_password}, {"admin", "wrong"}, {"nobody", "pw"}}) {
        const auto reply = server.login_reply("_", user, password);
        EXPECT_EQ(reply.status, 503) << user << ": " << reply.body;
        EXPECT_EQ(reply.body, R"("Service Unavailable: the password cannot be checked now")");
        EXPECT_FALSE(reply.header("Set-Cookie"));
    }
    ASSERT_TRUE(server.process().wait_for_stdout(R"(event="auth.login.error" realm="_" username="nobody")"));
    const std::string out = server.process().stdout_text();
    const auto line_start = out.rfind('\n', out.find(R"(event="auth.login.error" realm="_" username="admin")"));
    EXPECT_NE(out.substr(line_start, 80).find("ERROR"), std::string::npos) << out.substr(line_start, 300);
    EXPECT_EQ(out.find(R"(event="auth.login.failure" realm="_")"), std::string::npos) << "counted as a refused login";

    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &unlimited, nullptr), 0);
    EXPECT_EQ(server.login_reply("_", "admin", admin_password).status, 200);
}

// One keep-alive connection on which requests are sent one after another.
class KeepAliveConnection {
public:
    // From `source`, any address of the loopback network 127.0.0.0/8.
    explicit KeepAliveConnection(unsigned short port, const char* source = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error(std::string("cannot bind to ") + source);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect");
        }
    }
    ~KeepAliveConnection() { ::close(fd_); }

    // The raw head and body of the answer to `request`.
    std::pair<std::string, std::string> exchange(const std::string& request) {
        if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return {};
        while (buffer_.find("\r\n\r\n") == std::string::npos && receive()) {
        }
        const auto head_end = buffer_.find("\r\n\r\n");
        if (head_end == std::string::npos) return {};
        std::string head = buffer_.substr(0, head_end);
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto length_at = lower.find("content-length:");
        const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 15));
        while (buffer_.size() < head_end + 4 + length && receive()) {
        }
        std::string body = buffer_.substr(head_end + 4, length);
        buffer_.erase(0, head_end + 4 + length);
        return {head, body};
    }

private:
    bool receive() {
        char chunk[4096];
        const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        if (count <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(count));
        return true;
    }

    int fd_;
    std::string buffer_;
};

TEST(LoginRateLimit, BurstThenRefusalOverOneConnection) {
    SqliteServer server(login_config("login_rate_limit_per_second = 1\nlogin_rate_limit_burst = 3\n"));
    ASSERT_TRUE(server.start()) << server.process().stderr_text() << server.process().stdout_text();
    KeepAliveConnection connection(server.process().port());
    const std::string request =
        "POST /login?realm=nope HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Authorization: Basic Y2Fyb2w6Y2Fyb2w6cHc=\r\nContent-Length: 2\r\n\r\n{}";
    std::vector<std::pair<std::string, std::string>> answers;
    for (int i = 0; i < 4; ++i) answers.push_back(connection.exchange(request));

    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(answers[i].first.starts_with("HTTP/1.1 401")) << answers[i].first;
        EXPECT_EQ(answers[i].second, "Invalid authentication realm");
    }
    const auto& [head, body] = answers[3];
    EXPECT_TRUE(head.starts_with("HTTP/1.1 429")) << head;
    EXPECT_EQ(body, "Rate limit exceeded \u2014 please slow down.");
    EXPECT_EQ(body.size(), 41u);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("\r\ncontent-type:"), std::string::npos) << head;
    EXPECT_EQ(lower.find("\r\nretry-after:"), std::string::npos) << head;

    // The limit is per peer address: another peer still has its whole burst.
    KeepAliveConnection other_peer(server.process().port(), "127.0.0.2");
    EXPECT_TRUE(other_peer.exchange(request).first.starts_with("HTTP/1.1 401"));
}

// Connections are spread over the workers, yet one peer gets one burst from the whole process.
TEST(LoginRateLimit, OneBurstPerPeerAcrossWorkers) {
    SqliteServer server(login_config("login_rate_limit_per_second = 1\nlogin_rate_limit_burst = 2\n"));
    ASSERT_TRUE(server.start()) << server.process().stderr_text() << server.process().stdout_text();
    const std::string request =
        "POST /login?realm=nope HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Authorization: Basic Y2Fyb2w6Y2Fyb2w6cHc=\r\nContent-Length: 2\r\n\r\n{}";
    constexpr int logins = 16;
    std::vector<std::unique_ptr<KeepAliveConnection>> connections;
    for (int i = 0; i < logins; ++i) connections.push_back(std::make_unique<KeepAliveConnection>(server.process().port()));
    std::latch start(logins);
    std::vector<std::string> heads(logins);
    std::vector<std::thread> threads;
    for (int i = 0; i < logins; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            heads[i] = connections[i]->exchange(request).first;
        });
    }
    for (auto& thread : threads) thread.join();
    const auto count_of = [&](std::string_view status) {
        return std::ranges::count_if(heads, [&](const std::string& head) { return head.starts_with(status); });
    };
    EXPECT_EQ(count_of("HTTP/1.1 401"), 2);
    EXPECT_EQ(count_of("HTTP/1.1 429"), logins - 2);
}

}  // namespace
}  // namespace sentrel::e2e
