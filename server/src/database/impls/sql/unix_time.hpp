#pragma once

#include <chrono>
#include <cstdint>

namespace sentrel::database::sql_store {

// The current time in whole Unix seconds, read once per operation.
inline std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace sentrel::database::sql_store
