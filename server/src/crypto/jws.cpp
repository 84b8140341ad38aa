/*
 * Signs and verifies compact ES256 tokens, turning OpenSSL's DER signatures into the raw 64-byte
 * form and back. Verification cuts the token into views, checks the header and the signature's
 * length, then the signature, and decodes the payload last, so claims are read only from a token
 * whose signature has passed. One route takes a single key and judges `exp` as well; the other
 * picks a key from a list and hands back the payload text unjudged. Each key remembers digests of
 * tokens it has verified, which lets a repeated token skip the elliptic-curve work. Failures
 * travel as `std::expected` errors, and the list route also marks whether another key might have
 * helped.
 */
#include "crypto/jws.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include <openssl/err.h>

#include "crypto/der.hpp"
#include "crypto/encoding.hpp"
#include "crypto/failure.hpp"
#include "crypto/hash.hpp"
#include "crypto/message_digest.hpp"
#include "crypto/openssl_ptr.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "vantor_logger/debug_text.hpp"

namespace sentrel::crypto {

std::string_view algorithm_name(JwsAlgorithm algorithm) {
    switch (algorithm) {
        case JwsAlgorithm::ES256:
            return "ES256";
    }
    // Reached for a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

namespace {

constexpr std::size_t es256_component_size = 32;
constexpr std::size_t es256_signature_size = 2 * es256_component_size;
// 63 bytes make 21 groups of four characters, 84 in all, and the last byte takes two more: 86.
constexpr std::size_t es256_signature_text_size = 86;  // Base64url of 64 bytes, unpadded
// SEQUENCE of two INTEGERs of at most 33 bytes each (a leading zero keeps them positive).
constexpr std::size_t es256_der_max_size = 2 + 2 * (2 + es256_component_size + 1);

using RawSignature = std::array<std::uint8_t, es256_signature_size>;

// Written by hand so that the member order is fixed: headers are compared byte for byte with
// encoded ones, so another order or an added space would lose the match. A `kid` of k1 gives
// {"typ":"JWT","alg":"ES256","kid":"k1"}.
std::string header_json(JwsAlgorithm algorithm, std::string_view kid) {
    std::string json = R"({"typ":"JWT","alg":")" + std::string(algorithm_name(algorithm)) + '"';
    if (!kid.empty()) {
        json += R"(,"kid":)";
        // Dumping through the JSON library quotes and escapes the text. The `replace` handler
        // substitutes invalid UTF-8, where the default one would throw.
        json += nlohmann::json(kid).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return json + '}';
}

// The header of tokens without `kid`, built once per algorithm.
const std::string& unnamed_header(JwsAlgorithm algorithm) {
    // The index is the enumerator's value, so the array needs one slot per algorithm, with values
    // running from 0 without gaps. Initialisation of a local static is thread-safe, and the
    // strings are not changed afterwards.
    static const std::array<std::string, 1> headers = [] {
        std::array<std::string, 1> all;
        for (std::size_t i = 0; i < all.size(); ++i) {
            append_base64(all[i], as_bytes(header_json(static_cast<JwsAlgorithm>(i), {})), Base64Variant::UrlNoPad);
        }
        return all;
    }();
    return headers[static_cast<std::size_t>(algorithm)];
}

// The header's `kid`, when it has one, once its `alg` is the accepted one.
std::expected<std::optional<std::string>, std::string> check_header(std::string_view encoded, JwsAlgorithm accepted) {
    // Equal bytes prove both the accepted `alg` and the absence of `kid`, so decoding and parsing
    // are skipped.
    if (encoded == unnamed_header(accepted)) return std::nullopt;
    auto text = decode_base64<std::string>(encoded, Base64Variant::UrlNoPad);
    if (!text) return failure("token header is not valid Base64url: " + text.error());
    // With exceptions off, a syntax error yields a discarded value, which is not an object either:
    // the next check covers both cases.
    const auto header = nlohmann::json::parse(*text, nullptr, false);
    if (!header.is_object()) return failure("token header is not a JSON object");
    const auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string()) {
        return failure("token header has no `alg` text");
    }
    if (alg->get_ref<const std::string&>() != algorithm_name(accepted)) {
        // The text comes from an unverified token: quoted with escapes, it cannot forge a log line.
        return failure("token algorithm " + vantor_logger::debug_quoted(alg->get_ref<const std::string&>()) +
                       " is not accepted (expected " + std::string(algorithm_name(accepted)) + ")");
    }
    const auto kid = header.find("kid");
    if (kid == header.end()) return std::nullopt;
    // Absent and wrongly typed differ: a header without `kid` is accepted as unnamed, while a null
    // or a number is refused.
    if (!kid->is_string()) return failure("token header's `kid` is not a text");
    return kid->get<std::string>();
}

// OpenSSL writes ECDSA signatures as DER; JWS carries r and s as fixed-size big-endian numbers.
std::expected<void, std::string> der_to_raw(std::span<const std::uint8_t> der, RawSignature& raw) {
    // DER integers vary in length, so each is stripped of leading zeros and then right-aligned in
    // its 32-byte slot. A 33-byte value 00 9f... loses its sign byte and fills the slot; a 31-byte
    // value gets one zero in front.
    DerReader outer(der);
    ASSIGN_OR_RETURN(const auto sequence, outer.read(der_tag::sequence));
    DerReader inner(sequence);
    // The first integer is r and goes to bytes 0 to 31; the second is s and goes to bytes 32 to
    // 63.
    for (std::size_t half = 0; half < 2; ++half) {
        ASSIGN_OR_RETURN(auto value, inner.read(der_tag::integer));
        while (!value.empty() && value.front() == 0) value = value.subspan(1);
        // Must come before the copy: the padding width 32 - size is unsigned and would wrap for a
        // longer value.
        if (value.size() > es256_component_size) {
            return failure("signature component exceeds 32 bytes: the key is not P-256");
        }
        auto* slot = raw.data() + half * es256_component_size;
        std::memset(slot, 0, es256_component_size - value.size());
        std::memcpy(slot + es256_component_size - value.size(), value.data(), value.size());
    }
    return {};
}

// Writes one 32-byte component as a minimal DER INTEGER and returns the bytes written, at most 35,
// for which `out` must have room. A component starting 00 00 9f skips two zeros, leaving 30 bytes;
// the high bit of 9f calls for a zero in front, so the length byte is 31 and 33 bytes are written.
// The skipping stops at the last byte, so zero itself becomes 02 01 00.
std::size_t write_der_integer(std::uint8_t* out, const std::uint8_t* component) {
    std::size_t skip = 0;
    while (skip + 1 < es256_component_size && component[skip] == 0) ++skip;
    const bool sign_pad = (component[skip] & 0x80) != 0;
    const std::size_t length = es256_component_size - skip;
    std::size_t p = 0;
    out[p++] = der_tag::integer;
    out[p++] = static_cast<std::uint8_t>(length + sign_pad);
    if (sign_pad) out[p++] = 0;
    std::memcpy(out + p, component + skip, length);
    return p + length;
}

// The two integers are written from offset 2 and the sequence header is filled in afterwards, once
// their length is known. That length is at most 70, below 128, so a single length byte is enough.
std::size_t raw_to_der(const RawSignature& raw, std::array<std::uint8_t, es256_der_max_size>& der) {
    std::size_t length = 2;
    length += write_der_integer(der.data() + length, raw.data());
    length += write_der_integer(der.data() + length, raw.data() + es256_component_size);
    der[0] = der_tag::sequence;
    der[1] = static_cast<std::uint8_t>(length - 2);
    return length;
}

std::expected<void, std::string> es256_sign(std::string_view input, const EncodingKey& key, RawSignature& raw) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, es256_der_max_size> der;
    // Goes in as the buffer's capacity and comes out as the signature's actual length, which is
    // often shorter than the maximum.
    std::size_t der_size = der.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, sha256_md(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), der.data(), &der_size, as_bytes(input).data(), input.size()) != 1) {
        return failure("signing failed: " + take_openssl_error());
    }
    return der_to_raw(std::span(der.data(), der_size), raw);
}

// False stands both for a signature that does not match and for a failure inside OpenSSL; the
// caller cannot tell them apart.
bool es256_verify(std::string_view input, const RawSignature& raw, const DecodingKey& key) {
    std::array<std::uint8_t, es256_der_max_size> der;
    const std::size_t der_size = raw_to_der(raw, der);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors,
    // so the results are compared with 1 rather than tested for truth.
    const bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, sha256_md(), nullptr, key.get()) == 1 &&
                       EVP_DigestVerify(ctx.get(), der.data(), der_size, as_bytes(input).data(), input.size()) == 1;
    // A refused signature leaves entries in the thread's error queue; later calls must not see them.
    if (!valid) ERR_clear_error();
    return valid;
}

std::expected<nlohmann::json, std::string> parse_claims(std::string_view text, const JwsValidation& validation,
                                                        std::int64_t now) {
    auto claims = nlohmann::json::parse(text, nullptr, false);
    if (!claims.is_object()) return failure("token claims are not a JSON object");
    const auto exp = claims.find("exp");
    const bool present = exp != claims.end();
    // The parser stores a non-negative whole number as unsigned. A negative number, a fraction, an
    // exponent form such as 1e9 and an integer beyond 64 bits are all stored otherwise and refused
    // here.
    if (present && !exp->is_number_unsigned()) return failure("claim `exp` is not a whole number of seconds");
    // An absent `exp` is passed on as an empty optional, so check_expiry alone decides what a
    // missing claim means.
    RETURN_IF_ERROR(check_expiry(present ? std::optional<__int128>(exp->get<std::uint64_t>()) : std::nullopt,
                                 validation, now));
    return claims;
}

// Views into the token, which must outlive them. For aa.bb.cc the signed part is aa.bb, the text
// exactly as received: re-encoding it could change the bytes the signature covers.
struct Segments {
    std::string_view header;
    std::string_view payload;
    std::string_view signed_part;  // header.payload
    std::string_view signature;
};

std::expected<Segments, std::string> split_token(std::string_view token) {
    const auto first_dot = token.find('.');
    const auto last_dot = token.rfind('.');
    // With one dot the second search finds nothing, and with three it stops before the last one,
    // so exactly two dots pass. Empty segments get through here and are left to the later checks.
    if (first_dot == std::string_view::npos || token.find('.', first_dot + 1) != last_dot) {
        return failure("malformed token: expected three dot-separated segments");
    }
    return Segments{.header = token.substr(0, first_dot),
                    .payload = token.substr(first_dot + 1, last_dot - first_dot - 1),
                    .signed_part = token.substr(0, last_dot),
                    .signature = token.substr(last_dot + 1)};
}

// Must run before a SignatureCheck decodes the segment: its buffer is sized for 86 characters, and
// the decoder is given no capacity.
std::expected<void, std::string> check_signature_length(const Segments& segments) {
    if (segments.signature.size() != es256_signature_text_size) {
        return failure("signature has the wrong length for ES256");
    }
    return {};
}

// One token's signature, checked against one key or several: decoded only when a key has not
// verified these very bytes before.
class SignatureCheck {
public:
    // The digest covers the whole token, signature included, so a remembered digest stands for
    // that exact signature over that exact header and payload. `segments` is held by reference and
    // must outlive this object.
    SignatureCheck(std::string_view token, const Segments& segments)
        : signed_text_(sha256(token)), segments_(segments) {}

    // An error means the signature text cannot be decoded, whichever key is tried; false means
    // that this key does not verify it, and another still may.
    std::expected<bool, std::string> verifies(const DecodingKey& key) {
        if (key.verified().contains(signed_text_)) return true;
        if (!decoded_) {
            std::array<std::uint8_t, base64_max_decoded_size(es256_signature_text_size)> decoded;
            if (auto size = decode_base64_into(segments_.signature, Base64Variant::UrlNoPad, decoded.data()); !size) {
                return failure("signature is not valid Base64url: " + size.error());
            }
            // 86 unpadded characters carry 64 bytes, which is what fills `raw_`. The flag is set
            // only after a successful decode, so later keys reuse the bytes and `raw_` is not read
            // before it is filled.
            std::memcpy(raw_.data(), decoded.data(), raw_.size());
            decoded_ = true;
        }
        if (!es256_verify(segments_.signed_part, raw_, key)) return false;
        // Only successes are remembered; a refused token goes through the full check again each
        // time.
        key.verified().remember(signed_text_);
        return true;
    }

private:
    Sha256Digest signed_text_;
    const Segments& segments_;
    RawSignature raw_;
    bool decoded_ = false;
};

std::expected<std::string, std::string> payload_text(const Segments& segments) {
    auto json = decode_base64<std::string>(segments.payload, Base64Variant::UrlNoPad);
    if (!json) return failure("token claims are not valid Base64url: " + json.error());
    return std::move(*json);
}

// The text is parsed through a view first and moved into the result only once parsing is done.
std::expected<VerifiedPayload, std::string> read_payload(const Segments& segments, const JwsValidation& validation,
                                                         std::int64_t now) {
    ASSIGN_OR_RETURN(auto json, payload_text(segments));
    ASSIGN_OR_RETURN(auto claims, parse_claims(json, validation, now));
    return VerifiedPayload{std::move(json), std::move(claims)};
}

// Used as the converter that turns a plain error text into a refusal no other key could cure. It
// returns the bare refusal, while `unverified` returns one already wrapped for a direct return.
JwsRefusal malformed(std::string text) { return JwsRefusal{.unverified = false, .text = std::move(text)}; }

std::unexpected<JwsRefusal> unverified(std::string text) {
    return std::unexpected(JwsRefusal{.unverified = true, .text = std::move(text)});
}

// The key among `keys` that verifies the token, or why none does.
std::expected<const VerificationKey*, JwsRefusal> verifying_key(std::string_view token, const Segments& segments,
                                                                std::span<const VerificationKey> keys,
                                                                JwsAlgorithm algorithm) {
    // The pointer returned at the end refers to an element of `keys`, so it is valid as long as
    // the caller's storage is.
    const VerificationKey* named = nullptr;
    // The usual case: the header equals the one prepared for a key, which settles the key without
    // parsing. Other spellings of the same header, such as `alg` written before `typ`, take the
    // slower branch below.
    if (const auto found = std::ranges::find(keys, segments.header, &VerificationKey::encoded_header);
        found != keys.end()) {
        named = &*found;
    } else {
        ASSIGN_OR_RETURN(const auto kid, check_header(segments.header, algorithm), malformed);
        if (kid) {
            // The first key with this `kid` is taken; a later duplicate is not tried.
            const auto listed = std::ranges::find(keys, *kid, &VerificationKey::kid);
            // The text comes from an unverified token: quoted with escapes, it cannot forge a log line.
            if (listed == keys.end()) {
                return unverified("token names an unknown key " + vantor_logger::debug_quoted(*kid));
            }
            named = &*listed;
        }
    }
    // Comes after the key lookup, so a token naming an unknown key is reported as unverified even
    // when its signature has the wrong length.
    RETURN_IF_ERROR(check_signature_length(segments), malformed);
    SignatureCheck signature(token, segments);
    if (named) {
        // A token that names its key stands or falls with it: the other keys are not tried.
        ASSIGN_OR_RETURN(const bool verified, signature.verifies(named->key()), malformed);
        if (!verified) return unverified("signature does not verify");
        return named;
    }
    // A token signed before tokens named their key.
    for (const VerificationKey& key : keys) {
        ASSIGN_OR_RETURN(const bool verified, signature.verifies(key.key()), malformed);
        if (verified) return &key;
    }
    return unverified("signature does not verify with any configured key");
}

}  // namespace

std::string encoded_header(JwsAlgorithm algorithm, std::string_view kid) {
    if (kid.empty()) return unnamed_header(algorithm);
    std::string header;
    append_base64(header, as_bytes(header_json(algorithm, kid)), Base64Variant::UrlNoPad);
    return header;
}

std::expected<std::string, std::string> sign_compact(std::string_view payload_json, JwsAlgorithm algorithm,
                                                     const EncodingKey& key, std::string_view kid) {
    const std::string header = encoded_header(algorithm, kid);
    std::string token;
    // An upper bound that avoids regrowth: two dots, the payload as if padded, and the signature.
    // A payload of 100 bytes reserves 136 characters and uses 134.
    token.reserve(header.size() + 2 + (payload_json.size() + 2) / 3 * 4 + es256_signature_text_size);
    token += header;
    token += '.';
    append_base64(token, as_bytes(payload_json), Base64Variant::UrlNoPad);
    RawSignature raw;
    // At this point the token holds exactly header.payload, the text to be signed; the second dot
    // must not be added before this call.
    RETURN_IF_ERROR(es256_sign(token, key, raw));
    token += '.';
    append_base64(token, raw, Base64Variant::UrlNoPad);
    return token;
}

std::expected<void, std::string> check_expiry(std::optional<__int128> exp, const JwsValidation& validation,
                                              std::int64_t now) {
    if (!exp) return failure("missing required claim `exp`");
    // The sum is taken in 128 bits, so the largest 64-bit `exp` plus any leeway cannot wrap into
    // the past. With `exp` 1000 and a leeway of 1, second 1001 is accepted and 1002 refused.
    if (*exp + validation.leeway_seconds < now) return failure("token has expired");
    return {};
}

std::expected<VerifiedPayload, std::string> verify_compact(std::string_view token, const DecodingKey& key,
                                                           const JwsValidation& validation, std::int64_t now) {
    ASSIGN_OR_RETURN(const Segments segments, split_token(token));
    // The `kid` found here is dropped: the caller has already chosen the key.
    RETURN_IF_ERROR(check_header(segments.header, validation.algorithm));
    RETURN_IF_ERROR(check_signature_length(segments));
    SignatureCheck signature(token, segments);
    ASSIGN_OR_RETURN(const bool verified, signature.verifies(key));
    if (!verified) return failure("signature does not verify");
    // Runs on every call, so a token whose signature is remembered still expires.
    return read_payload(segments, validation, now);
}

std::expected<VerifiedPayload, std::string> verify_compact(std::string_view token, const DecodingKey& key,
                                                           const JwsValidation& validation) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return verify_compact(token, key, validation, now.count());
}

// The header is built from the member `kid_`, as the parameter has been moved from by then. This
// relies on `kid_` being declared before `encoded_header_`, since members are initialised in
// declaration order.
VerificationKey::VerificationKey(JwsAlgorithm algorithm, std::string kid, DecodingKey key)
    : kid_(std::move(kid)), key_(std::move(key)), encoded_header_(crypto::encoded_header(algorithm, kid_)) {}

std::expected<std::string, JwsRefusal> verified_payload_text(std::string_view token,
                                                             std::span<const VerificationKey> keys,
                                                             JwsAlgorithm algorithm) {
    ASSIGN_OR_RETURN(const Segments segments, split_token(token), malformed);
    // Only success matters here, so the key itself is dropped. The refusal already has the right
    // type and passes through with its `unverified` flag intact.
    RETURN_IF_ERROR(verifying_key(token, segments, keys, algorithm));
    ASSIGN_OR_RETURN(std::string payload, payload_text(segments), malformed);
    return payload;
}

}  // namespace sentrel::crypto
