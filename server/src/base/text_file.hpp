#pragma once

#include <expected>
#include <string>

namespace sentrel::base {

// Reads the whole file as UTF-8 text; the error is the system's description of the failure.
std::expected<std::string, std::string> read_text_file(const std::string& path);

}  // namespace sentrel::base
