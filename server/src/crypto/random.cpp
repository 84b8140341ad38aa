/*
 * Fills byte spans from OpenSSL's random generator and builds UUID text from them; when the
 * generator fails, the error is passed on and no identifier is made.
 */
#include "crypto/random.hpp"

#include <algorithm>
#include <array>
#include <climits>

#include <openssl/rand.h>

#include "crypto/encoding.hpp"
#include "crypto/failure.hpp"
#include "crypto/openssl_ptr.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::crypto {

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // RAND_bytes takes its count as an int, so a longer span is filled in several pieces; an
        // empty span succeeds without a call.
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            return failure("random source failed: " + take_openssl_error());
        }
        out = out.subspan(chunk);
    }
    return {};
}

std::expected<std::string, std::string> uuid_v4() {
    std::array<std::uint8_t, 16> bytes;
    RETURN_IF_ERROR(fill_random(bytes));
    // The low four bits stay random: 0xAB becomes 0x4B.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
    bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
    const std::span<const std::uint8_t> all(bytes);
    std::string text;
    text.reserve(36);
    std::size_t offset = 0;
    // The groups add up to 16 bytes, so 32 hex digits and 4 dashes fill the 36 reserved
    // characters.
    for (std::size_t group : {4, 2, 2, 2, 6}) {
        if (offset != 0) text += '-';
        append_hex(text, all.subspan(offset, group));
        offset += group;
    }
    return text;
}

}  // namespace sentrel::crypto
