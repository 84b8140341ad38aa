#pragma once
// Signing keys made at test time, their public JWKs and tokens signed with them.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace sentrel::testing {

// WeakRsa: a 512-bit RSA key, which a key set must not be trusted with.
enum class TestKeyKind { Rsa, WeakRsa, P256, P384, Ed25519, Hmac };

class TestKey {
public:
    explicit TestKey(TestKeyKind kind);

    // The public JWK (for HMAC the secret) under the key id.
    nlohmann::json jwk(const std::string& kid) const;
    // A compact token: header {"alg":alg} plus "kid" when given and the members of
    // `extra_header`, then the claims.
    std::string sign(const std::string& alg, const nlohmann::json& claims, const std::string& kid = "",
                     const nlohmann::json& extra_header = nlohmann::json::object()) const;
    // For an RSA key: the JWK of the same modulus with the exponent 1, and an RS256 token that
    // it verifies without any private key (the "signature" is the padded digest itself).
    nlohmann::json jwk_with_exponent_one(const std::string& kid) const;
    std::string forge_for_exponent_one(const nlohmann::json& claims, const std::string& kid) const;

private:
    TestKeyKind kind_;
    std::shared_ptr<EVP_PKEY> key_;
    std::string secret_;
};

// {"keys":[...]} of the given JWKs.
std::string key_set(const std::vector<nlohmann::json>& keys);

// The current Unix second.
long long now_seconds();

}  // namespace sentrel::testing
