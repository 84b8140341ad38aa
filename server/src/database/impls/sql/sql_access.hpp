#pragma once
// What every SQL credential store's access layer reads and answers with, so that the logic shared
// between the stores can name it once.

#include <expected>

#include "database/errors.hpp"

namespace sentrel::sql_store {

template <class T>
using Result = std::expected<T, AuthDbError>;

// A column to read and the field it goes to.
template <class T>
struct Into {
    int column;
    T& target;
};

}  // namespace sentrel::sql_store
