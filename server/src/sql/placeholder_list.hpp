#pragma once
// The "?" placeholders of a list of values, as an IN list takes them, and such lists in few lengths.

#include <bit>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::sql {

// `count` copies of `item` with `separator` between them.
inline std::string repeated(std::string_view item, std::size_t count, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += separator;
        out += item;
    }
    return out;
}

// "?, ?, ?" for `count` values.
inline std::string question_marks(std::size_t count) { return repeated("?", count, ", "); }

// `values` (at least one) with the last repeated up to the next power of two: a statement over an
// IN list of them then comes in a few texts, which a connection keeps prepared, rather than one
// per length; a repeated value changes no IN list's rows.
inline std::vector<std::string> padded_to_power_of_two(std::span<const std::string> values) {
    std::vector<std::string> padded(values.begin(), values.end());
    padded.resize(std::bit_ceil(padded.size()), values.back());
    return padded;
}

}  // namespace sentrel::sql
