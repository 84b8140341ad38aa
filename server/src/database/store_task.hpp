#pragma once
// What every operation of the credential store answers, and the digests it takes.
//
// Every operation is a coroutine; arguments are borrowed until the returned task completes.
// Lookups answer an empty optional when nothing matches; updates and deletes of missing rows
// succeed unless an operation says otherwise. One object serves every worker concurrently.

#include <cstdint>
#include <expected>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "database/errors.hpp"

namespace sentrel::database {

template <class T>
using DbTask = boost::asio::awaitable<std::expected<T, AuthDbError>>;

using ByteView = std::span<const std::uint8_t>;

}  // namespace sentrel::database
