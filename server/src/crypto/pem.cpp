/*
 * Finds the first PEM block by its markers, drops the whitespace from its body and decodes the
 * rest as Base64 into DER bytes. The filtered Base64 text is as secret as the decoded key, so it
 * too sits in a buffer that is wiped on release.
 */
#include "crypto/pem.hpp"

#include "crypto/encoding.hpp"
#include "crypto/failure.hpp"

namespace sentrel::crypto {

std::expected<PemBlock, std::string> first_pem_block(std::string_view text) {
    constexpr std::string_view begin_marker = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    const auto begin = text.find(begin_marker);
    if (begin == std::string_view::npos) return failure("no PEM block found");
    const auto label_start = begin + begin_marker.size();
    const auto label_end = text.find(dashes, label_start);
    if (label_end == std::string_view::npos) return failure("malformed PEM BEGIN line");
    PemBlock block;
    block.label = text.substr(label_start, label_end - label_start);
    // The dashes were searched for in all the remaining text, so a BEGIN line without its own
    // would otherwise take a label that runs on into later lines.
    if (block.label.find('\n') != std::string::npos) return failure("malformed PEM BEGIN line");

    const std::string end_line = "-----END " + block.label + "-----";
    const auto body_start = label_end + dashes.size();
    const auto body_end = text.find(end_line, body_start);
    if (body_end == std::string_view::npos) {
        return failure("PEM block \"" + block.label + "\" has no END line");
    }

    SecretBuffer base64(body_end - body_start);
    std::size_t size = 0;
    for (char c : text.substr(body_start, body_end - body_start)) {
        // A colon is not in the Base64 alphabet but does appear in header lines such as
        // "Proc-Type: 4,ENCRYPTED".
        if (c == ':') return failure("PEM block \"" + block.label + "\" carries headers (encrypted?)");
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64.data()[size++] = static_cast<std::uint8_t>(c);
    }
    // Allocated at the upper bound, then cut to the bytes really written.
    block.der = SecretBuffer(base64_max_decoded_size(size));
    auto written = decode_base64_into(base64.view().substr(0, size), Base64Variant::Standard, block.der.data());
    if (!written) return failure("PEM block \"" + block.label + "\": " + written.error());
    block.der.truncate(*written);
    return block;
}

}  // namespace sentrel::crypto
