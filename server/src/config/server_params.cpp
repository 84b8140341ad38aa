/*
 * Reads ServerParams from TOML text and renders parameters as debug text, both driven by the field
 * lists of records.hpp.
 */
#include "config/server_params.hpp"

#include "config/records.hpp"
#include "sentrel_client/codec/toml_reader.hpp"

namespace sentrel::config {

std::string default_log_level() { return "info"; }

std::expected<ServerParams, std::string> read_server_params(std::string_view toml_text,
                                                           std::vector<sentrel_client::codec::IgnoredTomlKey>* ignored) {
    return sentrel_client::codec::read_toml<ServerParams>(toml_text, ignored);
}

std::string debug_form(const ServerParams& params) {
    return sentrel_client::codec::debug_value(params).pretty();
}

// Uses the same masking as the full dump, but compact() keeps it on one log line.
std::string debug_form(const ProxyParams& params) {
    return sentrel_client::codec::debug_value(params).compact();
}

}  // namespace sentrel::config
