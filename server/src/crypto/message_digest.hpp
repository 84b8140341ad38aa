#pragma once
// Digest implementations fetched once per process, so hot paths skip OpenSSL's per-call lookup.

#include <openssl/evp.h>

namespace sentrel::crypto {

const EVP_MD* sha1_md();
const EVP_MD* sha256_md();
const EVP_MD* sha512_md();

}  // namespace sentrel::crypto
