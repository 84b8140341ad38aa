#include "crypto/hash.hpp"

#include <cstdlib>

#include <openssl/crypto.h>

#include "crypto/message_digest.hpp"

namespace sentrel::crypto {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest digest;
    // Fails only on allocation failure inside OpenSSL; a wrong digest must never be returned.
    if (EVP_Digest(data.data(), data.size(), digest.data(), nullptr, sha256_md(), nullptr) != 1) std::abort();
    return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_encode(sha256(data)); }

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sentrel::crypto
