// The reader of a stored enrolment's otpauth URL: whatever it reads is a set of parameters that
// codes can be made with.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "totp/otpauth_params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const auto read = sentrel::totp::otpauth_url_params(url);
    if (read && *read && ((*read)->step == 0 || (*read)->digits < 6 || (*read)->digits > 10)) std::abort();
    return 0;
}
