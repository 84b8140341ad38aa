#pragma once

#include <filesystem>
#include <string>

namespace sentrel::testing {

// The whole file as bytes; empty when it cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace sentrel::testing
