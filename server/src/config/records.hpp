/*
 * Describes each configuration struct to the codec as a tuple that pairs a key with a member, and
 * each enum as its texts. A field may carry a default for a missing key and a rule for how it is
 * shown, which is how secrets stay out of the debug form. The order of a tuple is part of the
 * format, since the array form goes by position. Defaults here repeat the member initialisers of
 * the structs, so both places must change together.
 */
#pragma once
// The configuration records' field lists: reading, debug form and array form come from these.

#include <array>
#include <string_view>
#include <tuple>

#include "config/connection_secrets.hpp"
#include "config/server_params.hpp"
#include "config/url_codec.hpp"
#include "sentrel_client/codec/value.hpp"

namespace sentrel_client::codec {

template <>
struct Record<sentrel::config::TlsParams> {
    using R = sentrel::config::TlsParams;
    static constexpr std::string_view name = "TlsParams";
    // These values are paths of PEM files and not key material, so the debug form shows them
    // unmasked, the private key's path included.
    static constexpr auto fields = std::tuple{
        field("server_private_key", &R::server_private_key),
        field("server_certificate", &R::server_certificate),
        field("server_ca_chain", &R::server_ca_chain),
        field("client_ca_cert_chain", &R::client_ca_cert_chain),
        field("tls_cipher_suites", &R::tls_cipher_suites),
    };
};

template <>
struct Enumeration<sentrel::config::DatabaseBackend> {
    // Both arrays follow the declaration order of DatabaseBackend: PostgreSQL is 0 and pairs with
    // "postgresql", Redis is 3 and pairs with "redis". A new enumerator needs an entry at the same
    // position in each array, and the array sizes raised.
    static constexpr std::array<std::string_view, 4> texts{"postgresql", "sqlite", "mysql", "redis"};
    static constexpr std::array<std::string_view, 4> debug_names{"PostgreSQL", "SQLite", "MySQL", "Redis"};
};

template <>
struct Record<sentrel::config::DatabaseParams> {
    using R = sentrel::config::DatabaseParams;
    static constexpr std::string_view name = "DatabaseParams";
    // The connection URL is not masked whole but passed through mask_connection_secrets, so host
    // and database stay readable: "host=db password=pw" shows as "host=db password=**********".
    // The backend and the URL carry no default in this list; the six fields after them do, with
    // the same numbers as the initialisers in DatabaseParams.
    static constexpr auto fields = std::tuple{
        field("backend", &R::backend),
        field("connection_url", &R::connection_url).shown_through(&sentrel::config::mask_connection_secrets),
        field("max_connections", &R::max_connections).defaulted([] { return std::uint32_t{10}; }),
        field("min_connections", &R::min_connections).defaulted([] { return std::uint32_t{0}; }),
        field("connect_timeout_secs", &R::connect_timeout_secs).defaulted([] { return std::uint64_t{30}; }),
        field("idle_timeout_secs", &R::idle_timeout_secs).defaulted([] { return std::uint64_t{600}; }),
        field("auto_init_schema", &R::auto_init_schema).defaulted([] { return true; }),
        field("operation_timeout_secs", &R::operation_timeout_secs).defaulted([] { return std::uint64_t{10}; }),
    };
};

template <>
struct Record<sentrel::config::SessionJwtParams> {
    using R = sentrel::config::SessionJwtParams;
    static constexpr std::string_view name = "SessionJwtParams";
    // The key fields hold file paths, which get_jwt_encoding_key and get_jwt_decoding_key open
    // later; reading the configuration does not touch the files. Leaving out previous_public_keys
    // gives an empty list, so a setup that never changed its keys need not mention it.
    static constexpr auto fields = std::tuple{
        field("jwt_ec_private_key", &R::jwt_ec_private_key),
        field("jwt_ec_public_key", &R::jwt_ec_public_key),
        field("previous_public_keys", &R::previous_public_keys).defaulted_to_empty(),
    };
};

template <>
struct Record<sentrel::config::CertificateJwtParams> {
    using R = sentrel::config::CertificateJwtParams;
    static constexpr std::string_view name = "CertificateJwtParams";
    // The same shape as the session key pair, but in a table of its own, so that the two kinds of
    // token can use different keys.
    static constexpr auto fields = std::tuple{
        field("cert_ec_private_key", &R::cert_ec_private_key),
        field("cert_ec_public_key", &R::cert_ec_public_key),
        field("previous_public_keys", &R::previous_public_keys).defaulted_to_empty(),
    };
};

template <>
struct Record<sentrel::config::ProxyParams> {
    using R = sentrel::config::ProxyParams;
    static constexpr std::string_view name = "ProxyParams";
    // The password and the custom header are masked because this record is also printed by itself,
    // as the one-line form of the key-set download log. The user name stays visible.
    static constexpr auto fields = std::tuple{
        field("url", &R::url),
        field("basic_auth_username", &R::basic_auth_username),
        field("basic_auth_password", &R::basic_auth_password).shown_as(Shown::Masked),
        field("custom_auth_header", &R::custom_auth_header).shown_as(Shown::Masked),
        field("exclusion_list", &R::exclusion_list),
    };
};

template <>
struct Record<sentrel::config::StaleSessionCollectorConfig> {
    using R = sentrel::config::StaleSessionCollectorConfig;
    static constexpr std::string_view name = "StaleSessionCollectorConfig";
    static constexpr bool datetime_as_table = false;
    static constexpr auto fields = std::tuple{
        field("cleanup_interval_seconds", &R::cleanup_interval_seconds),
    };
};

template <>
struct Record<sentrel::config::DevSeedParams> {
    using R = sentrel::config::DevSeedParams;
    static constexpr std::string_view name = "DevSeedParams";
    // admin_password_env is shown as it is, because it holds the name of a variable and not the
    // password. The two passwords and the TOTP secret are masked; a new secret field needs the
    // same mark, since a plain field is printed.
    static constexpr auto fields = std::tuple{
        field("realm_id", &R::realm_id),
        field("admin_username", &R::admin_username),
        field("admin_password", &R::admin_password).shown_as(Shown::Masked),
        field("admin_password_env", &R::admin_password_env),
        field("totp_username", &R::totp_username),
        field("totp_password", &R::totp_password).shown_as(Shown::Masked),
        field("totp_secret", &R::totp_secret).shown_as(Shown::Masked),
    };
};

template <>
struct Enumeration<sentrel::config::LogFormat> {
    // Positions follow LogFormat: Text is 0 and Json is 1, in both arrays.
    static constexpr std::array<std::string_view, 2> texts{"text", "json"};
    static constexpr std::array<std::string_view, 2> debug_names{"Text", "Json"};
};

template <>
struct Record<sentrel::config::LogConfig> {
    using R = sentrel::config::LogConfig;
    static constexpr std::string_view name = "LogConfig";
    // The level's default calls default_log_level, as the member initialiser in LogConfig does, so
    // that value has a single source. The other defaults are written out in both places.
    static constexpr auto fields = std::tuple{
        field("level", &R::level).defaulted(&sentrel::config::default_log_level),
        // Defaulted, so that the array form may stop after any element.
        field("file", &R::file).defaulted_to_empty(),
        field("syslog", &R::syslog).defaulted([] { return false; }),
        field("syslog_socket", &R::syslog_socket).defaulted([] { return std::string("/dev/log"); }),
        field("otlp_endpoint", &R::otlp_endpoint).defaulted_to_empty(),
        field("format", &R::format).defaulted([] { return sentrel::config::LogFormat::Text; }),
    };
};

template <>
struct Record<sentrel::config::MetricsParams> {
    using R = sentrel::config::MetricsParams;
    static constexpr std::string_view name = "MetricsParams";
    static constexpr auto fields = std::tuple{
        field("listen", &R::listen),
    };
};

template <>
struct Record<sentrel::config::ServerParams> {
    using R = sentrel::config::ServerParams;
    static constexpr std::string_view name = "ServerParams";
    // The nested tables are printed through their own records, so the masking set there also holds
    // in a dump of the whole configuration. The large defaults are whole days in seconds:
    // hsts_max_age_secs is 365 * 86400 = 31536000 and app_token_max_ttl_secs is 32 * 86400 =
    // 2764800. New fields belong at the end, with a default, so that existing array forms keep
    // their positions.
    static constexpr auto fields = std::tuple{
        field("host_name", &R::host_name),
        field("host_port", &R::host_port),
        field("tls_params", &R::tls_params),
        field("default_username", &R::default_username),
        field("session_jwt_params", &R::session_jwt_params),
        field("certificate_jwt_params", &R::certificate_jwt_params),
        field("database_params", &R::database_params),
        field("sessions_store_params", &R::sessions_store_params),
        field("proxy_params", &R::proxy_params),
        field("stale_session_collector_config", &R::stale_session_collector_config),
        field("dev_seed", &R::dev_seed),
        field("log", &R::log),
        field("metrics", &R::metrics),
        field("admin_ui_path", &R::admin_ui_path),
        field("max_connections_per_peer", &R::max_connections_per_peer).defaulted([] { return std::uint32_t{256}; }),
        field("min_request_body_bytes", &R::min_request_body_bytes).defaulted([] { return std::uint32_t{1024}; }),
        field("min_request_body_interval_secs", &R::min_request_body_interval_secs).defaulted([] { return std::uint32_t{10}; }),
        field("hsts_max_age_secs", &R::hsts_max_age_secs).defaulted([] { return std::uint32_t{31536000}; }),
        field("roles", &R::roles).defaulted([] { return std::vector<std::string>{}; }),
        field("allowed_origins", &R::allowed_origins).defaulted([] { return std::vector<std::string>{}; }),
        field("login_rate_limit_per_second", &R::login_rate_limit_per_second).defaulted([] { return std::uint32_t{5}; }),
        field("login_rate_limit_burst", &R::login_rate_limit_burst).defaulted([] { return std::uint32_t{10}; }),
        field("min_password_length", &R::min_password_length).defaulted([] { return std::uint32_t{8}; }),
        field("app_token_max_ttl_secs", &R::app_token_max_ttl_secs).defaulted([] { return std::uint64_t{2764800}; }),
        field("key_set_allowed_networks", &R::key_set_allowed_networks).defaulted([] {
            // An empty list adds no network, so key-set downloads stay limited to public addresses
            // until one is configured.
            return std::vector<std::string>{};
        }),
        field("trusted_proxies", &R::trusted_proxies).defaulted([] { return std::vector<std::string>{}; }),
    };
};

}  // namespace sentrel_client::codec
