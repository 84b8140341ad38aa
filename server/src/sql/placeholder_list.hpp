#pragma once
// The "?" placeholders of a list of values, as an IN list takes them.

#include <cstddef>
#include <string>

namespace sentrel::sql {

// "?, ?, ?" for `count` values (at least one).
inline std::string question_marks(std::size_t count) {
    std::string out = "?";
    out.reserve(3 * count);
    for (std::size_t i = 1; i < count; ++i) out += ", ?";
    return out;
}

}  // namespace sentrel::sql
