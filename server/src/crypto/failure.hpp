#pragma once
// Shorthand for the error side of the crypto layer's results, whose errors are plain texts.

#include <expected>
#include <string>

namespace sentrel::crypto {

inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace sentrel::crypto
