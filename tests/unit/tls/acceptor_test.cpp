/*
 * Runs a real HTTPS server on loopback and calls it with curl to see what create_openssl_acceptor
 * makes of its settings. The fixture holds a set of keys and certificates; params gives working
 * settings for a test to alter, serve turns them into a running server and stores its port, and
 * get sends a request to that port, so serve has to come first. A status of 0 means that no HTTP
 * reply arrived, which the tests take as a refused handshake. The last test starts no server and
 * looks only at the errors for bad settings.
 */
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"
#include "support/test_pki.hpp"
#include "tls/acceptor.hpp"

namespace sentrel::tls {
namespace {

using config::TlsParams;
using namespace sentrel::testing;

class TlsTest : public ::testing::Test {
protected:
    // Filled by position with file paths, key before certificate. They are all strings, so a swap
    // would compile and show up only when the files are loaded.
    TlsParams params() const {
        return TlsParams{pki.server_key.string(), pki.server_cert.string(), pki.ca_cert.string(), std::nullopt,
                         std::nullopt};
    }

    // A server whose one handler answers the size of the stored client certificate.
    std::unique_ptr<http::Server> serve(const TlsParams& tls) {
        auto acceptor = create_openssl_acceptor(tls);
        EXPECT_TRUE(acceptor) << acceptor.error().message();
        // EXPECT_TRUE only records the failure, and ASSERT cannot be used in a function that
        // returns a value, hence the explicit return.
        if (!acceptor) return nullptr;
        auto server = std::make_unique<http::Server>(
            [] {
                auto app = std::make_shared<http::App>();
                app->set_fallback([](http::Request& request) -> boost::asio::awaitable<http::Response> {
                    // Null when the client presented no certificate, so the reply's body shows
                    // whether one reached the handler.
                    const auto* peer = request.connection_data->get<PeerCertificateDer>();
                    co_return http::Response::text(200, peer ? "der " + std::to_string(peer->der.size()) : "none");
                });
                return app;
            },
            http::ServerSettings{.workers = 2});
        // This hook is what stores the certificate that the handler looks up; it is set before the
        // start so that it covers the first connection too.
        server->set_connection_hook(&extract_openssl_peer_certificate);
        port = free_loopback_port();
        // The result converts to true on an error, so false means that the port is bound.
        EXPECT_FALSE(server->bind_tls("127.0.0.1:" + std::to_string(port), *acceptor));
        server->start();
        return server;
    }

    HttpReply get(std::vector<std::string> arguments) {
        // Makes curl verify the server against the test CA, so a 200 also shows that the server's
        // certificate was accepted.
        arguments.insert(arguments.begin(), {"--cacert", pki.ca_cert.string()});
        return curl("https://127.0.0.1:" + std::to_string(port) + "/", arguments);
    }

    TempDir dir;
    // Built from dir, so it has to be declared after it.
    TestPki pki{dir};
    unsigned short port = 0;
};

TEST_F(TlsTest, DefaultProfileOffersTls12AndTls13Only) {
    auto server = serve(params());
    // The first option sets only the lowest version, so the maximum is needed to keep curl from
    // using TLS 1.3.
    EXPECT_EQ(get({"--tlsv1.2", "--tls-max", "1.2"}).status, 200);
    EXPECT_EQ(get({"--tlsv1.3"}).status, 200);
    // OpenSSL's usual security level would stop the client from offering TLS 1.1 at all. Level 0
    // lifts that, so the refusal comes from the server.
    EXPECT_EQ(get({"--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0"}).status, 0);
}

TEST_F(TlsTest, CustomListSplitsIntoTls13SuitesAndTls12Ciphers) {
    struct Case {
        std::string suites;
        bool tls12;                // a TLS 1.2 client with ECDHE-ECDSA-AES128-GCM-SHA256
        bool tls13_aes128;         // a TLS 1.3 client offering only TLS_AES_128_GCM_SHA256
    };
    // A list with only a TLS 1.3 suite leaves nothing for the TLS 1.2 client, and AES-256 alone
    // shuts out the AES-128 one. A list with only a TLS 1.2 cipher keeps the default TLS 1.3
    // suites, so AES-128 still connects there. Blank entries name nothing: TLS 1.2 is refused and
    // TLS 1.3 stays at its defaults.
    const std::vector<Case> cases = {
        {"TLS_AES_256_GCM_SHA384", false, false},
        {"ECDHE-ECDSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256", true, true},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true, true},
        {" : :", false, true},
    };
    for (const auto& c : cases) {
        TlsParams tls = params();
        tls.tls_cipher_suites = c.suites;
        auto server = serve(tls);
        EXPECT_EQ(get({"--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256"}).status == 200, c.tls12)
            << c.suites;
        EXPECT_EQ(get({"--tlsv1.3", "--tls13-ciphers", "TLS_AES_128_GCM_SHA256"}).status == 200, c.tls13_aes128)
            << c.suites;
    }
}

TEST_F(TlsTest, ClientCertificatesAreOptionalAndVerifiedWhenPresented) {
    auto server = serve(params());
    const auto none = get({});
    EXPECT_EQ(none.body, "none");
    const auto trusted = get({"--cert", pki.client_cert.string(), "--key", pki.client_key.string()});
    EXPECT_EQ(trusted.status, 200) << trusted.error;
    EXPECT_TRUE(trusted.body.starts_with("der ")) << trusted.body;
    const auto untrusted = get({"--cert", pki.rogue_cert.string(), "--key", pki.rogue_key.string()});
    EXPECT_EQ(untrusted.status, 0);

    TlsParams rogue_trust = params();
    // With the other CA configured the two outcomes swap, which shows that this setting decides
    // who is accepted and not the CA of the server's own certificate.
    rogue_trust.client_ca_cert_chain = pki.rogue_ca_cert.string();
    // Assigning alone would keep the old server alive until serve had returned the new one.
    server.reset();
    server = serve(rogue_trust);
    EXPECT_EQ(get({"--cert", pki.rogue_cert.string(), "--key", pki.rogue_key.string()}).status, 200);
    EXPECT_EQ(get({"--cert", pki.client_cert.string(), "--key", pki.client_key.string()}).status, 0);
}

TEST_F(TlsTest, AlpnSelectsHttp2AndHttp11) {
    auto server = serve(params());
    const auto h2 = get({"--http2"});
    EXPECT_EQ(h2.status, 200);
    // curl falls back to HTTP/1.1 when the server does not select h2, so a status of 200 alone
    // would not prove the choice.
    EXPECT_EQ(h2.http_version, "2");
    const auto h1 = get({"--http1.1"});
    EXPECT_EQ(h1.status, 200);
    EXPECT_EQ(h1.http_version, "1.1");
}

TEST_F(TlsTest, FailuresNameTheirCause) {
    const std::string missing = (dir.path() / "missing.pem").string();
    struct Case {
        std::function<void(TlsParams&)> change;
        std::string text_start;
    };
    // Each case spoils one setting. Texts that end in a colon and a space are followed by a detail
    // that is not compared, which is why only the start is checked. In the last two cases a
    // lower-case name and a leading space keep the entry from counting as a TLS 1.3 suite, so it
    // lands in the TLS 1.2 list and is rejected there.
    const std::vector<Case> cases = {
        {[&](TlsParams& p) { p.server_private_key = missing; },
         "Failed to read server private key file: No such file or directory"},
        {[&](TlsParams& p) { p.server_private_key = pki.server_cert.string(); },
         "Failed to load server private key from PEM: "},
        {[&](TlsParams& p) { p.server_certificate = missing; },
         "Failed to read server certificate file at " + missing + ": No such file or directory"},
        {[&](TlsParams& p) { p.server_certificate = pki.server_key.string(); },
         "Failed to load server certificate from PEM at " + pki.server_key.string() + ": "},
        {[&](TlsParams& p) { p.server_ca_chain = missing; },
         "Failed to read server CA chain file at " + missing + ": No such file or directory"},
        {[&](TlsParams& p) { p.client_ca_cert_chain = missing; },
         "Failed to read client CA certificate chain file: No such file or directory"},
        {[&](TlsParams& p) { p.tls_cipher_suites = "tls_aes_128_gcm_sha256"; }, "Failed to set TLS 1.2 cipher list: "},
        {[&](TlsParams& p) { p.tls_cipher_suites = " TLS_AES_128_GCM_SHA256"; }, "Failed to set TLS 1.2 cipher list: "},
    };
    for (const auto& c : cases) {
        TlsParams tls = params();
        c.change(tls);
        const auto acceptor = create_openssl_acceptor(tls);
        ASSERT_FALSE(acceptor) << c.text_start;
        EXPECT_EQ(acceptor.error().kind(), sentrel_client::error::AuthError::Kind::Config);
        EXPECT_TRUE(acceptor.error().text().starts_with(c.text_start)) << acceptor.error().text();
    }
}

}  // namespace
}  // namespace sentrel::tls
