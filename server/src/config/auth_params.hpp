#pragma once

#include <string>

namespace sentrel::config {

// PEM files of the ES256 session token key pair.
struct SessionJwtParams {
    std::string jwt_ec_private_key;
    std::string jwt_ec_public_key;
};

// PEM files of the ES256 certificate token key pair.
struct CertificateJwtParams {
    std::string cert_ec_private_key;
    std::string cert_ec_public_key;
};

}  // namespace sentrel::config
