#include "crypto/message_digest.hpp"

#include <cstdlib>

namespace sentrel::crypto {
namespace {

const EVP_MD* fetch(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) std::abort();  // the default provider lacks a standard digest: unusable build
    return md;
}

}  // namespace

// Fetched digests live until the process ends.
const EVP_MD* sha1_md() {
    static const EVP_MD* md = fetch("SHA1");
    return md;
}
const EVP_MD* sha256_md() {
    static const EVP_MD* md = fetch("SHA256");
    return md;
}
const EVP_MD* sha512_md() {
    static const EVP_MD* md = fetch("SHA512");
    return md;
}

}  // namespace sentrel::crypto
