// Reading the configuration file and its dump.

#include <gtest/gtest.h>

#include "config/server_params.hpp"
#include "sentrel_client/codec/toml_reader.hpp"

namespace params = sentrel::config;

namespace {

std::string error_of(const std::string& toml) {
    auto read = params::read_server_params(toml);
    return read ? std::string("<ok>") : read.error();
}

// The message line of a TOML error: its last line.
std::string message_of(const std::string& toml) {
    std::string error = error_of(toml);
    if (error == "<ok>") return error;
    error.pop_back();
    return error.substr(error.rfind('\n') + 1);
}

constexpr std::string_view base = "host_name = \"127.0.0.1\"\nhost_port = 9999\n";

TEST(ServerParams, MinimalFileTakesEveryDefault) {
    auto read = params::read_server_params(std::string(base));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->host_name, "127.0.0.1");
    EXPECT_EQ(read->host_port, 9999);
    EXPECT_FALSE(read->tls_params || read->database_params || read->log || read->admin_ui_path);
    EXPECT_TRUE(read->roles.empty() && read->allowed_origins.empty());
    EXPECT_EQ(read->login_rate_limit_per_second, 5u);
    EXPECT_EQ(read->login_rate_limit_burst, 10u);
    EXPECT_EQ(read->max_connections_per_peer, 256u);
    EXPECT_EQ(read->min_request_body_bytes, 1024u);
    EXPECT_EQ(read->min_request_body_interval_secs, 10u);
    EXPECT_TRUE(read->trusted_proxies.empty());
    EXPECT_EQ(read->app_token_max_ttl_secs, 2764800u);
}

TEST(ServerParams, RendersErrorsWithSourceLineAndCaret) {
    EXPECT_EQ(error_of("host_name = \"h\"\nhost_port = \"9998\"\n"),
              "TOML parse error at line 2, column 13\n"
              "  |\n"
              "2 | host_port = \"9998\"\n"
              "  |             ^^^^^^\n"
              "invalid type: string \"9998\", expected u16\n");
    EXPECT_EQ(error_of("hostname = \"h\"\nhost_port = 1\n"),
              "TOML parse error at line 1, column 1\n"
              "  |\n"
              "1 | hostname = \"h\"\n"
              "  | ^\n"
              "missing field `host_name`\n");
}

struct Case {
    std::string extra;
    std::string message;
};

class ServerParamsFailure : public ::testing::TestWithParam<Case> {};

TEST_P(ServerParamsFailure, NamesTheFault) {
    const std::string toml = GetParam().extra.starts_with("!") ? GetParam().extra.substr(1)
                                                               : std::string(base) + GetParam().extra;
    EXPECT_EQ(message_of(toml), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ServerParamsFailure,
    ::testing::Values(
        Case{"!host_name = \"h\"\nhost_port = 70000\n", "invalid value: integer `70000`, expected u16"},
        Case{"!host_name = \"h\"\nhost_port = -1\n", "invalid value: integer `-1`, expected u16"},
        Case{"!other = 1\n", "missing field `host_name`"},
        Case{"tls_params = 1\nallowed_origins = 5\n", "invalid type: integer `5`, expected a sequence"},
        Case{"log = \"debug\"\n", "invalid type: string \"debug\", expected struct LogConfig"},
        Case{"roles = \"admin\"\n", "invalid type: string \"admin\", expected a sequence"},
        Case{"roles = [\"a\", 2]\n", "invalid type: integer `2`, expected a string"},
        Case{"login_rate_limit_burst = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        Case{"admin_ui_path = 3\n", "invalid type: integer `3`, expected path string"},
        Case{"max_connections_per_peer = -1\n", "invalid value: integer `-1`, expected u32"},
        Case{"app_token_max_ttl_secs = -1\n", "invalid value: integer `-1`, expected u64"},
        Case{"app_token_max_ttl_secs = \"5\"\n", "invalid type: string \"5\", expected u64"},
        Case{"host_name = \"again\"\n", "duplicate key"},
        Case{"[tls_params]\nserver_private_key = \"k\"\nserver_certificate = \"c\"\n", "missing field `server_ca_chain`"},
        Case{"[tls_params]\n", "missing field `server_private_key`"},
        Case{"database_params = [\"sqlite\"]\n", "invalid length 1, expected struct DatabaseParams with 8 elements"},
        Case{"database_params = { backend = \"SQLite\", connection_url = \"u\" }\n",
             "unknown variant `SQLite`, expected one of `postgresql`, `sqlite`, `mysql`, `redis`"},
        Case{"database_params = { backend = 1, connection_url = \"u\" }\n", "wanted string or table"},
        Case{"database_params = { backend = \"sqlite\", connection_url = \"u\", max_connections = -1 }\n",
             "invalid value: integer `-1`, expected u32"},
        Case{"database_params = { backend = \"sqlite\", connection_url = \"u\", connect_timeout_secs = \"5\" }\n",
             "invalid type: string \"5\", expected u64"},
        Case{"database_params = { backend = \"sqlite\", connection_url = \"u\", auto_init_schema = 1 }\n",
             "invalid type: integer `1`, expected a boolean"},
        Case{"proxy_params = { url = \"http://proxy:3128\" }\n", "missing field `exclusion_list`"},
        Case{"proxy_params = { url = \"proxy.local\", exclusion_list = [] }\n",
             "relative URL without a base: \"proxy.local\""},
        Case{"proxy_params = { url = 5, exclusion_list = [] }\n",
             "invalid type: integer `5`, expected a string representing an URL"},
        Case{"dev_seed = [\"r\", \"a\", \"p\", \"e\", \"t\", \"tp\"]\n",
             "invalid length 6, expected struct DevSeedParams with 7 elements"},
        Case{"tls_params = 1979-05-27\n", "missing field `server_private_key`"},
        Case{"stale_session_collector_config = {}\n", "missing field `cleanup_interval_seconds`"},
        Case{"stale_session_collector_config = []\n",
             "invalid length 0, expected struct StaleSessionCollectorConfig with 1 element"},
        Case{"stale_session_collector_config = 1979-05-27\n",
             "invalid type: datetime, expected struct StaleSessionCollectorConfig"},
        Case{"stale_session_collector_config = { cleanup_interval_seconds = -1 }\n",
             "invalid value: integer `-1`, expected u64"}));

TEST(ServerParams, ReadsTablesInBothForms) {
    auto read = params::read_server_params(std::string(base) +
                                           "log = [\"debug\"]\n"
                                           "database_params = [\"sqlite\", \"sqlite::sentrel.db\"]\n"
                                           "sessions_store_params = [\"redis\", \"redis://r\", 1, 2, 3, 4, false, 7, \"extra\"]\n"
                                           "stale_session_collector_config = [0, \"ignored\"]\n"
                                           "[dev_seed]\nrealm_id = \"r\"\nadmin_username = \"a\"\nunknown = [1, {}]\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->log->level, "debug");
    EXPECT_EQ(read->database_params->backend, params::DatabaseBackend::SQLite);
    EXPECT_EQ(read->database_params->max_connections, 10u);
    EXPECT_EQ(read->database_params->idle_timeout_secs, 600u);
    EXPECT_TRUE(read->database_params->auto_init_schema);
    EXPECT_EQ(read->sessions_store_params->backend, params::DatabaseBackend::Redis);
    EXPECT_FALSE(read->sessions_store_params->auto_init_schema);
    EXPECT_EQ(read->sessions_store_params->operation_timeout_secs, 7u);
    EXPECT_EQ(read->database_params->operation_timeout_secs, 10u);
    EXPECT_EQ(read->stale_session_collector_config->cleanup_interval_seconds, 0u);
    EXPECT_FALSE(read->dev_seed->admin_password);

    auto empty_log = params::read_server_params(std::string(base) + "log = []\n");
    ASSERT_TRUE(empty_log) << empty_log.error();
    EXPECT_EQ(empty_log->log->level, "info");
    auto backend_table = params::read_server_params(std::string(base) +
                                                    "database_params = { backend = { mysql = {} }, connection_url = \"u\" }\n");
    ASSERT_TRUE(backend_table) << backend_table.error();
    EXPECT_EQ(backend_table->database_params->backend, params::DatabaseBackend::MySQL);
}

TEST(ServerParams, DumpMasksEverySecret) {
    auto read = params::read_server_params(
        std::string(base) +
        "roles = [\"admin\"]\n"
        "[database_params]\nbackend = \"postgresql\"\n"
        "connection_url = \"postgres://user:hunter2@db:5432/auth?sslpassword=s3cret&x=1\"\n"
        "[proxy_params]\nurl = \"http://u:pw@proxy.local:3128\"\ncustom_auth_header = \"Bearer tok\"\nexclusion_list = [\"a\"]\n"
        "[dev_seed]\nrealm_id = \"r\"\nadmin_username = \"a\"\nadmin_password = \"topsecret\"\n"
        "admin_password_env = \"SEED_PW\"\ntotp_secret = \"JBSWY3DP\"\n");
    ASSERT_TRUE(read) << read.error();
    const std::string dump = params::debug_form(*read);
    for (const char* secret : {"hunter2", "s3cret", "pw@", "Bearer tok", "topsecret", "JBSWY3DP"}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(dump.find("        connection_url: \"postgres://user:**********@db:5432/auth?sslpassword=**********&x=1\",\n"),
              std::string::npos);
    EXPECT_NE(dump.find("    dev_seed: Some(\n        DevSeedParams {\n            realm_id: \"r\",\n"
                        "            admin_username: \"a\",\n            admin_password: \"**********\",\n"
                        "            admin_password_env: Some(\n                \"SEED_PW\",\n            ),\n"
                        "            totp_username: None,\n            totp_password: \"**********\",\n"),
              std::string::npos)
        << dump;
    EXPECT_TRUE(dump.starts_with("ServerParams {\n    host_name: \"127.0.0.1\",\n    host_port: 9999,\n    tls_params: None,\n"));
    EXPECT_NE(dump.find("    roles: [\n        \"admin\",\n    ],\n    allowed_origins: [],\n"), std::string::npos);
    EXPECT_TRUE(dump.ends_with("    login_rate_limit_burst: 10,\n    min_password_length: 8,\n"
                               "    app_token_max_ttl_secs: 2764800,\n    key_set_allowed_networks: [],\n"
                               "    trusted_proxies: [],\n}"))
        << dump;
    EXPECT_NE(dump.find("    max_connections_per_peer: 256,\n    min_request_body_bytes: 1024,\n"
                        "    min_request_body_interval_secs: 10,\n    hsts_max_age_secs: 31536000,\n"),
              std::string::npos);
    EXPECT_EQ(params::debug_form(*read->proxy_params),
              "ProxyParams { url: Url { scheme: \"http\", cannot_be_a_base: false, username: \"u\", "
              "password: Some(\"**********\"), host: Some(Domain(\"proxy.local\")), port: Some(3128), path: \"/\", "
              "query: None, fragment: None }, basic_auth_username: None, basic_auth_password: \"**********\", "
              "custom_auth_header: \"**********\", exclusion_list: [\"a\"] }");
}

TEST(ServerParams, KeyTablesTakePreviousKeysAndKeepTheirArrayForm) {
    auto read = params::read_server_params(std::string(base) +
                                           "session_jwt_params = [\"s.pem\", \"s.pub\"]\n"
                                           "[certificate_jwt_params]\ncert_ec_private_key = \"c.pem\"\n"
                                           "cert_ec_public_key = \"c.pub\"\nprevious_public_keys = [\"old.pub\"]\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->session_jwt_params->previous_public_keys.empty());
    EXPECT_EQ(read->certificate_jwt_params->previous_public_keys, std::vector<std::string>{"old.pub"});
    const std::string dump = params::debug_form(*read);
    EXPECT_NE(dump.find("            jwt_ec_public_key: \"s.pub\",\n            previous_public_keys: [],\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("            previous_public_keys: [\n                \"old.pub\",\n            ],\n"),
              std::string::npos)
        << dump;
    EXPECT_EQ(message_of(std::string(base) + "session_jwt_params = { jwt_ec_private_key = \"k\", "
                                             "jwt_ec_public_key = \"p\", previous_public_keys = \"old.pub\" }\n"),
              "invalid type: string \"old.pub\", expected a sequence");
}

}  // namespace

namespace {

TEST(ServerParams, ListsTheKeysThatNameNoSettingInReadingOrder) {
    std::vector<sentrel_client::codec::IgnoredTomlKey> ignored;
    const auto read = params::read_server_params(std::string(base) +
                                                     "colour = \"blue\"\n"
                                                     "log = { level = \"debug\", levle = \"x\" }\n"
                                                     "[database_params]\nbackend = \"sqlite\"\nconnection_url = \"x\"\n"
                                                     "\"odd key\" = { nested = 1 }\n"
                                                     "[stale_session_collector_config]\ncleanup_interval_seconds = 5\n",
                                                 &ignored);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->log->level, "debug");
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& key : ignored) listed.emplace_back(key.table, key.key);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"", "colour"}, {"database_params", "odd key"}, {"log", "levle"}}));
}

}  // namespace
