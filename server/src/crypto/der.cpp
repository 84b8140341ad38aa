/*
 * Steps through DER elements in a buffer that the caller keeps alive: a successful read checks the
 * tag, returns a view of the content and moves past the element, while a failed read leaves the
 * position unchanged.
 */
#include "crypto/der.hpp"

#include <fmt/format.h>

#include "crypto/failure.hpp"

namespace sentrel::crypto {

std::expected<std::span<const std::uint8_t>, std::string> DerReader::read(std::uint8_t tag) {
    if (rest_.size() < 2) return failure("DER element truncated");
    if (rest_[0] != tag) return failure(fmt::format("expected DER tag 0x{:02x}, found 0x{:02x}", tag, rest_[0]));
    std::size_t length = rest_[1];
    std::size_t header = 2;
    // With the high bit set, the low seven bits count the big-endian length bytes that follow:
    // 0x82 0x01 0x0A gives count 2, length 266 and header 4.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4) return failure("unsupported DER length encoding");
        if (rest_.size() < 2 + count) return failure("DER element truncated");
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
        header += count;
    }
    // Compared by subtraction because `header + length` could wrap where size_t has 32 bits.
    if (rest_.size() - header < length) return failure("DER element truncated");
    auto content = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return content;
}

}  // namespace sentrel::crypto
