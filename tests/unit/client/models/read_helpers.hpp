#pragma once
// Reading helpers shared by the record tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sentrel_client/codec/json.hpp"

namespace models_test {

namespace codec = sentrel_client::codec;

// The failure text of reading `text` as T, or "<ok>".
template <typename T>
std::string read_error(std::string_view text) {
    auto read = codec::read_json<T>(text);
    return read ? std::string("<ok>") : read.error();
}

// Reads `text` as T; a failure fails the test.
template <typename T>
T read_ok(std::string_view text) {
    auto read = codec::read_json<T>(text);
    EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error());
    return read ? std::move(*read) : T{};
}

// A JSON text and the failure it gives ("<ok>" when it reads).
struct FailureCase {
    std::string_view text;
    std::string_view message;
};

inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.text; }

}  // namespace models_test
