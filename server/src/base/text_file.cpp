/*
 * Loads a file in binary mode, in chunks of up to 8192 bytes, and hands its text back only when
 * all of it is valid UTF-8.
 */
#include "base/text_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "sentrel_client/codec/utf8.hpp"

namespace sentrel::base {

std::expected<std::string, std::string> read_text_file(const std::string& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::unexpected(std::generic_category().message(errno));
    std::string text;
    char buffer[8192];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) text.append(buffer, n);
    // fread returns 0 at the end of the file and on failure alike; ferror tells them apart.
    if (std::ferror(file.get())) return std::unexpected(std::generic_category().message(errno));
    if (!sentrel_client::codec::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
    return text;
}

}  // namespace sentrel::base
