#pragma once
// The committed test key pairs in tests/fixtures/keys.

#include <string>

namespace sentrel::testing {

// The path of the file `name` in tests/fixtures/keys.
std::string fixture_key_path(const std::string& name);

// A [session_jwt_params] table signing session tokens with the committed ES256 pair.
std::string session_keys_table();

}  // namespace sentrel::testing
