// A downloaded identity-provider key set: the body reader with its TRACE lines on, and the
// verification keys built from every JWK it keeps.

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/jwk.hpp"
#include "middleware/jwt/key_set_reader.hpp"
#include "vantor_logger/logger.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The lines are built with the bounded debug form of every element; the runner sends
    // standard output to /dev/null (-close_fd_mask=1).
    vantor_logger::log_init("off,sentrel::middleware::jwt::jwks=trace");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto keys = sentrel::middleware::jwt::read_key_set("https://idp.example/keys", body);
    if (!keys) return 0;
    for (const auto& jwk : *keys) (void)sentrel::crypto::JwkVerificationKey::from_jwk(jwk);
    return 0;
}
