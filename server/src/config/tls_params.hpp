#pragma once

#include <optional>
#include <string>

namespace sentrel::config {

// The inbound listener's TLS files; the paths are opened when the acceptor is built.
struct TlsParams {
    std::string server_private_key;
    std::string server_certificate;
    std::string server_ca_chain;
    std::optional<std::string> client_ca_cert_chain;
    std::optional<std::string> tls_cipher_suites;
};

}  // namespace sentrel::config
