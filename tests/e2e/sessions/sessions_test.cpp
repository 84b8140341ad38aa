// Certificate tokens and the session service end to end against the binary on SQLite: a user
// certifies a public key that verifies against the published certificate key set; a super
// administrator uses every session operation; anyone else reaches only its own sessions.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "crypto/jws.hpp"
#include "fixtures/test_keys.hpp"
#include "support/sqlite_server.hpp"
#include "support/store_seed.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;
using sentrel_client::models::Realm;

// Runs one server process for the whole suite and compares what different callers can do to
// sessions over HTTP. The suite writes a certificate key pair, starts the server on it, then seeds
// realm "dev" and its users straight into the store. Tests log in to get a cookie, send requests
// with it and judge the result by status, body, a second request or a look into the store. A
// session's id is computed from its cookie value, so a test can address a session without asking
// for its id. The server and its store are shared by the tests, which therefore use different
// users.
constexpr const char* admin_password = "initial admin secret";
constexpr const char* json_body = "Content-Type: application/json";
// In seconds. It differs from the 3600 of the session limits, so a certificate that took its
// lifetime from the session would fail the exp minus iat check.
constexpr std::int64_t dev_certificate_age = 900;

// The temporary stream is closed at the end of the statement, so the file is complete on return.
// Binary mode keeps the PEM bytes as they are.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Certificate tokens are signed with a pair made for the run, in `dir`.
SentrelConfig sessions_config(const std::filesystem::path& dir) {
    const auto certificate_key = test::generate_ec_key();
    // Both halves come from the same pair: the server signs with the private file, and the test
    // verifies with what the server publishes.
    write_file(dir / "cert_private.pem", test::pkcs8_pem(certificate_key.get()));
    write_file(dir / "cert_public.pem", test::public_pem(certificate_key.get()));
    // The configuration carries only the paths of the two files, so they have to be written before
    // the server starts.
    return {.root_keys = unlimited_logins,
            .tables = "[certificate_jwt_params]\ncert_ec_private_key = \"" + (dir / "cert_private.pem").string() +
                      "\"\ncert_ec_public_key = \"" + (dir / "cert_public.pem").string() + "\"\n\n",
            .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}};
}

Realm dev_realm() {
    Realm realm;
    realm.id = "dev";
    // Age and idle limits are equal, so a session not used since login has the same value for both
    // of its end times: created at 1000, it ends at 4600 either way.
    realm.session_max_age_seconds = 3600;
    realm.session_max_stale_age_seconds = 3600;
    realm.certificate_max_age_seconds = dev_certificate_age;
    // Puts a default-constructed value in place, so the parameters are present even though no
    // setting in them is changed.
    realm.auth_params.username_password_params.emplace();
    return realm;
}

// Users of "dev", a few for each test so that tests do not see each other's sessions; "admin"
// there shares the super administrator's name and nothing else.
std::vector<SeedCredential> dev_users() {
    std::vector<SeedCredential> users;
    for (const char* user : {"carol", "dave", "erin", "frank", "gina", "hank", "ivan", "judy", "admin"}) {
        // The password rule is repeated in SessionsServer::user(), and the two must agree. Each
        // user has two extra claims, so that a certificate asking for "dept" alone can be seen to
        // leave "level" out.
        users.push_back({.realm = "dev", .username = user, .password = std::string(user) + "-pw",
                         .extra_claims = {{"dept", "ops"}, {"level", 2}}});
    }
    return users;
}

// A verification key rebuilt from a published P-256 JWK.
crypto::DecodingKey key_from_jwk(const json& jwk) {
    // JWK coordinates are base64url without padding, hence the variant. The result is dereferenced
    // unchecked, so the caller must pass a key with decodable "x" and "y".
    const auto coordinate = [&](const char* name) {
        return *crypto::decode_base64<std::string>(jwk.at(name).get<std::string>(), crypto::Base64Variant::UrlNoPad);
    };
    // An uncompressed EC point is the byte 0x04 followed by x and y; for P-256 that is 1 + 32 + 32
    // = 65 bytes.
    const std::string point = "\x04" + coordinate("x") + coordinate("y");
    // The parameters point into `point` instead of copying it, so it must live until
    // EVP_PKEY_fromdata has run. A size of 0 for the group name lets OpenSSL measure the string
    // itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    // The return values are not examined here; a failure shows as a key that is still null and is
    // turned into an exception below.
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(context);
    if (!key) throw std::runtime_error("JWK is no P-256 public key");
    // Takes over the raw key so that it is freed on return, also when the PEM conversion throws.
    // The decoding key is built from PEM text, not from this object.
    const crypto::EvpPkeyPtr owned(key);
    return *crypto::DecodingKey::from_ec_pem(test::public_pem(key));
}

// Fixture whose server is made once for the suite and reached through static pointers; its helpers
// are static as well, so lambdas without captures can call them.
class SessionsServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The directory comes first because sessions_config writes the key files into it while the
        // server object is being constructed.
        keys = new TempDir();
        server = new SqliteServer(sessions_config(keys->path()));
        ASSERT_TRUE(server->start()) << server->process().stderr_text();
        process = &server->process();
        // Reached only after a successful start, since the assertion above returns on failure.
        // Realm and users go directly into the database file and not through the HTTP interface.
        seed_sqlite_store(server->database_path(), {dev_realm()}, dev_users());
    }
    // Reverse order of creation: `process` only points into the server, and the directory with the
    // key files goes after the server that was configured with them.
    static void TearDownTestSuite() {
        process = nullptr;
        delete server;
        delete keys;
    }

    struct Session {
        std::string cookie;
        std::string id;
    };

    // Makes a new session at each call. It returns a value, so it can use EXPECT but not ASSERT;
    // after a refused login the test carries on with whatever cookie value was found.
    static Session log_in(const std::string& realm, const std::string& user, const std::string& password) {
        const auto reply = server->login_reply(realm, user, password);
        EXPECT_EQ(reply.status, 200) << user << ": " << reply.body;
        const std::string value = session_cookie_value(reply);
        // For a session made by login, the id is the SHA-256 of the cookie value in hex. The
        // administrator's read of erin's session confirms it against the id the server reports.
        return {value, crypto::sha256_hex(value)};
    }
    static Session super_admin() { return log_in("_", "admin", admin_password); }
    static Session user(const std::string& name) { return log_in("dev", name, name + "-pw"); }

    // A request as the session's owner; a body is sent as JSON.
    static HttpReply call(const Session& as, const std::string& method, const std::string& path,
                          const std::optional<json>& body = std::nullopt) {
        return server->call(as.cookie, method, path, body);
    }
    // Asks with the session's own cookie, so any status other than 200 counts as ended. The
    // question is itself a use of the session.
    static bool alive(const Session& session) { return call(session, "GET", "/whoami").status == 200; }

    // The form in which requests name a user; it carries no realm, which comes from the path or
    // the session.
    static json client(const std::string& name) { return {{"username", name}, {"auth_scheme", "up"}}; }

    // One statement on the server's store file, beside the running server; its output rows.
    static std::string sql(const std::string& statement) {
        // The server has the same file open, so the shell waits up to 10000 ms for a lock instead
        // of failing at once. Quoting matters because statements contain single quotes. Each
        // output row ends with a newline, which callers include in what they expect.
        return run_command("sqlite3 -cmd '.timeout 10000' " + shell_quote(server->database_path().string()) + " " +
                           shell_quote(statement));
    }

    // Plain pointers, so that the objects end in TearDownTestSuite and not during static
    // destruction at program exit. `process` owns nothing.
    static inline TempDir* keys = nullptr;
    static inline SqliteServer* server = nullptr;
    static inline SentrelProcess* process = nullptr;
};

TEST_F(SessionsServer, CertificateTokenVerifiesAgainstThePublishedCertificateKeys) {
    const Session carol = user("carol");
    const auto client_key = test::generate_ec_key();
    const std::string pem = test::public_pem(client_key.get());

    // The PEM is sent with an extra newline in front and its own at the end; the claim checked
    // below has neither. {"dept"} becomes a JSON array with one name.
    const auto reply = call(carol, "POST", "/certify", json{{"verification_key", "\n" + pem}, {"claims", {"dept"}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    const std::string token = json::parse(reply.body).at("certificate");

    const auto jwks = curl(process->url("/.well-known/certificate-jwks.json"));
    ASSERT_EQ(jwks.status, 200) << jwks.body;
    const json keys = json::parse(jwks.body).at("keys");
    ASSERT_EQ(keys.size(), 1u);
    // The key comes from the published set and not from the file the test wrote, so this also
    // proves that the published coordinates belong to the signing key.
    auto payload = crypto::verify_compact(token, key_from_jwk(keys[0]), crypto::JwsValidation{});
    ASSERT_TRUE(payload.has_value()) << payload.error();
    const json claims = json::parse(payload->json);
    EXPECT_EQ(claims.at("realm_id"), "dev");
    EXPECT_EQ(claims.at("sub"), "carol");
    EXPECT_EQ(claims.at("auth_scheme"), "up");
    EXPECT_EQ(claims.at("verification_key"), pem.substr(0, pem.size() - 1)) << "trailing newline trimmed";
    EXPECT_EQ(claims.at("dept"), "ops");
    // The user has this claim, but the request did not ask for it.
    EXPECT_FALSE(claims.contains("level"));
    EXPECT_EQ(claims.at("exp").get<std::int64_t>() - claims.at("iat").get<std::int64_t>(), dev_certificate_age);

    // The session key set does not verify it.
    const auto session_jwks = json::parse(curl(process->url("/.well-known/jwks.json")).body);
    EXPECT_FALSE(crypto::verify_compact(token, key_from_jwk(session_jwks.at("keys")[0]), crypto::JwsValidation{}));

    // The same valid key without cookie or credentials, so the refusal is due to the missing
    // identity and not to the body.
    const auto anonymous = curl(process->url("/certify"),
                                {"-X", "POST", "-H", json_body, "--data-binary", json{{"verification_key", pem}}.dump()});
    EXPECT_EQ(anonymous.status, 401) << anonymous.body;
}

// The order matters: deletion of the whole realm comes last because it ends the sessions that the
// earlier steps read, list and keep alive.
TEST_F(SessionsServer, SuperAdministratorReadsListsLogsOutAndDeletes) {
    const Session admin = super_admin();
    const Session erin_first = user("erin");
    // A second session of the same user gives the logout of other sessions one to keep and one to
    // end.
    const Session erin_second = user("erin");
    const Session frank = user("frank");

    const auto read = call(admin, "GET", "/sessions/" + erin_first.id);
    ASSERT_EQ(read.status, 200) << read.body;
    const json session = json::parse(read.body);
    EXPECT_EQ(session.at("session_id"), erin_first.id);
    EXPECT_EQ(session.at("realm_id"), "dev");
    EXPECT_EQ(session.at("username"), "erin");
    // A single read gives the scheme as JSON text inside a string, quotes included, while the
    // listing below gives plain "up".
    EXPECT_EQ(session.at("auth_scheme"), "\"up\"");

    const auto listed = call(admin, "POST", "/sessions/realms/dev/clients",
                             json{{"authenticated_clients", {client("erin"), client("frank")}}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    auto ids = json::parse(listed.body).at("session_ids").get<std::vector<std::string>>();
    // Both sides are sorted, so the test does not depend on the order in which the server lists
    // sessions.
    std::ranges::sort(ids);
    std::vector<std::string> expected{erin_first.id, erin_second.id, frank.id};
    std::ranges::sort(expected);
    EXPECT_EQ(ids, expected);
    // Beside the ids, whose each session is and when it ends; never its token.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    const json listing = json::parse(listed.body);
    std::vector<std::string> summarised;
    for (const json& summary : listing.at("sessions")) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : summary.items()) keys.push_back(key);
        // The full list of names is compared, so any added field fails the test. nlohmann::json
        // iterates object keys in sorted order, which is why the expected names are alphabetical.
        EXPECT_EQ(keys, (std::vector<std::string>{"auth_scheme", "created_at", "expires_at", "idle_expires_at",
                                                  "realm_id", "session_id", "username"}));
        summarised.push_back(summary.at("session_id"));
        EXPECT_EQ(summary.at("realm_id"), "dev");
        EXPECT_EQ(summary.at("auth_scheme"), "up");
        const std::int64_t created = summary.at("created_at");
        EXPECT_LE(created, now);
        EXPECT_GT(created, now - 600);
        EXPECT_EQ(summary.at("idle_expires_at"), created + 3600) << "the realm's idle limit, within its lifetime";
        EXPECT_EQ(summary.at("expires_at"), created + 3600);
    }
    std::ranges::sort(summarised);
    EXPECT_EQ(summarised, expected);

    // Keeps the session named in the path and ends the other sessions of the listed clients. Frank
    // is not listed, so his session has to survive.
    const auto logged_out = call(admin, "POST", "/sessions/" + erin_first.id,
                                 json{{"authenticated_clients", {client("erin")}},
                                      {"sessions_action", "LogoutOtherSessions"}});
    ASSERT_EQ(logged_out.status, 200) << logged_out.body;
    EXPECT_EQ(json::parse(logged_out.body).at("session_id"), erin_first.id);
    EXPECT_TRUE(alive(erin_first));
    EXPECT_FALSE(alive(erin_second));
    EXPECT_TRUE(alive(frank));

    // The id is free text here, not a hash of a cookie, and the realm travels inside the record
    // with limits of its own. The session_value comes back as cookie_string.
    const json stored{{"session_id", "stored-by-service"},
                      {"realm", {{"id", "dev"}, {"auth_params", json::object()}, {"session_max_age_seconds", 60},
                                 {"session_max_stale_age_seconds", 60}}},
                      {"authenticated_client", client("erin")},
                      {"session_value", "_ea_=opaque"}};
    EXPECT_EQ(call(admin, "POST", "/sessions", stored).status, 204);
    EXPECT_EQ(json::parse(call(admin, "GET", "/sessions/stored-by-service").body).at("cookie_string"), "_ea_=opaque");
    EXPECT_EQ(call(admin, "POST", "/sessions", stored).status, 500) << "the store refuses an id it holds";
    EXPECT_EQ(call(admin, "DELETE", "/sessions", json{{"session_ids", {"stored-by-service"}}}).status, 204);
    // Reading an absent session gives a JSON null, whereas a POST to an unknown id, further down,
    // gives 404.
    EXPECT_EQ(call(admin, "GET", "/sessions/stored-by-service").body, "null");
    EXPECT_EQ(call(admin, "DELETE", "/sessions", json{{"session_ids", json::array()}}).status, 204);

    const auto missing = call(admin, "POST", "/sessions/unknown", json{{"authenticated_clients", json::array()}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "\"Session not found\"");

    EXPECT_EQ(call(admin, "DELETE", "/sessions/expired").status, 204);
    EXPECT_EQ(call(admin, "DELETE", "/sessions/realms/dev").status, 204);
    EXPECT_FALSE(alive(erin_first));
    EXPECT_FALSE(alive(frank));
    // The administrator's session belongs to realm "_", so deleting those of "dev" leaves it
    // alone.
    EXPECT_TRUE(alive(admin));
}

// Refusal takes two forms here: reads, lists and deletions quietly leave out what belongs to
// others, while a POST to another's session answers 404.
TEST_F(SessionsServer, OtherCallersReachOnlyTheirOwnSessions) {
    const Session admin = super_admin();
    const Session gina = user("gina");
    const Session gina_other = user("gina");
    const Session hank = user("hank");
    const Session namesake = user("admin");  // "admin" of realm dev is no administrator

    // The namesake shows that the user name alone grants nothing; the realm has to match too. Both
    // callers get the same answers as for an id that does not exist.
    for (const Session* caller : {&gina, &namesake}) {
        EXPECT_EQ(call(*caller, "GET", "/sessions/" + admin.id).body, "null");
        EXPECT_EQ(call(*caller, "POST", "/sessions/" + admin.id, json{{"authenticated_clients", json::array()}}).status,
                  404);
    }
    EXPECT_EQ(call(gina, "GET", "/sessions/" + hank.id).body, "null");
    EXPECT_EQ(json::parse(call(gina, "GET", "/sessions/" + gina_other.id).body).at("username"), "gina");

    // Asking for hank as well is no error; his sessions are just missing from the answer.
    const auto listed = call(gina, "POST", "/sessions/realms/dev/clients",
                             json{{"authenticated_clients", {client("gina"), client("hank")}}});
    auto ids = json::parse(listed.body).at("session_ids").get<std::vector<std::string>>();
    std::ranges::sort(ids);
    std::vector<std::string> own{gina.id, gina_other.id};
    std::ranges::sort(own);
    EXPECT_EQ(ids, own);
    const json listing = json::parse(listed.body);
    std::vector<std::string> summarised;
    for (const json& summary : listing.at("sessions")) summarised.push_back(summary.at("session_id"));
    std::ranges::sort(summarised);
    EXPECT_EQ(summarised, own) << "the summaries reach no further than the ids";

    // One list mixes her own session with two of other users. The status is 204 all the same, so
    // only the three checks that follow show which were deleted.
    EXPECT_EQ(call(gina, "DELETE", "/sessions", json{{"session_ids", {hank.id, admin.id, gina_other.id}}}).status,
              204);
    EXPECT_FALSE(alive(gina_other));
    EXPECT_TRUE(alive(hank));
    EXPECT_TRUE(alive(admin));

    // Logging out all sessions of the listed clients touches only the caller's own.
    const Session gina_third = user("gina");
    // Unlike LogoutOtherSessions, this action also ends the session named in the path, which is
    // the one making the request.
    const auto all = call(gina, "POST", "/sessions/" + gina.id,
                          json{{"authenticated_clients", {client("hank"), client("gina")}},
                               {"sessions_action", "LogoutAllSessions"}});
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_FALSE(alive(gina));
    EXPECT_FALSE(alive(gina_third));
    EXPECT_TRUE(alive(hank));
}

TEST_F(SessionsServer, LookingAtAnothersSessionChangesNothing) {
    const Session ivan = user("ivan");
    const Session judy = user("judy");
    // The id is hexadecimal, so it can stand in the SQL literal without escaping.
    const std::string where = " WHERE session_id = '" + ivan.id + "'";
    // A stale time that any slide would overwrite.
    sql("UPDATE session SET stale_at = 4000000000" + where);
    const json no_clients{{"authenticated_clients", json::array()}};
    EXPECT_EQ(call(judy, "GET", "/sessions/" + ivan.id).body, "null");
    EXPECT_EQ(call(judy, "POST", "/sessions/" + ivan.id, no_clients).status, 404);
    // Checked in the store, because a request with ivan's own cookie could itself change the row.
    EXPECT_EQ(sql("SELECT stale_at FROM session" + where), "4000000000\n");

    // Ended: the reader would remove it; a stranger's look must not.
    sql("UPDATE session SET created_at = 0" + where);
    EXPECT_EQ(call(judy, "GET", "/sessions/" + ivan.id).body, "null");
    // The null above looks the same whether or not the row was removed, so the rows are counted.
    EXPECT_EQ(sql("SELECT count(*) FROM session" + where), "1\n");
}

TEST_F(SessionsServer, AnUnknownUserIsRefusedAboutAsSlowlyAsAWrongPassword) {
    // Measures the whole curl run, process start included, on a clock that never goes backwards.
    const auto refusal_time = [](const std::string& name) {
        const auto started = std::chrono::steady_clock::now();
        const auto reply = curl(process->url("/login?realm=dev"),
                                {"-u", name + ":wrong-pw", "-X", "POST", "-H", json_body, "--data-binary", "{}"});
        EXPECT_EQ(reply.status, 401) << name;
        return std::chrono::steady_clock::now() - started;
    };
    std::chrono::steady_clock::duration known{}, unknown{};
    // The two names alternate and their times are summed over three rounds, so a passing load on
    // the machine falls on both.
    for (int round = 0; round < 3; ++round) {
        known += refusal_time("carol");
        unknown += refusal_time("nobody");
    }
    // Without a verification an unknown name is refused in a small fraction of the time.
    EXPECT_GE(unknown.count(), known.count() * 4 / 10);
}

TEST_F(SessionsServer, StoringAndWholesaleDeletionAreForSuperAdministratorsOnly) {
    const Session dave = user("dave");
    // The lambda runs at once; its administrator session is needed only to create the account and
    // its password, in that order, before keeper logs in.
    const Session realm_admin = [] {
        // A realm administrator of the administration realm, not a super administrator.
        const Session admin = super_admin();
        const auto created = call(admin, "POST", "/admins", json{{"id", "keeper"}, {"realms", {"dev"}}});
        EXPECT_EQ(created.status, 201) << created.body;
        const auto credential = call(admin, "POST", "/realms/_/userpass",
                                     json{{"realm", "_"}, {"username", "keeper"}, {"change_password", false},
                                          {"password_input", {{"plaintext", "keeper-pw"}}}});
        EXPECT_EQ(credential.status, 201) << credential.body;
        return log_in("_", "keeper", "keeper-pw");
    }();

    // A complete record, like the one the super administrator stores successfully, so a refusal is
    // about the caller and not the content.
    const json stored{{"session_id", "forged"},
                      {"realm", {{"id", "dev"}, {"auth_params", json::object()}, {"session_max_age_seconds", 60},
                                 {"session_max_stale_age_seconds", 60}}},
                      {"authenticated_client", client("dave")},
                      {"session_value", "x"}};
    // Two callers on three routes give six refusals. Dave belongs to "dev" and keeper administers
    // it, yet neither may clear its sessions.
    for (const Session* caller : {&dave, &realm_admin}) {
        for (const auto& [method, path] : {std::pair{"POST", "/sessions"}, std::pair{"DELETE", "/sessions/expired"},
                                           std::pair{"DELETE", "/sessions/realms/dev"}}) {
            const auto refused = call(*caller, method, path, stored);
            EXPECT_EQ(refused.status, 403) << method << " " << path;
            EXPECT_EQ(refused.body, "\"Forbidden: Only super admins can manage sessions\"");
        }
    }
    // The status alone would not show that nothing happened: dave's session proves the realm was
    // not cleared, and the null read proves nothing was stored.
    EXPECT_TRUE(alive(dave));
    EXPECT_EQ(call(super_admin(), "GET", "/sessions/forged").body, "null");

    // The realm in the query is checked before the cookie helps: even his own session id gives
    // 401, with a plain text body instead of a JSON string.
    const auto unknown_realm = call(dave, "GET", "/sessions/" + dave.id + "?realm=nowhere");
    EXPECT_EQ(unknown_realm.status, 401);
    EXPECT_EQ(unknown_realm.body, "Invalid authentication realm");
}

}  // namespace
}  // namespace sentrel::e2e
