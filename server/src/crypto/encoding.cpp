/*
 * Converts between bytes and their Base64, hex and Base32 texts. The Base64 decoder and both
 * Base32 functions collect bits in an accumulator and emit a unit as soon as enough are present;
 * the decoders look characters up in tables built at compile time from the same alphabets the
 * encoders index. The append functions keep what the output string already holds, and the Base64
 * decoder writes to a caller's buffer without checking its size.
 */
#include "crypto/encoding.hpp"

#include <array>

#include "crypto/failure.hpp"

namespace sentrel::crypto {
namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Cannot collide with a decoded value, since the largest alphabet has 64 entries and so values up
// to 63.
constexpr std::uint8_t invalid = 0xFF;

// Inverts an alphabet into a table with an entry for every byte value, so a lookup by unsigned
// char needs no range check, even for bytes of 0x80 and above.
constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr auto standard_values = reverse_table(standard_alphabet);
constexpr auto url_values = reverse_table(url_alphabet);
constexpr auto base32_values = reverse_table(base32_alphabet);

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes, Base64Variant variant) {
    const bool padded = variant == Base64Variant::Standard;
    const std::string_view alphabet = padded ? standard_alphabet : url_alphabet;
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // The one or two leftover bytes are placed at the top of a 24-bit group whose missing bits are
    // zero. One byte gives two characters and two "=", two bytes give three characters and one
    // "=": "M" becomes "TQ==".
    std::uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (padded) out.append(3 - rest, '=');
}

std::expected<std::size_t, std::string> decode_base64_into(std::string_view text, Base64Variant variant,
                                                           std::uint8_t* out) {
    const bool padded = variant == Base64Variant::Standard;
    const auto& values = padded ? standard_values : url_values;
    if (padded) {
        if (text.size() % 4 != 0) return failure("invalid Base64 length " + std::to_string(text.size()));
        // At most two "=" are stripped. A third one stays in the text and fails below, because "="
        // is not in the alphabet.
        std::size_t padding = 0;
        while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
        text.remove_suffix(padding);
    } else if (text.size() % 4 == 1) {
        // One character beyond a multiple of four carries 6 bits, too few for a byte.
        return failure("invalid Base64 length " + std::to_string(text.size()));
    }

    std::size_t written = 0;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t value = values[static_cast<unsigned char>(text[i])];
        if (value == invalid) return failure("invalid Base64 character at offset " + std::to_string(i));
        // Old bits may shift out at the top without harm: at most 12 bits are pending here, and
        // the cast and the trailing mask ignore the rest. "TQ==" collects 19 and 16, emits 77
        // ("M") and leaves four zero bits; "TR==" leaves a one and is refused. Bytes written
        // before a failure stay in `out`.
        accumulator = (accumulator << 6) | value;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<std::uint8_t>(accumulator >> bits);
        }
    }
    // A lone trailing character carries fewer than 8 bits; leftover bits must be zero.
    if (bits >= 6 || (accumulator & ((1u << bits) - 1)) != 0) {
        return failure("invalid Base64 trailing bits");
    }
    return written;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * 2);
    char* p = out.data() + start;
    for (std::uint8_t b : bytes) {
        *p++ = digits[b >> 4];
        *p++ = digits[b & 15];
    }
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // The bit count divided by 5, rounded up: one byte needs two characters.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        accumulator = (accumulator << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += base32_alphabet[(accumulator >> bits) & 31];
        }
    }
    // The remaining one to four bits are moved to the top of a last group and filled with zeros:
    // 0xFF gives 31 ("7"), then 111 becomes 11100, which is 28 ("4").
    if (bits > 0) out += base32_alphabet[(accumulator << (5 - bits)) & 31];
    return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        const std::uint8_t value = base32_values[static_cast<unsigned char>(c)];
        if (value == invalid) return std::nullopt;
        accumulator = (accumulator << 5) | value;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
        }
    }
    return out;
}

}  // namespace sentrel::crypto
