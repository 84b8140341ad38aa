#pragma once
// JSON Web Keys (RFC 7517) as published by identity providers, and the verification keys built
// from their members (RFC 7518): RSA modulus and exponent, EC curve point, Ed25519 public key or
// a symmetric secret.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace sentrel::crypto {

enum class JwkKeyType { Rsa, Ec, Okp, Oct };

// One key of a key set: the members as published, checked for the members its key type needs.
class Jwk {
public:
    // The object must name a known "kty" with that type's members as texts ("n" and "e"; "crv",
    // "x" and "y"; "crv" and "x"; "k"); "kid", "use" and "alg" must be texts when present. The
    // error says which member is missing or of the wrong type.
    static std::expected<Jwk, std::string> from_json(const nlohmann::json& object);

    JwkKeyType key_type() const { return key_type_; }
    const std::optional<std::string>& kid() const { return kid_; }
    // The published "alg", when there is one: the only algorithm the key may verify.
    std::optional<std::string> alg() const;
    // True unless a published "use" names another use than "sig".
    bool is_for_signatures() const;
    // The members that are read ("kty", "kid", "use", "alg" and the key type's own); others
    // are dropped.
    const nlohmann::json& members() const { return members_; }

private:
    Jwk(JwkKeyType key_type, std::optional<std::string> kid, nlohmann::json members)
        : key_type_(key_type), kid_(std::move(kid)), members_(std::move(members)) {}

    JwkKeyType key_type_;
    std::optional<std::string> kid_;
    nlohmann::json members_;
};

using JwkSet = std::vector<Jwk>;

// A verification key made from a JWK. Asymmetric keys are shared, immutable OpenSSL objects;
// a symmetric key holds its secret bytes.
class JwkVerificationKey {
public:
    // Fails when a member does not decode or the values do not form a usable key (unknown
    // curve, point not on the curve, ...).
    static std::expected<JwkVerificationKey, std::string> from_jwk(const Jwk& jwk);

    JwkKeyType key_type() const { return key_type_; }
    // The OpenSSL key; null for a symmetric key.
    EVP_PKEY* public_key() const { return public_key_.get(); }
    // The EC curve's short name ("P-256", "P-384", "P-521"); empty for other key types.
    const std::string& curve() const { return curve_; }
    const std::vector<unsigned char>& secret() const { return secret_; }

    // The key for verifying tokens of another issuer: one that nobody but its holder can sign
    // for. The error says why this one may not serve: a "use" other than "sig", a symmetric
    // key (the key set publishes it), an RSA modulus under 2,048 bits or an exponent that is
    // even or below 3, a point off its curve, or why no key could be built at all.
    static std::expected<JwkVerificationKey, std::string> for_signatures(const Jwk& jwk);

private:
    JwkVerificationKey() = default;

    JwkKeyType key_type_ = JwkKeyType::Rsa;
    std::shared_ptr<EVP_PKEY> public_key_;
    std::string curve_;
    std::vector<unsigned char> secret_;
};

}  // namespace sentrel::crypto
