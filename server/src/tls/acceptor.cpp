/*
 * Builds the server's OpenSSL context from configured files and a cipher list, and copies a
 * client's certificate out of a connection as DER. The context gets its protocol versions and
 * ciphers first, then the private key, the server certificate with its chain, and last the
 * authorities that client certificates are checked against. The first step that fails ends the
 * build with a configuration error, and the half-made context is freed by its owner. Many of these
 * errors take their reason from OpenSSL's per-thread error queue, so the PEM parsers empty it
 * before they start.
 */
#include "tls/acceptor.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/text_file.hpp"
#include "sentrel_client/error/expected_macros.hpp"
#include "vantor_logger/logger.hpp"

namespace sentrel::tls {

namespace log = vantor_logger;
using sentrel_client::error::AuthError;

namespace {

constexpr std::string_view LOG_TARGET = "sentrel::tls::openssl_config";

// Tells the TLS 1.3 names in a configured list from the TLS 1.2 ones, which OpenSSL sets through a
// different call. The two CCM suites are not in the profile below, so they are on only when the
// list names them.
constexpr std::array<std::string_view, 5> tls13_suite_names{
    "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
    "TLS_AES_128_CCM_SHA256", "TLS_AES_128_CCM_8_SHA256",
};
constexpr const char* profile_tls13_suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// The two DHE entries at the end need Diffie-Hellman parameters in the context, which
// install_ffdhe2048 supplies; the ECDHE ones do not.
constexpr const char* intermediate_tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

// These deleters let each early return free what was made so far. OpenSSL counts references on
// these objects, so freeing ours leaves alone an object that a context still holds.
struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;
using Certificates = std::vector<Certificate>;

// OpenSSL's error queue as one line (emptied by the call).
std::string openssl_errors() {
    std::string text;
    // Takes the oldest error first and removes it; zero means the queue is empty. Two queued
    // errors come out as "first, second".
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> line{};
        ERR_error_string_n(code, line.data(), line.size());
        if (!text.empty()) text += ", ";
        text += line.data();
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

// Maps a failure's reason to the configuration error "<what>: <reason>".
auto config_failure(std::string what) {
    // The returned function keeps its own copy of `what`, because it is called after this one has
    // returned, by the macros or through a named variable.
    return [what = std::move(what)](const std::string& reason) { return AuthError::Config(fmt::format("{}: {}", what, reason)); };
}

// Must run right after the OpenSSL call that failed: another call in between could add to the
// queue or empty it, and the reason would be lost.
AuthError config_error(std::string_view context) { return config_failure(std::string(context))(openssl_errors()); }

// The client CA file is read as bytes; the other files go through the text reader.
std::expected<std::string, std::string> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error).message());
    return content;
}

// The BIO reads straight from `text` without copying it, so the string must outlive the BIO.
std::unique_ptr<BIO, BioDeleter> memory_bio(const std::string& text) {
    return std::unique_ptr<BIO, BioDeleter>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every PEM certificate of the text, in order; the text may hold none. A damaged block fails.
std::expected<Certificates, std::string> parse_certificates(const std::string& pem) {
    // An error left by earlier work on this thread would otherwise be taken below for a damaged
    // certificate.
    ERR_clear_error();
    auto bio = memory_bio(pem);
    Certificates certificates;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certificates.emplace_back(certificate);
    // The loop always ends on a null, at the end of the text as well as at a damaged block. The
    // end shows as "no start line" for the newest error and is dropped; whatever is still queued
    // after that is a real failure.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
    if (ERR_peek_error() != 0) return std::unexpected(openssl_errors());
    return certificates;
}

std::string subject_of(X509* certificate) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the string is copied out before the BIO is
    // freed. RFC 2253 order is the reverse of the stored one: a subject stored as O=b, CN=a reads
    // "CN=a,O=b".
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

bool install_ffdhe2048(SSL_CTX* context) {
    EVP_PKEY_CTX* generator = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* parameters = nullptr;
    const bool made = generator && EVP_PKEY_paramgen_init(generator) == 1 &&
                      EVP_PKEY_CTX_set_dh_nid(generator, NID_ffdhe2048) == 1 &&
                      EVP_PKEY_paramgen(generator, &parameters) == 1;
    EVP_PKEY_CTX_free(generator);
    // The context takes over the parameters only when this call succeeds. On any failure they are
    // still ours and are freed below, where a null from an earlier failure does no harm.
    if (made && SSL_CTX_set0_tmp_dh_pkey(context, parameters) == 1) return true;
    EVP_PKEY_free(parameters);
    return false;
}

// Two server TLS profiles: without a configured list, TLS 1.2 and 1.3 with the intermediate
// ciphers and ffdhe2048; with one, the modern TLS 1.3 profile changed by the list.
std::expected<Context, AuthError> configure_cipher_suites(const std::optional<std::string>& cipher_suites) {
    if (!cipher_suites) {
        log::trace(LOG_TARGET, "configure_cipher_suites", {},
                   "configure_cipher_suites: Enable default cipher suites (mozilla_intermediate_v5)");
        Context context(SSL_CTX_new(TLS_server_method()));
        // The null check comes first, so the later calls never get a missing context; a failure in
        // any of the four gives the same message with OpenSSL's reason behind it.
        if (!context || SSL_CTX_set_cipher_list(context.get(), intermediate_tls12_ciphers) != 1 ||
            SSL_CTX_set_ciphersuites(context.get(), profile_tls13_suites) != 1 || !install_ffdhe2048(context.get()))
            return std::unexpected(config_error("Failed to create TLS acceptor builder with mozilla_intermediate_v5"));
        SSL_CTX_set_options(context.get(), SSL_OP_ALL | SSL_OP_NO_COMPRESSION);
        if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1)
            return std::unexpected(config_error("Failed to set minimum protocol version to TLS 1.2"));
        if (SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1)
            return std::unexpected(config_error("Failed to set maximum protocol version to TLS 1.3"));
        return context;
    }

    log::trace(LOG_TARGET, "configure_cipher_suites", {}, "configure_cipher_suites: Setting custom cipher string: {}",
               *cipher_suites);
    Context context(SSL_CTX_new(TLS_server_method()));
    // TLS 1.3 alone is the starting point. A list of nothing but blanks and colons leaves it as it
    // is, since both vectors below stay empty.
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(context.get(), profile_tls13_suites) != 1)
        return std::unexpected(config_error("Failed to create TLS acceptor builder with mozilla_modern_v5"));
    SSL_CTX_set_options(context.get(), SSL_OP_ALL | SSL_OP_NO_COMPRESSION);

    std::vector<std::string> tls12;
    std::vector<std::string> tls13;
    std::string_view rest = *cipher_suites;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view piece = rest.substr(0, colon);
        // Blank pieces are skipped, so "A::B" gives two names. The match is exact, and any piece
        // that is not one of the five TLS 1.3 names counts as a TLS 1.2 cipher, unknown words
        // included.
        if (piece.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos)
            (std::ranges::find(tls13_suite_names, piece) != tls13_suite_names.end() ? tls13 : tls12).emplace_back(piece);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    // One TLS 1.2 name is enough to lower the minimum to 1.2. TLS 1.3 stays on beside it: with
    // "ECDHE-RSA-AES128-GCM-SHA256" alone, the profile's three TLS 1.3 suites still apply.
    if (!tls12.empty()) {
        if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1)
            return std::unexpected(config_error("Failed to set minimum protocol version to TLS 1.2"));
        if (SSL_CTX_set_cipher_list(context.get(), fmt::format("{}", fmt::join(tls12, ":")).c_str()) != 1)
            return std::unexpected(config_error("Failed to set TLS 1.2 cipher list"));
    } else if (!tls13.empty()) {
        if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1)
            return std::unexpected(config_error("Failed to set minimum protocol version to TLS 1.3"));
    }
    // Replaces the profile's suites instead of adding to them: a list naming only
    // TLS_AES_256_GCM_SHA384 leaves that one suite for TLS 1.3.
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(context.get(), fmt::format("{}", fmt::join(tls13, ":")).c_str()) != 1)
        return std::unexpected(config_error("Failed to set TLS 1.3 cipher suites"));
    return context;
}

// With no authorities the store is empty, so a certificate that a client presents fails
// verification, while a client without one still gets in.
std::expected<void, AuthError> configure_client_cert_verification(SSL_CTX* context, const Certificates& authorities) {
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if (!store)
        return std::unexpected(
            config_error("Failed to create trusted certificate store builder for client certificate verification"));
    // The store takes its own reference to each certificate, so `authorities` stays the caller's
    // and is read again below for the names.
    for (const auto& authority : authorities)
        if (X509_STORE_add_cert(store.get(), authority.get()) != 1)
            return std::unexpected(config_error("Failed to add CA certificate to trusted certificate store builder"));
    // The "set1" call adds a reference for the context, which is why `store` can free its own on
    // return.
    if (SSL_CTX_set1_verify_cert_store(context, store.get()) != 1)
        return std::unexpected(config_error("Failed to set verify cert store in TLS acceptor builder"));
    // The certificate request names the authorities, so that a client holding several
    // certificates can present one they issued.
    for (const auto& authority : authorities)
        if (SSL_CTX_add_client_CA(context, authority.get()) != 1)
            return std::unexpected(config_error("Failed to add CA name to the client certificate request"));
    // Verify a presented certificate, but let clients without one in.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Session resumption with peer verification needs a session id context.
    static constexpr unsigned char session_context[] = "sentrel";
    // The size less one leaves out the terminating zero, so the id is the seven letters.
    SSL_CTX_set_session_id_context(context, session_context, sizeof session_context - 1);
    return {};
}

std::expected<void, AuthError> install_server_key(SSL_CTX* context, const std::string& path) {
    ASSIGN_OR_RETURN(const auto pem, base::read_text_file(path), config_failure("Failed to read server private key file"));
    ERR_clear_error();
    auto bio = memory_bio(pem);
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return std::unexpected(config_error("Failed to load server private key from PEM"));
    // The context takes its own reference, so `key` is released on return whether this works or
    // not.
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1)
        return std::unexpected(config_error("Failed to set server private key in TLS acceptor builder"));
    return {};
}

std::expected<void, AuthError> install_certificates(SSL_CTX* context, const Certificate& certificate,
                                                    Certificates chain) {
    if (SSL_CTX_use_certificate(context, certificate.get()) != 1)
        return std::unexpected(config_error("Failed to set server certificate in TLS acceptor builder"));
    // `chain` is taken by value because its certificates are handed over one by one, in file
    // order, which is the order they are sent in after the server's own.
    for (auto& link : chain) {
        if (SSL_CTX_add_extra_chain_cert(context, link.get()) != 1)
            return std::unexpected(config_error("Failed to add certificate to server CA chain in TLS acceptor builder"));
        // Ownership passes only on success, hence the release after the check: done earlier it
        // would leak a refused certificate, and left out it would free one that the context still
        // uses.
        link.release();  // the context owns it now
    }
    return {};
}

}  // namespace

std::expected<std::shared_ptr<boost::asio::ssl::context>, AuthError>
create_openssl_acceptor(const config::TlsParams& params) {
    ASSIGN_OR_RETURN(Context context, configure_cipher_suites(params.tls_cipher_suites));
    RETURN_IF_ERROR(install_server_key(context.get(), params.server_private_key));

    ASSIGN_OR_RETURN(const auto certificate_pem, base::read_text_file(params.server_certificate),
                     config_failure(fmt::format("Failed to read server certificate file at {}", params.server_certificate)));
    const auto unreadable_certificate =
        config_failure(fmt::format("Failed to load server certificate from PEM at {}", params.server_certificate));
    ASSIGN_OR_RETURN(Certificates certificates, parse_certificates(certificate_pem), unreadable_certificate);
    if (certificates.empty()) return std::unexpected(unreadable_certificate("no PEM certificate found"));
    // Only the first certificate of this file is used. An intermediate placed after it is not
    // sent; it has to be in the chain file.
    Certificate certificate = std::move(certificates.front());

    ASSIGN_OR_RETURN(const auto chain_pem, base::read_text_file(params.server_ca_chain),
                     config_failure(fmt::format("Failed to read server CA chain file at {}", params.server_ca_chain)));
    // A chain file without certificates is accepted, and then the server certificate goes out
    // alone.
    ASSIGN_OR_RETURN(Certificates chain, parse_certificates(chain_pem),
                     config_failure(fmt::format("Failed to load server certificate chain from PEM at {}", params.server_ca_chain)));

    Certificates client_authorities;
    // Without a client CA file, the server's chain doubles as the client authorities. They are
    // copied here because the next call moves `chain` away and leaves nothing to read.
    if (!params.client_ca_cert_chain)
        for (const auto& link : chain) client_authorities.emplace_back(X509_dup(link.get()));
    RETURN_IF_ERROR(install_certificates(context.get(), certificate, std::move(chain)));
    if (params.client_ca_cert_chain) {
        ASSIGN_OR_RETURN(const auto client_pem, read_bytes(*params.client_ca_cert_chain),
                         config_failure("Failed to read client CA certificate chain file"));
        ASSIGN_OR_RETURN(client_authorities, parse_certificates(client_pem),
                         config_failure("Failed to load client CA certificate chain from PEM"));
    }
    for (const auto& authority : client_authorities)
        log::info(LOG_TARGET, "create_openssl_acceptor", {}, "Client CA cert subject: {}", subject_of(authority.get()));
    RETURN_IF_ERROR(configure_client_cert_verification(context.get(), client_authorities));

    // The Asio context takes over the raw pointer and frees it, so our owner must let go of it.
    return std::make_shared<boost::asio::ssl::context>(context.release());
}

// Each path that yields no certificate returns without inserting anything, so a reader of
// `connection_data` sees that as a missing PeerCertificateDer entry.
void extract_openssl_peer_certificate(ssl_st* connection, http::TypeMap& connection_data) {
    if (!connection) return;
    // The "get1" call returns a reference of our own, which the owner frees on return.
    Certificate certificate(SSL_get1_peer_certificate(connection));
    if (!certificate) {
        log::debug(LOG_TARGET, "extract_openssl_peer_certificate", {}, "No peer certificate presented by client");
        return;
    }
    log::debug(LOG_TARGET, "extract_openssl_peer_certificate", {}, "Extracted peer certificate from TLS connection: {}",
               subject_of(certificate.get()));
    // A null pointer makes i2d_X509 allocate the buffer and leave `der` at its start; given a
    // buffer, it would move the pointer past the end.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length < 0) {
        log::error(LOG_TARGET, "extract_openssl_peer_certificate", {}, "Failed to DER-encode peer certificate: {}",
                   openssl_errors());
        return;
    }
    // The bytes are copied into the vector, so OpenSSL's buffer can be freed right after.
    connection_data.insert(PeerCertificateDer{std::vector<unsigned char>(der, der + length)});
    OPENSSL_free(der);
}

}  // namespace sentrel::tls
