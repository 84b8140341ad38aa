// A downloaded identity-provider key set: the body reader with its TRACE lines on, which builds
// the verification key of every JWK it keeps.

#include <cstdint>
#include <string>
#include <string_view>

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
    (void)sentrel::middleware::jwt::read_key_set("r", "https://idp.example/keys", body);
    return 0;
}
