#pragma once
// The configuration file's root table, read once at start-up and shared read-only afterwards.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/auth_params.hpp"
#include "config/database_params.hpp"
#include "config/proxy_params.hpp"
#include "config/stale_session_collector_config.hpp"
#include "config/tls_params.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel_client::codec {
struct IgnoredTomlKey;
}

namespace sentrel::config {

std::string default_log_level();

enum class LogFormat : std::uint8_t { Text, Json };

struct LogConfig {
    std::string level = default_log_level();
    // A directory and a file prefix ("/var/log/sentrel/sentrel"): lines also go to the daily file
    // "<prefix>.<YYYY-MM-DD>" in that directory.
    std::optional<std::string> file;
    bool syslog = false;
    // The datagram socket that syslog lines go to.
    std::string syslog_socket = "/dev/log";
    // An OTLP/gRPC collector ("http://host:4317") that receives the spans and metrics.
    std::optional<std::string> otlp_endpoint;
    LogFormat format = LogFormat::Text;
};

// The listener of the Prometheus scrape, on an address of its own ("127.0.0.1:9464").
struct MetricsParams {
    std::string listen;
};

// What the development seed creates at start.
struct DevSeedParams {
    std::string realm_id;
    std::string admin_username;
    std::optional<std::string> admin_password;
    std::optional<std::string> admin_password_env;
    std::optional<std::string> totp_username;
    std::optional<std::string> totp_password;
    std::optional<std::string> totp_secret;

    // The seeded administrator's password: the variable named by `admin_password_env` when that
    // is set, else `admin_password`.
    std::expected<std::string, sentrel_client::error::AuthError> resolve_admin_password() const;
};

struct ServerParams {
    std::string host_name;
    std::uint16_t host_port = 0;
    std::optional<TlsParams> tls_params;
    std::optional<std::string> default_username;
    std::optional<SessionJwtParams> session_jwt_params;
    std::optional<CertificateJwtParams> certificate_jwt_params;
    std::optional<DatabaseParams> database_params;
    std::optional<DatabaseParams> sessions_store_params;
    std::optional<ProxyParams> proxy_params;
    std::optional<StaleSessionCollectorConfig> stale_session_collector_config;
    std::optional<DevSeedParams> dev_seed;
    std::optional<LogConfig> log;
    std::optional<MetricsParams> metrics;
    std::optional<std::filesystem::path> admin_ui_path;
    // Connections one peer address may hold open at once; 0: no bound.
    std::uint32_t max_connections_per_peer = 256;
    // Every interval of a request body, from the end of its head, brings this many bytes or the
    // rest of the body; 0 bytes: no minimum.
    std::uint32_t min_request_body_bytes = 1024;
    std::uint32_t min_request_body_interval_secs = 10;
    // With tls_params, the max-age of the Strict-Transport-Security every answer carries; 0: none.
    std::uint32_t hsts_max_age_secs = 31536000;
    std::vector<std::string> roles;
    std::vector<std::string> allowed_origins;
    std::uint32_t login_rate_limit_per_second = 5;
    std::uint32_t login_rate_limit_burst = 10;
    // Unicode code points; 0 turns the floor off.
    std::uint32_t min_password_length = 8;
    // The longest life of an app token, from its login, that renewals cannot pass; 0: none.
    std::uint64_t app_token_max_ttl_secs = 2764800;
    // CIDR texts of the networks that key-set downloads may reach beyond public addresses.
    std::vector<std::string> key_set_allowed_networks;
    // CIDR texts of the proxies whose X-Forwarded-For and X-Forwarded-Proto are believed.
    std::vector<std::string> trusted_proxies;
};

// Reads the configuration file's text; the error is the TOML reader's report. Keys that name no
// setting are skipped and, when `ignored` is given, listed there.
std::expected<ServerParams, std::string> read_server_params(
    std::string_view toml_text, std::vector<sentrel_client::codec::IgnoredTomlKey>* ignored = nullptr);

// The multi-line debug form of the configuration dump; secrets never show.
std::string debug_form(const ServerParams& params);
// The one-line debug form, as the key-set download logs it.
std::string debug_form(const ProxyParams& params);

}  // namespace sentrel::config
