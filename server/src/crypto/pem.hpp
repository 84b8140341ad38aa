#pragma once
// Reading the first PEM block of a text.

#include <expected>
#include <string>
#include <string_view>

#include "crypto/secret_buffer.hpp"

namespace sentrel::crypto {

struct PemBlock {
    std::string label;  // e.g. "PRIVATE KEY", "CERTIFICATE"
    SecretBuffer der;   // wiped on release: the block may hold a private key
};

// The first "-----BEGIN <label>-----" ... "-----END <label>-----" block; text around it is ignored.
std::expected<PemBlock, std::string> first_pem_block(std::string_view text);

}  // namespace sentrel::crypto
