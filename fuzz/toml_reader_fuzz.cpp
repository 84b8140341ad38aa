// The configuration file reader, and the dump of what it read (masked secrets included).

#include <cstdint>
#include <string_view>

#include "config/server_params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto params = sentrel::config::read_server_params(text);
    if (params) (void)sentrel::config::debug_form(*params);
    return 0;
}
