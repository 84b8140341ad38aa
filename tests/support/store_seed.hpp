#pragma once
// Realms and password credentials written into a SQLite credential store through the store
// itself, beside what the server seeded at its first start.

#include <filesystem>
#include <string>
#include <vector>

#include "sentrel_client/models/extra_claims.hpp"
#include "sentrel_client/models/realm.hpp"
#include "sentrel_client/models/user_pass.hpp"

namespace sentrel::testing {

struct SeedCredential {
    std::string realm;
    std::string username;
    std::string password;  // hashed with the server's Argon2id preset
    bool change_password = false;
    std::vector<std::string> roles{};
    sentrel_client::models::ExtraClaims extra_claims{};
};

// A realm of username and password logins, expired passwords refused, with hour-long sessions.
sentrel_client::models::Realm password_realm(std::string id);

// Throws when the store refuses one of them.
void seed_sqlite_store(const std::filesystem::path& database, const std::vector<sentrel_client::models::Realm>& realms,
                       const std::vector<SeedCredential>& credentials);

}  // namespace sentrel::testing
