#pragma once
// A failure of a database driver or of a connection pool.

#include <string>

namespace sentrel::drivers {

struct SqlError {
    // The driver's (extended) result code; 0 for failures of the pool itself.
    int code = 0;
    // The driver's own error text, as AuthDbError::Query carries it.
    std::string message;
};

}  // namespace sentrel::drivers
