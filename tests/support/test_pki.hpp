#pragma once
// Throw-away certificates made with the openssl tool: a CA, a server certificate for
// localhost and 127.0.0.1, a client certificate from that CA and one from an unrelated CA.

#include <filesystem>
#include <string>

#include "support/test_dirs.hpp"

namespace sentrel::testing {

struct TestPki {
    explicit TestPki(const TempDir& dir);

    std::filesystem::path ca_cert, server_key, server_cert, client_key, client_cert, rogue_ca_cert, rogue_key,
        rogue_cert;
};

// A [tls_params] table serving with the PKI's server certificate, then the `extra` lines.
std::string tls_params_table(const TestPki& pki, const std::string& extra = "");

}  // namespace sentrel::testing
