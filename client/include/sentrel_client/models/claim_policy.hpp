#pragma once
// Keeps extra claims from impersonating the system's own claims and from growing tokens
// without bound.

#include <cstddef>
#include <expected>
#include <functional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>

#include "sentrel_client/error/auth_error.hpp"
#include "sentrel_client/models/extra_claims.hpp"

namespace sentrel_client::models {

inline constexpr std::size_t max_extra_claims_bytes = 4096;

using ReservedClaimNames = std::set<std::string, std::less<>>;

// The member names the claims records write for their own fields; built once, on first use.
const ReservedClaimNames& reserved_claim_names();

error::AuthError reserved_claim_name_error(std::string_view name);

// Refuses the first reserved name met in the order of `names`.
template <std::ranges::input_range Names>
    requires std::convertible_to<std::ranges::range_reference_t<Names>, std::string_view>
std::expected<void, error::AuthError> reject_reserved_claim_names(Names&& names) {
    const ReservedClaimNames& reserved = reserved_claim_names();
    for (std::string_view name : names) {
        if (reserved.contains(name)) return std::unexpected(reserved_claim_name_error(name));
    }
    return {};
}

// The names of an extra-claims map, in the map's order.
inline std::expected<void, error::AuthError> reject_reserved_claim_names(const ExtraClaims& claims) {
    return reject_reserved_claim_names(std::views::keys(claims));
}

// Refuses extra claims whose compact JSON text exceeds max_extra_claims_bytes.
std::expected<void, error::AuthError> validate_extra_claims_size(const ExtraClaims& claims);

}  // namespace sentrel_client::models
