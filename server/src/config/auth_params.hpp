#pragma once

#include <string>
#include <vector>

namespace sentrel::config {

// PEM files of the ES256 session token key pair.
struct SessionJwtParams {
    std::string jwt_ec_private_key;
    std::string jwt_ec_public_key;
    // Public keys that signed earlier tokens: published after the current one and still verifying.
    std::vector<std::string> previous_public_keys;
};

// PEM files of the ES256 certificate token key pair.
struct CertificateJwtParams {
    std::string cert_ec_private_key;
    std::string cert_ec_public_key;
    // Public keys that signed earlier tokens: published after the current one.
    std::vector<std::string> previous_public_keys;
};

}  // namespace sentrel::config
