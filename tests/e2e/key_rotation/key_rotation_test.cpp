// Rotating the session signing key in two rolling restarts logs nobody out: first every instance
// publishes and accepts the new key, then each signs with it and keeps the old one as previous.
// Once the old key is removed, its sessions answer 401 and stay in the store. On one SQLite
// instance, and on two instances sharing PostgreSQL and Redis, restarted one at a time.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "crypto/jws.hpp"
#include "fixtures/test_keys.hpp"
#include "session/published_key_sets.hpp"
#include "support/fixture_keys.hpp"
#include "support/http_client.hpp"
#include "support/read_file.hpp"
#include "support/sentrel_process.hpp"
#include "support/store_places.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

constexpr const char* admin_password = "initial-admin-password";

struct KeyFiles {
    std::string private_pem;
    std::string public_pem;
    std::string kid;
};

KeyFiles write_key_pair(const TempDir& dir, const std::string& name) {
    const auto key = test::generate_ec_key();
    const std::string public_pem = test::public_pem(key.get());
    return {dir.write(name + "_private.pem", test::pkcs8_pem(key.get())).string(),
            dir.write(name + "_public.pem", public_pem).string(), session::published_key_from_pem(public_pem)->kid};
}

std::string session_keys_table(const KeyFiles& signing, const std::vector<std::string>& previous) {
    std::string table = "[session_jwt_params]\njwt_ec_private_key = \"" + signing.private_pem +
                        "\"\njwt_ec_public_key = \"" + signing.public_pem + "\"\nprevious_public_keys = [";
    for (std::size_t i = 0; i < previous.size(); ++i) table += (i == 0 ? "\"" : ", \"") + previous[i] + "\"";
    return table + "]\n\n";
}

// The `kid` of the session token in the cookie.
std::string kid_of(const std::string& cookie) {
    const auto header = crypto::decode_base64<std::string>(cookie.substr(0, cookie.find('.')),
                                                           crypto::Base64Variant::UrlNoPad);
    return json::parse(header.value_or("{}")).value("kid", "");
}

struct Rotation {
    StoreKind credentials;
    StoreKind sessions;
    int instances;
};

std::string rotation_name(const ::testing::TestParamInfo<Rotation>& info) {
    return std::to_string(info.param.instances) + "On" + store_kind_name(info.param.credentials) +
           store_kind_name(info.param.sessions);
}

class KeyRotation : public ::testing::TestWithParam<Rotation> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_test_store_places(GetParam().credentials, GetParam().sessions, dir_,
                                                       redis_databases::key_rotation, credentials_, sessions_));
        if (IsSkipped()) return;
        old_ = write_key_pair(dir_, "old");
        new_ = write_key_pair(dir_, "new");
        for (int i = 0; i < GetParam().instances; ++i) instance_dirs_.push_back(std::make_unique<TempDir>());
        instances_.resize(instance_dirs_.size());
        // One after the other: the first makes the schemas and the administrator.
        for (std::size_t i = 0; i < instances_.size(); ++i) ASSERT_NO_FATAL_FAILURE(start(i, session_keys_table(old_, {})));
    }

    StorePlace& session_store() { return sessions_ ? *sessions_ : *credentials_; }

    void start(std::size_t instance, const std::string& keys_table) {
        instances_[instance].reset();
        const std::string stores = credentials_->table("database_params") +
                                   (sessions_ ? sessions_->table("sessions_store_params") : std::string());
        instances_[instance] = std::make_unique<SentrelProcess>(
            *instance_dirs_[instance], SentrelConfig{.root_keys = "login_rate_limit_burst = 100000\n",
                                                     .tables = stores + keys_table,
                                                     .log_level = "info",
                                                     .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}});
        ASSERT_TRUE(instances_[instance]->start()) << instances_[instance]->stderr_text();
    }

    // Restarts the instances one at a time with `keys_table`; `check` runs after each restart.
    void restart_each(const std::string& keys_table, const std::function<void(std::size_t)>& check) {
        for (std::size_t i = 0; i < instances_.size(); ++i) {
            EXPECT_EQ(instances_[i]->stop(SIGTERM), 0);
            ASSERT_NO_FATAL_FAILURE(start(i, keys_table));
            check(i);
        }
    }

    // The session cookie's value; empty when refused.
    std::string log_in(std::size_t instance) {
        const auto reply = curl(instances_[instance]->url("/login?realm=_"),
                                {"-X", "POST", "-u", std::string("admin:") + admin_password, "-H",
                                 "Content-Type: application/json", "--data-binary", "{}"});
        const std::string cookie = reply.header("Set-Cookie").value_or("");
        EXPECT_EQ(reply.status, 200) << reply.body;
        if (reply.status != 200 || !cookie.starts_with("_ea_=")) return {};
        return cookie.substr(5, cookie.find(';') - 5);
    }
    HttpReply whoami(std::size_t instance, const std::string& cookie) {
        return curl(instances_[instance]->url("/whoami?realm=_"), {"-H", "Cookie: _ea_=" + cookie});
    }
    // Every cookie is good on every instance.
    void expect_all_signed_in(const std::vector<std::string>& cookies, const std::string& when) {
        for (std::size_t i = 0; i < instances_.size(); ++i) {
            for (const std::string& cookie : cookies) {
                const auto reply = whoami(i, cookie);
                EXPECT_EQ(reply.status, 200) << when << ", instance " << i << ", kid " << kid_of(cookie) << ": "
                                             << reply.body;
            }
        }
    }
    std::vector<std::string> published_kids(std::size_t instance) {
        const auto reply = curl(instances_[instance]->url("/.well-known/jwks.json"));
        const json key_set = json::parse(reply.body);
        std::vector<std::string> kids;
        for (const json& key : key_set.at("keys")) kids.push_back(key.at("kid"));
        return kids;
    }

    TempDir dir_;
    std::vector<std::unique_ptr<TempDir>> instance_dirs_;
    std::unique_ptr<StorePlace> credentials_;
    std::unique_ptr<StorePlace> sessions_;
    std::vector<std::unique_ptr<SentrelProcess>> instances_;
    KeyFiles old_;
    KeyFiles new_;
};

TEST_P(KeyRotation, TwoRollingRestartsLogNobodyOut) {
    std::vector<std::string> cookies{log_in(0)};
    ASSERT_EQ(kid_of(cookies[0]), old_.kid);

    // Step 1: the new key is published and accepted everywhere before anyone signs with it.
    restart_each(session_keys_table(old_, {new_.public_pem}), [&](std::size_t restarted) {
        expect_all_signed_in(cookies, "first step");
        EXPECT_EQ(published_kids(restarted), (std::vector<std::string>{old_.kid, new_.kid}));
    });
    cookies.push_back(log_in(instances_.size() - 1));
    EXPECT_EQ(kid_of(cookies.back()), old_.kid);

    // Step 2: each instance in turn signs with the new key; the others already accept it.
    restart_each(session_keys_table(new_, {old_.public_pem}), [&](std::size_t restarted) {
        cookies.push_back(log_in(restarted));
        EXPECT_EQ(kid_of(cookies.back()), new_.kid);
        expect_all_signed_in(cookies, "second step");
        EXPECT_EQ(published_kids(restarted), (std::vector<std::string>{new_.kid, old_.kid}));
    });

    // After the longest session age the old key goes: its sessions are refused, not faults.
    restart_each(session_keys_table(new_, {}), [](std::size_t) {});
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        EXPECT_EQ(published_kids(i), std::vector<std::string>{new_.kid});
        for (const std::string& cookie : cookies) {
            const auto reply = whoami(i, cookie);
            if (kid_of(cookie) == new_.kid) {
                EXPECT_EQ(reply.status, 200) << reply.body;
            } else {
                EXPECT_EQ(reply.status, 401);
                EXPECT_EQ(reply.body, R"("Session error: Invalid session cookie")");
                // Another instance may still hold the key: the session stays.
                EXPECT_EQ(session_store().sessions_with_id(crypto::sha256_hex(cookie)), 1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, KeyRotation,
                         ::testing::Values(Rotation{StoreKind::Sqlite, StoreKind::Sqlite, 1},
                                           Rotation{StoreKind::Postgres, StoreKind::Redis, 2}),
                         rotation_name);

TEST(KeyRotationStartUp, APreviousKeyThatIsNoPublicKeyStopsStartUpNamingItsFile) {
    TempDir dir;
    const KeyFiles current = write_key_pair(dir, "current");
    const std::string private_key = current.private_pem;
    const std::string missing = (dir.path() / "missing.pem").string();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{private_key}, "Failed to build JWKS from previous public key (" + private_key + "): "},
        {{missing}, "Failed to read previous public key PEM (" + missing + "): "},
        {{current.public_pem}, "Previous public key (" + current.public_pem + ") is the current public key"},
    };
    for (const auto& [previous, message] : cases) {
        SentrelProcess process(dir, {.tables = session_keys_table(current, previous), .log_level = "info"});
        EXPECT_FALSE(process.start());
        EXPECT_NE(process.stderr_text().find(message), std::string::npos) << process.stderr_text();
    }
}

// A stored token that no key here verifies is a dead session, left in the store; a malformed or
// expired one stays a fault.
TEST(StoredTokens, ThoseOfKeysNotHeldAnswer401AndFaultsStay500) {
    TempDir dir;
    SentrelProcess server(dir, {.root_keys = "login_rate_limit_burst = 100000\n", .log_level = "info"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const auto login = curl(server.url("/login?realm=_"), {"-X", "POST", "-u", std::string("admin:") + admin_password,
                                                           "-H", "Content-Type: application/json", "--data-binary", "{}"});
    const std::string set_cookie = login.header("Set-Cookie").value_or("");
    ASSERT_TRUE(set_cookie.starts_with("_ea_=")) << login.body;
    const std::string admin = set_cookie.substr(0, set_cookie.find(';'));

    const KeyFiles stranger = write_key_pair(dir, "stranger");
    const auto stranger_key = crypto::EncodingKey::from_ec_pem(read_whole_file(stranger.private_pem));
    const auto current_key = crypto::EncodingKey::from_ec_pem(read_whole_file(fixture_key_path("es256_private.pem")));
    const std::string current_kid =
        session::published_key_from_pem(read_whole_file(fixture_key_path("es256_public.pem")))->kid;
    const std::string claims = R"({"sub":"admin","exp":99999999999,"as_as":"up","as_rid":"_"})";
    const auto sign = [&](const crypto::EncodingKey& key, const std::string& payload, const std::string& kid) {
        return *crypto::sign_compact(payload, crypto::JwsAlgorithm::ES256, key, kid);
    };
    const std::pair<std::string, int> cases[] = {
        {sign(*stranger_key, claims, stranger.kid), 401},
        {sign(*stranger_key, claims, ""), 401},
        {sign(*stranger_key, claims, current_kid), 401},
        {sign(*current_key, claims, current_kid), 200},
        {sign(*current_key, R"({"sub":"admin","exp":1})", current_kid), 500},
        {"not-a-token", 500},
    };
    for (const auto& [token, status] : cases) {
        const std::string id = crypto::sha256_hex(token);
        const json stored{{"session_id", id},
                          {"realm", {{"id", "_"}, {"auth_params", json::object()}, {"session_max_age_seconds", 600},
                                     {"session_max_stale_age_seconds", 600}}},
                          {"authenticated_client", {{"username", "admin"}, {"auth_scheme", "up"}}},
                          {"session_value", "_ea_=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=600"}};
        ASSERT_EQ(curl(server.url("/sessions?realm=_"), {"-X", "POST", "-H", "Cookie: " + admin, "-H",
                                                         "Content-Type: application/json", "--data-binary", stored.dump()})
                      .status,
                  204);
        const auto reply = curl(server.url("/whoami?realm=_"), {"-H", "Cookie: _ea_=" + token});
        EXPECT_EQ(reply.status, status) << token << ": " << reply.body;
        if (status == 401) {
            EXPECT_EQ(reply.body, R"("Session error: Invalid session cookie")");
        }
        const auto kept = curl(server.url("/sessions/" + id + "?realm=_"), {"-H", "Cookie: " + admin});
        EXPECT_NE(kept.body, "null") << "the session stays in the store";
    }
}

}  // namespace
}  // namespace sentrel::e2e
