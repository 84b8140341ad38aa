#pragma once
// The "?" placeholders of a list of values, as an IN list takes them, and such lists in few lengths.

#include <bit>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace sentrel::sql {

// "?, ?, ?" for `count` values (at least one).
inline std::string question_marks(std::size_t count) {
    std::string out = "?";
    out.reserve(3 * count);
    for (std::size_t i = 1; i < count; ++i) out += ", ?";
    return out;
}

// `values` (at least one) with the last repeated up to the next power of two: a statement over an
// IN list of them then comes in a few texts, which a connection keeps prepared, rather than one
// per length; a repeated value changes no IN list's rows.
inline std::vector<std::string> padded_to_power_of_two(std::span<const std::string> values) {
    std::vector<std::string> padded(values.begin(), values.end());
    padded.resize(std::bit_ceil(padded.size()), values.back());
    return padded;
}

}  // namespace sentrel::sql
