#pragma once
// The JSON texts that SQL credential stores keep in text columns, with the error texts that name
// the field. Writing cannot fail: every value written here came from a record or parsed JSON.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "database/errors.hpp"
#include "sentrel_client/models/extra_claims.hpp"
#include "sentrel_client/params/realm_auth_params.hpp"

namespace sentrel::database {

using sentrel_client::models::ExtraClaims;
using sentrel_client::params::RealmAuthParams;
using DigitalCredentials = std::map<std::string, std::string>;

std::string auth_params_json(const RealmAuthParams& params);
std::expected<RealmAuthParams, AuthDbError> parse_auth_params(std::string_view text);

std::string string_list_json(const std::vector<std::string>& list);
// `username` names the credential in the error text.
std::expected<std::vector<std::string>, AuthDbError> parse_roles(std::string_view text, std::string_view username);
// Policy lists that do not parse read as empty.
std::vector<std::string> parse_policies_or_empty(std::string_view text);

std::string extra_claims_json(const ExtraClaims& claims);
std::expected<ExtraClaims, AuthDbError> parse_extra_claims(std::string_view text, std::string_view username);

std::string digital_credentials_json(const DigitalCredentials& credentials);
// `failure` starts the error text, before the reader's own.
std::expected<DigitalCredentials, AuthDbError> parse_digital_credentials(std::string_view text,
                                                                         std::string_view failure);

}  // namespace sentrel::database
