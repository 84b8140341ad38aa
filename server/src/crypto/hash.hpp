#pragma once
// SHA-256 digests and constant-time comparison.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/encoding.hpp"

namespace sentrel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
inline Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

// The digest as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> data);
inline std::string sha256_hex(std::string_view data) { return sha256_hex(as_bytes(data)); }

// Equal length and equal bytes; the time taken depends only on the lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

}  // namespace sentrel::crypto
