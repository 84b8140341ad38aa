#pragma once
// Text encodings of binary data: Base64 (standard with padding, URL-safe without), lowercase hex
// and Base32 (RFC 4648 alphabet, no padding). Decoders are strict: any character outside the
// alphabet, misplaced padding or non-zero trailing bits fail.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::crypto {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class Base64Variant : std::uint8_t {
    Standard,  // "+/" with "=" padding
    UrlNoPad,  // "-_" without padding
};

void append_base64(std::string& out, std::span<const std::uint8_t> bytes, Base64Variant variant);

// Decodes into `out`, which must hold at least base64_max_decoded_size(text.size()) bytes;
// returns the number of bytes written.
std::expected<std::size_t, std::string> decode_base64_into(std::string_view text, Base64Variant variant,
                                                           std::uint8_t* out);

constexpr std::size_t base64_max_decoded_size(std::size_t text_size) { return (text_size / 4 + 1) * 3; }

template <typename Container = Bytes>
std::expected<Container, std::string> decode_base64(std::string_view text, Base64Variant variant) {
    Container out(base64_max_decoded_size(text.size()), {});
    ASSIGN_OR_RETURN(auto written, decode_base64_into(text, variant, reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(written);
    return out;
}

inline std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_base64(out, bytes, Base64Variant::Standard);
    return out;
}
inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_base64(out, bytes, Base64Variant::UrlNoPad);
    return out;
}
inline std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    return decode_base64(text, Base64Variant::Standard);
}
inline std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
    return decode_base64(text, Base64Variant::UrlNoPad);
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_hex(out, bytes);
    return out;
}

std::string base32_encode(std::span<const std::uint8_t> bytes);
// Accepts only "A"-"Z" and "2"-"7" (no padding, no lower case); bits that do not fill a whole
// byte at the end are dropped. Returns nothing for any other character.
std::optional<Bytes> base32_decode(std::string_view text);

}  // namespace sentrel::crypto
