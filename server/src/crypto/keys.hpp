#pragma once
// P-256 keys for signing and verifying ES256 tokens, read from PEM text. The keys are shared, immutable
// OpenSSL objects: copies are cheap and any number of threads may use one key at once.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "crypto/verified_signatures.hpp"

namespace sentrel::crypto {

// Shared ownership of an immutable OpenSSL key.
class KeyHandle {
public:
    EVP_PKEY* get() const { return key_.get(); }

protected:
    explicit KeyHandle(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

private:
    std::shared_ptr<EVP_PKEY> key_;
};

class EncodingKey : public KeyHandle {
public:
    // The first PEM block must be a PKCS#8 "PRIVATE KEY" holding an EC key on P-256; the SEC1
    // "EC PRIVATE KEY" form, other key types and other curves are refused. The error describes
    // the cause.
    static std::expected<EncodingKey, std::string> from_ec_pem(std::string_view pem);

private:
    using KeyHandle::KeyHandle;
};

class DecodingKey : public KeyHandle {
public:
    // The first PEM block must be a "PUBLIC KEY" holding an EC key on P-256, or a "CERTIFICATE"
    // whose subject key is one (so a chain file yields its first certificate's key).
    static std::expected<DecodingKey, std::string> from_ec_pem(std::string_view pem);

    // The signed texts this key has verified, shared by its copies.
    VerifiedSignatures& verified() const { return *verified_; }

private:
    explicit DecodingKey(std::shared_ptr<EVP_PKEY> key)
        : KeyHandle(std::move(key)), verified_(std::make_shared<VerifiedSignatures>()) {}

    std::shared_ptr<VerifiedSignatures> verified_;
};

}  // namespace sentrel::crypto
