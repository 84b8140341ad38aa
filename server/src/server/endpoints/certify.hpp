#pragma once
// Certificate tokens: an ES256 token that binds a client's public key to the identity of its
// session, for services that trust the published certificate key set.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "sentrel_client/codec/record.hpp"
#include "server/endpoints/handler_support.hpp"

namespace sentrel::database {
class RealmStore;
}
namespace sentrel::session {
struct JwtTokenConfig;
}

namespace sentrel::server::endpoints {

struct CertifyRequest {
    std::string verification_key;
    std::vector<std::string> claims;
    bool exclude_sub = false;
};

struct CertifyEndpoint {
    database::RealmStore& realm_store;
    // Null unless certificate token keys are configured.
    const session::JwtTokenConfig* certificate_token;

    // POST /certify: behind the session cookie check. Signs the PEM key of the body together
    // with the session's subject, scheme, realm and the chosen extra claims; the lifetime is the
    // realm's certificate age as stored now.
    Answer<http::Response> certify(http::Request& request, CertifyRequest body) const;
};

}  // namespace sentrel::server::endpoints

template <>
struct sentrel_client::codec::Record<sentrel::server::endpoints::CertifyRequest> {
    using R = sentrel::server::endpoints::CertifyRequest;
    static constexpr std::string_view name = "CertifyRequest";
    static constexpr auto fields = std::tuple{
        field("verification_key", &R::verification_key),
        field("claims", &R::claims).defaulted_to_empty(),
        field("exclude_sub", &R::exclude_sub).defaulted_to_empty(),
    };
};
