/*
 * Copies a file's bytes unchanged into a string by streaming the file's whole buffer at once.
 */
#include "support/read_file.hpp"

#include <fstream>
#include <sstream>

namespace sentrel::testing {

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace sentrel::testing
