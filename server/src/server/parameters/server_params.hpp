#pragma once
// The configuration file's root table, read once at start-up and shared read-only afterwards.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/parameters/auth_params.hpp"
#include "server/parameters/database_params.hpp"
#include "server/parameters/proxy_params.hpp"
#include "server/parameters/stale_session_collector_config.hpp"
#include "server/parameters/tls_params.hpp"

namespace sentrel::server::parameters {

std::string default_log_level();

struct LogConfig {
    std::string level = default_log_level();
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
    std::optional<std::filesystem::path> admin_ui_path;
    std::vector<std::string> roles;
    std::vector<std::string> allowed_origins;
    std::uint32_t login_rate_limit_per_second = 5;
    std::uint32_t login_rate_limit_burst = 10;
};

// Reads the configuration file's text; the error is the TOML reader's report.
std::expected<ServerParams, std::string> read_server_params(std::string_view toml_text);

// The multi-line debug form of the configuration dump; secrets never show.
std::string debug_form(const ServerParams& params);
// The one-line debug form, as the key-set download logs it.
std::string debug_form(const ProxyParams& params);

}  // namespace sentrel::server::parameters
