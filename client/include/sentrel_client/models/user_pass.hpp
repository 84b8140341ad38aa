/*
 * Couples a credential struct with the codec's table of its fields, where per-field marks carry
 * the rules that the member types alone can't express. `roles` and `extra_claims` are marked to
 * default to empty, and the hash is masked where the record is shown.
 */
#pragma once
// A username and password credential of one realm. The stored hash is only ever written; a new
// password arrives in `password_input`.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sentrel_client/codec/value.hpp"
#include "sentrel_client/models/extra_claims.hpp"
#include "sentrel_client/models/password_input.hpp"

namespace sentrel_client::models {

struct UserPass {
    std::string realm;
    std::string username;
    std::string password_hash;
    std::optional<PasswordInput> password_input;
    bool change_password = false;
    std::vector<std::string> roles;
    std::optional<ExtraClaims> extra_claims;

    // Takes in `password_hash`, which the table marks as never read. A decoded value can't get its
    // hash from the input, so it need not equal the value that was encoded.
    friend bool operator==(const UserPass&, const UserPass&) = default;
};

}  // namespace sentrel_client::models

namespace sentrel_client::codec {

template <>
struct Record<models::UserPass> {
    using R = models::UserPass;
    static constexpr std::string_view name = "UserPass";
    static constexpr auto fields = std::tuple{
        field("realm", &R::realm),
        field("username", &R::username),
        field("password_hash", &R::password_hash).never_read().shown_as(Shown::Masked),
        field("password_input", &R::password_input),
        field("change_password", &R::change_password),
        field("roles", &R::roles).defaulted_to_empty(),
        field("extra_claims", &R::extra_claims).defaulted_to_empty(),
    };
};

}  // namespace sentrel_client::codec
