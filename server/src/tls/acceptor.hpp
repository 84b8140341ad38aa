#pragma once
// The server's TLS context from the configured key, certificate, chain, client CAs and ciphers,
// and the connection hook that keeps a client's certificate.

#include <expected>
#include <memory>
#include <vector>

#include "config/tls_params.hpp"
#include "http/type_map.hpp"
#include "sentrel_client/error/auth_error.hpp"

struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace sentrel::tls {

// The certificate a TLS client presented, DER-encoded; kept in the connection's data.
struct PeerCertificateDer {
    std::vector<unsigned char> der;
};

// Client certificates are requested and verified when presented, never required.
std::expected<std::shared_ptr<boost::asio::ssl::context>, sentrel_client::error::AuthError>
create_openssl_acceptor(const config::TlsParams& params);

// Stores the client's certificate, if it presented one, as PeerCertificateDer. Never fails.
void extract_openssl_peer_certificate(ssl_st* connection, http::TypeMap& connection_data);

}  // namespace sentrel::tls
