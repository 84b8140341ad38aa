/*
 * Joins the compiled-in source directory with key file names, and writes two such paths into a
 * TOML table for a server's configuration.
 */
#include "support/fixture_keys.hpp"

namespace sentrel::testing {

std::string fixture_key_path(const std::string& name) {
    return std::string(SENTREL_SOURCE_DIR) + "/tests/fixtures/keys/" + name;
}

std::string session_keys_table() {
    return "[session_jwt_params]\njwt_ec_private_key = \"" + fixture_key_path("es256_private.pem") +
           "\"\njwt_ec_public_key = \"" + fixture_key_path("es256_public.pem") + "\"\n\n";
}

}  // namespace sentrel::testing
