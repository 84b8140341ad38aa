// The binary with TLS configured, and the start-up failures of binding.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/http_client.hpp"
#include "support/sentrel_process.hpp"
#include "support/test_pki.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using namespace std::chrono_literals;

// Holds a listening socket on the port, so that the server cannot bind it.
class PortBlocker {
public:
    // The port has to be free at this moment. A failed bind or listen is recorded as a test
    // failure, but construction goes on.
    explicit PortBlocker(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
    }
    // Closing gives the port back, so the blocker has to outlive the server's attempt to bind.
    ~PortBlocker() { ::close(fd_); }

private:
    int fd_;
};

// Each test gets a fresh directory and PKI. The order of the members matters: `pki` is built from
// `dir`, and is destroyed before it.
class TlsServer : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir};
};

TEST_F(TlsServer, ServesHttpsOverHttp2AndHttp11WithOptionalClientCertificates) {
    SentrelProcess process(dir, {.tables = tls_params_table(pki)});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    // Given to curl with each request, so that the server's certificate is verified against the
    // test CA instead of the system's store.
    const std::vector<std::string> trust = {"--cacert", pki.ca_cert.string()};
    auto get = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), trust.begin(), trust.end());
        return curl(process.url("/public/version", true), arguments);
    };

    // These first requests present no client certificate and still get their answer, which is the
    // optional half of the test. The expected max-age is one year: 365 days of 86,400 s.
    const auto h2 = get({"--http2"});
    EXPECT_EQ(h2.status, 200) << h2.error;
    EXPECT_EQ(h2.http_version, "2");
    EXPECT_EQ(h2.body, R"({"version":"0.4.0"})");
    EXPECT_EQ(h2.header("Strict-Transport-Security"), "max-age=31536000");
    // `--tlsv1.2` alone sets only the lowest version; with `--tls-max` the connection is held to
    // exactly TLS 1.2.
    const auto h1 = get({"--http1.1", "--tlsv1.2", "--tls-max", "1.2"});
    EXPECT_EQ(h1.http_version, "1.1");
    EXPECT_EQ(h1.header("Strict-Transport-Security"), "max-age=31536000");
    // Refusals and unknown routes carry it too.
    const auto unknown = curl(process.url("/no/such/route", true), trust);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.header("Strict-Transport-Security"), "max-age=31536000");

    EXPECT_TRUE(process.wait_for_stdout("Client CA cert subject: CN=Sentrel Test CA"));
    EXPECT_EQ(get({"--cert", pki.client_cert.string(), "--key", pki.client_key.string()}).status, 200);
    EXPECT_TRUE(process.wait_for_stdout("Extracted peer certificate from TLS connection: CN=trusted client"));
    // A certificate of an unrelated CA is refused in the handshake, with the alert that says so.
    // Over TLS 1.2 the client sees that alert before its handshake ends; over TLS 1.3 it may
    // already be sending its request, and then reads only a closed connection.
    const auto rogue = get({"--tlsv1.2", "--tls-max", "1.2", "--cert", pki.rogue_cert.string(), "--key",
                            pki.rogue_key.string()});
    // Status 0 means that curl got no HTTP response at all, so the refusal came before any request
    // was answered.
    EXPECT_EQ(rogue.status, 0);
    EXPECT_NE(rogue.error.find("unknown ca"), std::string::npos) << rogue.error;
    EXPECT_EQ(process.stdout_text().find("TLS disabled"), std::string::npos);
}

// Three servers run side by side, each on a directory of its own: one with a setting of 600, one
// with 0 and one without TLS. At 0 the header has to be absent, not sent as "max-age=0".
TEST_F(TlsServer, HstsFollowsItsSettingAndNeverGoesOverPlainHttp) {
    SentrelProcess tls(dir, {.root_keys = "hsts_max_age_secs = 600\n", .tables = tls_params_table(pki)});
    ASSERT_TRUE(tls.start()) << tls.stderr_text();
    EXPECT_EQ(curl(tls.url("/public/version", true), {"--cacert", pki.ca_cert.string()}).header("Strict-Transport-Security"),
              "max-age=600");
    TempDir off_dir;
    TestPki off_pki{off_dir};
    SentrelProcess off(off_dir, {.root_keys = "hsts_max_age_secs = 0\n", .tables = tls_params_table(off_pki)});
    ASSERT_TRUE(off.start()) << off.stderr_text();
    EXPECT_FALSE(curl(off.url("/public/version", true), {"--cacert", off_pki.ca_cert.string()})
                     .header("Strict-Transport-Security"));
    TempDir plain_dir;
    SentrelProcess plain(plain_dir, {});
    ASSERT_TRUE(plain.start()) << plain.stderr_text();
    EXPECT_FALSE(curl(plain.url("/public/version")).header("Strict-Transport-Security"));
}

// A TLS client by hand: it connects, waits, then shakes hands offering `alpn` (wire form).
class HandTlsClient {
public:
    // The constructor does all the work, and its outcome is read afterwards through `handshake_ok`
    // and `failure`. No CA is loaded, because an OpenSSL client context does not verify the server
    // unless told to.
    HandTlsClient(unsigned short port, std::chrono::milliseconds before_handshake, std::string_view alpn)
        : context_(SSL_CTX_new(TLS_client_method())), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // The TCP connection is already open here, so the server can accept it and then hears
        // nothing for this long.
        std::this_thread::sleep_for(before_handshake);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        // The offer travels in the ClientHello, so it has to be set before SSL_connect.
        SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
        // OpenSSL's error queue belongs to the thread and outlives a connection. Without the
        // clearing, `failure_` could name an error of an earlier client.
        ERR_clear_error();
        handshake_ok_ = SSL_connect(ssl_) == 1;
        // The reason string is null for an error that OpenSSL has no text for, and a std::string
        // must not be built from null.
        if (!handshake_ok_) failure_ = ERR_reason_error_string(ERR_peek_last_error()) ?: "";
    }
    // SSL_set_fd leaves the ownership of the descriptor with the caller, so SSL_free does not
    // close it and it is closed separately.
    ~HandTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        ::close(fd_);
    }

    bool handshake_ok() const { return handshake_ok_; }
    const std::string& failure() const { return failure_; }
    // The subjects of the CAs that the certificate request named.
    std::vector<std::string> requested_ca_names() const {
        std::vector<std::string> names;
        // The list belongs to the SSL object and is not freed here. It may be null, in which case
        // the result is empty.
        const STACK_OF(X509_NAME)* list = SSL_get_client_CA_list(ssl_);
        for (int i = 0; list && i < sk_X509_NAME_num(list); ++i) {
            char line[256];
            // Writes the slash form, such as "/CN=Sentrel Test CA", cut to fit the buffer.
            X509_NAME_oneline(sk_X509_NAME_value(list, i), line, sizeof line);
            names.emplace_back(line);
        }
        return names;
    }
    // Reads until the server closes; false when it still is open after `limit`.
    bool wait_closed(std::chrono::seconds limit) {
        // The timeout holds for each receive, not for the whole wait: data that keeps arriving
        // starts it anew.
        timeval timeout{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char byte;
        // An orderly close leaves errno untouched, so a stale EAGAIN from an earlier call would
        // pass for a timeout.
        errno = 0;
        while (SSL_read(ssl_, &byte, 1) > 0) {
        }
        // A reset counts as closed too; only an expired receive timeout means that the connection
        // is still open.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }

private:
    SSL_CTX* context_;
    int fd_;
    SSL* ssl_ = nullptr;
    bool handshake_ok_ = false;
    std::string failure_;
};

// Each name follows a byte with its length: 2 for "h2", 8 for "http/1.1". The hex escape ends at
// the "h" because that is no hex digit; a name starting with a to f or a digit would need a split
// literal.
constexpr std::string_view alpn_h2 = "\x02h2";
constexpr std::string_view alpn_h11 = "\x08http/1.1";

TEST_F(TlsServer, HandshakesNameTheClientCasAndRefuseForeignProtocols) {
    SentrelProcess process(dir, {.tables = tls_params_table(pki)});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    HandTlsClient named(process.port(), {}, alpn_h11);
    ASSERT_TRUE(named.handshake_ok()) << named.failure();
    EXPECT_EQ(named.requested_ca_names(), std::vector<std::string>{"/CN=Sentrel Test CA"});
    // Shares no protocol with the server, which has to answer with a fatal alert instead of going
    // on without ALPN.
    HandTlsClient foreign(process.port(), {}, "\x06spdy/1");
    EXPECT_FALSE(foreign.handshake_ok());
    EXPECT_EQ(foreign.failure(), "tlsv1 alert no application protocol");
}

// The handshake starts 1.5 s after the connection, against a limit of 2 s. Counted from the
// accept, the close comes at about 2 s; counted from the end of the handshake it would come at
// about 3.5 s, past the 3 s bound.
TEST_F(TlsServer, TheFirstRequestTimeoutRunsFromTheAcceptHandshakeIncluded) {
    SentrelProcess process(dir, {.tables = tls_params_table(pki),
                                 .environment = {{"SENTREL_TEST_REQUEST_HEAD_TIMEOUT_SECS", "2"}}});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    for (const auto alpn : {alpn_h2, alpn_h11}) {
        const auto accepted = std::chrono::steady_clock::now();
        HandTlsClient client(process.port(), 1500ms, alpn);
        ASSERT_TRUE(client.handshake_ok()) << client.failure();
        // The limit is well above the bound checked next, so a late close fails there, with its
        // own message.
        EXPECT_TRUE(client.wait_closed(10s));
        EXPECT_LT(std::chrono::steady_clock::now() - accepted, 3s) << alpn.substr(1);
    }
}

TEST_F(TlsServer, RefusedCipherListEndsStartUp) {
    SentrelProcess process(dir, {.tables = tls_params_table(pki, "tls_cipher_suites = \"tls_aes_128_gcm_sha256\"\n")});
    EXPECT_FALSE(process.start());
    EXPECT_EQ(process.wait_exit(), 1);
    // Only the start of the line is compared; the detail after the colon is left open.
    EXPECT_TRUE(process.stderr_text().starts_with(
        "Error: \"Authentication server error: Configuration error: Failed to set TLS 1.2 cipher list: "))
        << process.stderr_text();
}

TEST_F(TlsServer, BindFailuresEndStartUpWithTheirLine) {
    for (const bool tls : {false, true}) {
        SentrelProcess process(dir, {.tables = tls ? tls_params_table(pki) : ""});
        // The process already knows its port before it is launched, so the port can be taken in
        // between. After the launch it would be a race with the server.
        PortBlocker blocker(process.port());
        process.launch();
        EXPECT_EQ(process.wait_exit(), 1);
        const std::string context = tls ? "Failed binding the OpenSSL TLS connector" : "Failed binding plain HTTP";
        // The whole of stderr is compared, so any further line fails the test as well.
        EXPECT_EQ(process.stderr_text(), "Error: \"Authentication server error: server initialization error: " + context +
                                             ": Address already in use\"\n");
    }
}

}  // namespace
}  // namespace sentrel::e2e
