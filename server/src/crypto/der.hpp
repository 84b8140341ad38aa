#pragma once
// A minimal reader of DER tag-length-value elements, for the few structures read by hand
// (ECDSA signatures, SubjectPublicKeyInfo).

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace sentrel::crypto {

namespace der_tag {
constexpr std::uint8_t integer = 0x02;
constexpr std::uint8_t bit_string = 0x03;
constexpr std::uint8_t sequence = 0x30;
}  // namespace der_tag

class DerReader {
public:
    explicit DerReader(std::span<const std::uint8_t> input) : rest_(input) {}

    // The content of the next element, which must carry `tag`.
    std::expected<std::span<const std::uint8_t>, std::string> read(std::uint8_t tag);

    bool empty() const { return rest_.empty(); }

private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace sentrel::crypto
