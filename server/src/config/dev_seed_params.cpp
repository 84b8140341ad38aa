/*
 * Picks the seeded administrator's password from the environment or the configuration, with an
 * initialisation error when neither gives one.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "config/server_params.hpp"
#include "sentrel_client/codec/utf8.hpp"

namespace sentrel::config {

using sentrel_client::error::AuthError;

std::expected<std::string, AuthError> DevSeedParams::resolve_admin_password() const {
    // Naming a variable rules out `admin_password`: when it is unset or not UTF-8 the call fails
    // instead of falling back.
    if (admin_password_env) {
        const char* value = std::getenv(admin_password_env->c_str());
        if (!value || !sentrel_client::codec::is_valid_utf8(value)) {
            return std::unexpected(AuthError::Init(
                fmt::format("dev_seed: environment variable '{}' (admin_password_env) is not set", *admin_password_env)));
        }
        return std::string(value);
    }
    if (admin_password) return *admin_password;
    return std::unexpected(AuthError::Init("dev_seed: neither `admin_password` nor `admin_password_env` is set"));
}

}  // namespace sentrel::config
