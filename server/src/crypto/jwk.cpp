/*
 * Turns a JSON object into a checked Jwk and a Jwk into a key usable for verification.
 * Jwk::from_json makes sure the members its key type needs are present as texts, and the later
 * steps rely on that when they access members without checking. JwkVerificationKey::from_jwk
 * decodes those members and has a builder per asymmetric type make an OpenSSL key, or keeps the
 * bytes of a symmetric one. for_signatures wraps from_jwk with further conditions on use, key
 * type, RSA strength and EC point. Failures travel back as texts.
 */
#include "crypto/jwk.hpp"

#include <array>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include "crypto/encoding.hpp"
#include "crypto/failure.hpp"
#include "crypto/openssl_ptr.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "vantor_logger/debug_text.hpp"

namespace sentrel::crypto {
namespace {

using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, OpensslDeleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpensslDeleter<OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslDeleter<EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpensslDeleter<BN_free>>;

// Ties a "kty" value to its enum value and to the members that from_json requires and keeps for
// it.
struct KeyTypeMembers {
    std::string_view kty;
    JwkKeyType type;
    std::vector<std::string_view> members;
};

// Returns the same vector on every call, which from_json needs: it compares an iterator from one
// call with `end()` from another.
const std::vector<KeyTypeMembers>& key_types() {
    static const std::vector<KeyTypeMembers> types{
        {"RSA", JwkKeyType::Rsa, {"n", "e"}},
        {"EC", JwkKeyType::Ec, {"crv", "x", "y"}},
        {"OKP", JwkKeyType::Okp, {"crv", "x"}},
        {"oct", JwkKeyType::Oct, {"k"}},
    };
    return types;
}

// Absence is accepted, but a member that is present with a JSON null fails, because null is not a
// string.
std::expected<void, std::string> check_optional_text(const nlohmann::json& object, std::string_view name) {
    const auto member = object.find(name);
    if (member != object.end() && !member->is_string()) {
        return failure("member `" + std::string(name) + "` is not a string");
    }
    return {};
}

// Expects a member that Jwk::from_json has already found to be a string; `at` and `get_ref` throw
// otherwise. An empty text is valid Base64url for zero bytes, so it is refused separately.
std::expected<Bytes, std::string> decoded_member(const nlohmann::json& members, std::string_view name) {
    auto bytes = base64url_decode(members.at(std::string(name)).get_ref<const std::string&>());
    if (!bytes) return failure("member `" + std::string(name) + "` is not valid Base64url: " + bytes.error());
    if (bytes->empty()) return failure("member `" + std::string(name) + "` is empty");
    return bytes;
}

// Shared last step of the RSA and EC builders. The builder object refers to the pushed numbers and
// buffers until OSSL_PARAM_BLD_to_param runs here, so callers must keep them alive until this
// call. The null checks come first in the condition, so OpenSSL is not handed a missing context or
// parameter list.
std::expected<EvpPkeyPtr, std::string> key_from_params(const char* key_type, OSSL_PARAM_BLD* build) {
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, key_type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return failure("invalid key parameters: " + take_openssl_error());
    }
    return EvpPkeyPtr(key);
}

// Reads both members as unsigned big-endian numbers. Their size and value are not judged here;
// check_rsa_strength does that for keys that go through for_signatures.
std::expected<EvpPkeyPtr, std::string> rsa_key(const nlohmann::json& members) {
    ASSIGN_OR_RETURN(const Bytes n, decoded_member(members, "n"));
    ASSIGN_OR_RETURN(const Bytes e, decoded_member(members, "e"));
    BignumPtr modulus(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    BignumPtr exponent(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    if (!modulus || !exponent || !build ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        return failure("cannot build RSA key: " + take_openssl_error());
    }
    return key_from_params("RSA", build.get());
}

struct Curve {
    std::string_view jwk_name;
    const char* group_name;
    std::size_t coordinate_size;
};

// Each size is the field's bit length in whole bytes, rounded up: 521 bits take 66 bytes.
constexpr std::array<Curve, 3> curves{{
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
}};

std::expected<EvpPkeyPtr, std::string> ec_key(const nlohmann::json& members, const std::string& crv) {
    const auto curve = std::ranges::find(curves, std::string_view(crv), &Curve::jwk_name);
    if (curve == curves.end()) return failure("unsupported EC curve `" + crv + "`");
    ASSIGN_OR_RETURN(const Bytes x, decoded_member(members, "x"));
    ASSIGN_OR_RETURN(const Bytes y, decoded_member(members, "y"));
    // The point is a plain concatenation without separators, so each coordinate needs its full
    // width, leading zero bytes included. A P-256 "x" shortened to 31 bytes is refused; two of 32
    // bytes give a point of 65.
    if (x.size() != curve->coordinate_size || y.size() != curve->coordinate_size) {
        return failure("EC coordinates do not fit curve " + crv);
    }
    Bytes point{0x04};  // uncompressed point: 04 || x || y
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group_name, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
        return failure("cannot build EC key: " + take_openssl_error());
    }
    return key_from_params("EC", build.get());
}

std::expected<EvpPkeyPtr, std::string> ed25519_key(const nlohmann::json& members, const std::string& crv) {
    if (crv != "Ed25519") return failure("unsupported OKP curve `" + crv + "`");
    ASSIGN_OR_RETURN(const Bytes x, decoded_member(members, "x"));
    // OpenSSL itself enforces the key length: it returns null unless `x` has the 32 bytes of an
    // Ed25519 public key.
    EvpPkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x.data(), x.size()));
    if (!key) return failure("invalid Ed25519 public key: " + take_openssl_error());
    return key;
}

// Below these, a signature proves nothing: a short modulus can be factored, and an exponent of
// 1 makes the padded digest itself a valid "signature".
constexpr int min_rsa_modulus_bits = 2048;

// Applied by for_signatures and not by from_jwk, so a key built directly through from_jwk can have
// a shorter modulus or another exponent.
std::expected<void, std::string> check_rsa_strength(EVP_PKEY* key) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < min_rsa_modulus_bits) {
        return failure("its RSA modulus has " + std::to_string(bits) + " bits, fewer than 2048");
    }
    BIGNUM* raw_exponent = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw_exponent) != 1) {
        return failure("its RSA exponent cannot be read: " + take_openssl_error());
    }
    // OpenSSL allocated this number for the caller, so it is owned here and freed on every return
    // below.
    const BignumPtr exponent(raw_exponent);
    // An exponent of 0 counts as even and is refused too; 3 and 65537 pass.
    if (!BN_is_odd(exponent.get()) || BN_is_one(exponent.get())) return failure("its RSA exponent is even or below 3");
    return {};
}

std::expected<void, std::string> check_point_on_curve(EVP_PKEY* key, const std::string& curve) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
        // The error queue belongs to the thread and its text is not used here. Clearing it keeps
        // these entries from turning up in the message of a later, unrelated failure.
        ERR_clear_error();
        return failure("its point is not on curve " + curve);
    }
    return {};
}

}  // namespace

std::optional<std::string> Jwk::alg() const {
    const auto found = members_.find("alg");
    if (found == members_.end()) return std::nullopt;
    return found->get<std::string>();
}

// The comparison is exact, so "SIG" does not count as "sig". `get_ref` relies on from_json having
// refused a "use" that is not a string.
bool Jwk::is_for_signatures() const {
    const auto use = members_.find("use");
    return use == members_.end() || use->get_ref<const std::string&>() == "sig";
}

// Checks "kty" first because it decides which other members are required, and copies members only
// after every check has passed. The first problem found is the one reported.
std::expected<Jwk, std::string> Jwk::from_json(const nlohmann::json& object) {
    if (!object.is_object()) return failure("a JWK must be a JSON object");
    const auto kty = object.find("kty");
    if (kty == object.end() || !kty->is_string()) return failure("member `kty` is missing or not a string");
    const auto& name = kty->get_ref<const std::string&>();
    const auto type = std::ranges::find(key_types(), std::string_view(name), &KeyTypeMembers::kty);
    if (type == key_types().end()) return failure("unknown key type `" + name + "`");
    for (std::string_view member : type->members) {
        const auto found = object.find(member);
        if (found == object.end()) return failure("missing member `" + std::string(member) + "`");
        if (!found->is_string()) return failure("member `" + std::string(member) + "` is not a string");
    }
    for (std::string_view member : {"kid", "use", "alg"}) {
        RETURN_IF_ERROR(check_optional_text(object, member));
    }
    // Only the members that are read are kept: the rest of a downloaded object may be nested
    // arbitrarily deep, and copying or printing it must not depend on its shape.
    nlohmann::json members = nlohmann::json::object();
    for (std::string_view member : {"kty", "kid", "use", "alg"}) {
        if (const auto found = object.find(member); found != object.end()) members[std::string(member)] = *found;
    }
    // Private members are left behind by this selection: an RSA object that also carries "d" keeps
    // just "n" and "e" of its key material.
    for (std::string_view member : type->members) members[std::string(member)] = object.at(std::string(member));
    std::optional<std::string> kid;
    if (const auto found = members.find("kid"); found != members.end()) kid = found->get<std::string>();
    return Jwk(type->type, std::move(kid), std::move(members));
}

// Each key type fills different fields: a symmetric key gets `secret_` and leaves `public_key_`
// null, an EC key gets `public_key_` and `curve_`, and RSA and OKP keys get `public_key_` alone.
std::expected<JwkVerificationKey, std::string> JwkVerificationKey::from_jwk(const Jwk& jwk) {
    const nlohmann::json& members = jwk.members();
    JwkVerificationKey key;
    key.key_type_ = jwk.key_type();
    std::expected<EvpPkeyPtr, std::string> built;
    switch (jwk.key_type()) {
        case JwkKeyType::Oct: {
            ASSIGN_OR_RETURN(const Bytes secret, decoded_member(members, "k"));
            key.secret_.assign(secret.begin(), secret.end());
            // Returns early because `built` holds no key in this case.
            return key;
        }
        case JwkKeyType::Rsa:
            built = rsa_key(members);
            break;
        case JwkKeyType::Ec:
            key.curve_ = members.at("crv").get<std::string>();
            built = ec_key(members, key.curve_);
            break;
        case JwkKeyType::Okp:
            built = ed25519_key(members, members.at("crv").get<std::string>());
            break;
    }
    // One place passes on the error of whichever builder ran.
    ASSIGN_OR_RETURN(EvpPkeyPtr public_key, std::move(built));
    // Ownership moves from the unique pointer to a shared one, so copies of the verification key
    // share one OpenSSL key, freed with the last of them.
    key.public_key_ = std::shared_ptr<EVP_PKEY>(public_key.release(), EVP_PKEY_free);
    return key;
}

// The "use" and symmetric-key conditions need just the Jwk and come before any key is built. The
// RSA and EC checks need the finished OpenSSL key and follow from_jwk; an Ed25519 key has no
// further check. `at("use")` cannot miss, because is_for_signatures returns false only when that
// member exists.
std::expected<JwkVerificationKey, std::string> JwkVerificationKey::for_signatures(const Jwk& jwk) {
    if (!jwk.is_for_signatures()) {
        // Quoted with escapes: the text comes from a download and ends up in a log line.
        return failure("its `use` is " + vantor_logger::debug_quoted(jwk.members().at("use").get<std::string>()) +
                       ", not \"sig\"");
    }
    if (jwk.key_type() == JwkKeyType::Oct) return failure("it is a symmetric key, which its key set makes public");
    ASSIGN_OR_RETURN(JwkVerificationKey key, from_jwk(jwk));
    if (key.key_type_ == JwkKeyType::Rsa) {
        RETURN_IF_ERROR(check_rsa_strength(key.public_key()));
    }
    if (key.key_type_ == JwkKeyType::Ec) {
        RETURN_IF_ERROR(check_point_on_curve(key.public_key(), key.curve_));
    }
    return key;
}

}  // namespace sentrel::crypto
