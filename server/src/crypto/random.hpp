#pragma once
// The cryptographically secure random source and UUID version 4 identifiers.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace sentrel::crypto {

// Fills `out` from the operating system's CSPRNG (through OpenSSL's DRBG).
std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);

// A random UUID version 4 in lowercase 8-4-4-4-12 text form.
std::expected<std::string, std::string> uuid_v4();

}  // namespace sentrel::crypto
