/*
 * Translates the configuration's log settings into the logger's TracingConfig. tracing_config only
 * builds and returns a value, taking the terminal and colour facts as arguments instead of
 * querying the process. The rolling file and the OTLP export are filled in only when the
 * configuration names them, and the targets from log_targets go along in the same value.
 */
#include "server/logging_setup.hpp"

#include <filesystem>

namespace sentrel::server {

// The list is built once, at the first call, and lives until the process ends, so callers may keep
// the reference.
const std::vector<std::string>& log_targets() {
    static const std::vector<std::string> targets{
        "sentrel::http::exchange",
        "sentrel::http::server",
        "sentrel::main",
        "sentrel::middleware::account_throttle",
        "sentrel::middleware::admin_auth",
        "sentrel::middleware::app_token_extract",
        "sentrel::middleware::cookie_auth",
        "sentrel::middleware::ensure_auth",
        "sentrel::middleware::extract_realm",
        "sentrel::middleware::inject_admin_realm",
        "sentrel::middleware::jwt::client_claim",
        "sentrel::middleware::jwt::jwks",
        "sentrel::middleware::jwt::jwt_middleware",
        "sentrel::middleware::username_password",
        "sentrel::server::dev_seed",
        "sentrel::server::endpoints::admin_endpoints",
        "sentrel::server::endpoints::approle",
        "sentrel::server::endpoints::auth_token",
        "sentrel::server::endpoints::client_endpoints",
        "sentrel::server::endpoints::kubernetes",
        "sentrel::server::endpoints::logout",
        "sentrel::server::endpoints::realms_endpoints",
        "sentrel::server::endpoints::super_admins_endpoints",
        "sentrel::server::endpoints::totp_endpoints",
        "sentrel::server::metrics_listener",
        "sentrel::server::sentrel",
        "sentrel::session::stale_session_collector",
        "sentrel::sql::pool_core",
        "sentrel::tls::openssl_config",
        "vantor_logger::tracing_init",
    };
    return targets;
}

vantor_logger::TracingConfig tracing_config(const config::LogConfig& log, bool stdout_is_terminal, bool no_color) {
    vantor_logger::TracingConfig config;
    config.service_name = "sentrel";
    config.log_filter = log.level;
    // no_color wins over the terminal: colours need a terminal and no_color false.
    config.ansi_colors = stdout_is_terminal && !no_color;
    // Any format other than Json gives text lines.
    config.line_format = log.format == config::LogFormat::Json ? vantor_logger::LineFormat::Json
                                                                   : vantor_logger::LineFormat::Text;
    if (log.file) {
        // "dir/prefix": the daily files are dir/prefix.YYYY-MM-DD; a bare prefix lies in the
        // working directory.
        const std::filesystem::path file(*log.file);
        // "/var/log/auth" splits into the directory "/var/log" and the prefix "auth"; a bare
        // "auth" has no parent path and gets "." instead of an empty directory.
        config.rolling_log = vantor_logger::RollingLogConfig{
            .directory = file.has_parent_path() ? file.parent_path() : std::filesystem::path("."),
            .file_name_prefix = file.filename().string()};
    }
    config.with_syslog = log.syslog;
    config.syslog_socket = log.syslog_socket;
    // Metering is switched on inside this section, so without an endpoint neither it nor the
    // export is configured.
    if (log.otlp_endpoint) {
        config.otlp = vantor_logger::OtlpConfig{
            .endpoint = *log.otlp_endpoint, .service_version = SENTREL_VERSION, .enable_metering = true};
    }
    config.known_targets = log_targets();
    return config;
}

}  // namespace sentrel::server
