// The binary with TLS configured, and the start-up failures of binding.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"
#include "support/test_pki.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;

// Holds a listening socket on the port, so that the server cannot bind it.
class PortBlocker {
public:
    explicit PortBlocker(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
    }
    ~PortBlocker() { ::close(fd_); }

private:
    int fd_;
};

class TlsServer : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir};
};

TEST_F(TlsServer, ServesHttpsOverHttp2AndHttp11WithOptionalClientCertificates) {
    SentrelProcess process(dir, {.tables = tls_params_table(pki)});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    const std::vector<std::string> trust = {"--cacert", pki.ca_cert.string()};
    auto get = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), trust.begin(), trust.end());
        return curl(process.url("/public/version", true), arguments);
    };

    const auto h2 = get({"--http2"});
    EXPECT_EQ(h2.status, 200) << h2.error;
    EXPECT_EQ(h2.http_version, "2");
    EXPECT_EQ(h2.body, R"({"version":"0.4.0"})");
    EXPECT_EQ(get({"--http1.1", "--tlsv1.2", "--tls-max", "1.2"}).http_version, "1.1");

    EXPECT_TRUE(process.wait_for_stdout("Client CA cert subject: CN=Sentrel Test CA"));
    EXPECT_EQ(get({"--cert", pki.client_cert.string(), "--key", pki.client_key.string()}).status, 200);
    EXPECT_TRUE(process.wait_for_stdout("Extracted peer certificate from TLS connection: CN=trusted client"));
    // A certificate of an unrelated CA is refused in the handshake, with the alert that says so.
    // Over TLS 1.2 the client sees that alert before its handshake ends; over TLS 1.3 it may
    // already be sending its request, and then reads only a closed connection.
    const auto rogue = get({"--tlsv1.2", "--tls-max", "1.2", "--cert", pki.rogue_cert.string(), "--key",
                            pki.rogue_key.string()});
    EXPECT_EQ(rogue.status, 0);
    EXPECT_NE(rogue.error.find("unknown ca"), std::string::npos) << rogue.error;
    EXPECT_EQ(process.stdout_text().find("TLS disabled"), std::string::npos);
}

TEST_F(TlsServer, RefusedCipherListEndsStartUp) {
    SentrelProcess process(dir, {.tables = tls_params_table(pki, "tls_cipher_suites = \"tls_aes_128_gcm_sha256\"\n")});
    EXPECT_FALSE(process.start());
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_TRUE(process.stderr_text().starts_with(
        "Error: \"Authentication server error: Configuration error: Failed to set TLS 1.2 cipher list: "))
        << process.stderr_text();
}

TEST_F(TlsServer, BindFailuresEndStartUpWithTheirLine) {
    for (const bool tls : {false, true}) {
        SentrelProcess process(dir, {.tables = tls ? tls_params_table(pki) : ""});
        PortBlocker blocker(process.port());
        process.launch();
        EXPECT_EQ(process.wait_exit(), 1);
        const std::string context = tls ? "Failed binding the OpenSSL TLS connector" : "Failed binding plain HTTP";
        EXPECT_EQ(process.stderr_text(), "Error: \"Authentication server error: server initialization error: " + context +
                                             ": Address already in use\"\n");
    }
}

}  // namespace
}  // namespace sentrel::e2e
