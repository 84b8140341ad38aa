#include "crypto/encoding.hpp"

#include <gtest/gtest.h>

namespace sentrel::crypto {
namespace {

struct Vector {
    std::string_view plain;
    std::string_view base64;
    std::string_view base64url;
    std::string_view base32;
    std::string_view hex;
};

// RFC 4648 section 10 (Base32 written without its padding).
constexpr Vector rfc4648[] = {
    {"", "", "", "", ""},
    {"f", "Zg==", "Zg", "MY", "66"},
    {"fo", "Zm8=", "Zm8", "MZXQ", "666f"},
    {"foo", "Zm9v", "Zm9v", "MZXW6", "666f6f"},
    {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ", "666f6f62"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
};

TEST(Encoding, Rfc4648VectorsRoundTrip) {
    for (const auto& v : rfc4648) {
        SCOPED_TRACE(v.plain);
        const auto bytes = as_bytes(v.plain);
        const Bytes expected(bytes.begin(), bytes.end());
        EXPECT_EQ(base64_encode(bytes), v.base64);
        EXPECT_EQ(base64url_encode(bytes), v.base64url);
        EXPECT_EQ(base32_encode(bytes), v.base32);
        EXPECT_EQ(hex_encode(bytes), v.hex);
        EXPECT_EQ(base64_decode(v.base64), expected);
        EXPECT_EQ(base64url_decode(v.base64url), expected);
        EXPECT_EQ(base32_decode(v.base32), expected);
    }
}

TEST(Encoding, UrlAlphabetAndLowercaseHex) {
    const Bytes bytes{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_EQ(base64url_decode("-_-_"), bytes);
    EXPECT_EQ(hex_encode(bytes), "fbffbf");
}

TEST(Encoding, StrictBase64Refusals) {
    struct Case {
        std::string_view text;
        Base64Variant variant;
    };
    const Case refused[] = {
        {"Zg", Base64Variant::Standard},        // padding missing
        {"Zg=", Base64Variant::Standard},       // length not a multiple of 4
        {"Z===", Base64Variant::Standard},      // three padding characters
        {"Zg=A", Base64Variant::Standard},      // padding inside
        {"Zh==", Base64Variant::Standard},      // non-zero trailing bits
        {"Zm9v\n", Base64Variant::Standard},    // whitespace
        {"-_-_", Base64Variant::Standard},      // URL alphabet
        {"Zg==", Base64Variant::UrlNoPad},      // padding
        {"+/+/", Base64Variant::UrlNoPad},      // standard alphabet
        {"Zm9vY", Base64Variant::UrlNoPad},     // a lone trailing character
        {"Zh", Base64Variant::UrlNoPad},        // non-zero trailing bits
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(decode_base64(c.text, c.variant).has_value()) << c.text;
    }
}

TEST(Encoding, StrictBase32Alphabet) {
    for (std::string_view text : {"mzxw6", "MZXW6===", "MZXW1", "MZ XW", "MZXW0"}) {
        EXPECT_FALSE(base32_decode(text).has_value()) << text;
    }
    // Bits that do not fill a byte are dropped: 25 characters give 15 bytes.
    EXPECT_EQ(base32_decode(std::string(25, 'A'))->size(), 15u);
}

}  // namespace
}  // namespace sentrel::crypto
