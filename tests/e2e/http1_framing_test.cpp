// HTTP/1.1 framing that a front proxy could read differently from the server: each request is
// answered once, and refusals close the connection.

#include <gtest/gtest.h>

#include "support/raw_tcp.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using namespace std::chrono_literals;

// Each test starts its own server with the default configuration and speaks to it in raw bytes,
// since an HTTP client would not send such malformed framing.
class Http1Framing : public ::testing::Test {
protected:
    void SetUp() override {
        process = std::make_unique<SentrelProcess>(dir, SentrelConfig{});
        ASSERT_TRUE(process->start()) << process->stderr_text();
    }
    // Everything the server sends before it closes the connection.
    std::string exchange(std::string_view bytes) {
        // A fresh connection for each request. The fallback text holds no status line, so a
        // connection left open fails both checks of the caller and shows up in their output.
        RawTcp connection(process->port());
        EXPECT_TRUE(connection.send(bytes));
        return connection.receive_until_closed(5s).value_or("(still open after 5 s)");
    }

    // Declared before `process`, so that the server is gone before its directory is.
    TempDir dir;
    std::unique_ptr<SentrelProcess> process;
};

// Status lines in the output.
std::size_t answers_in(std::string_view output) {
    std::size_t count = 0;
    // "HTTP/1.1 " has nine characters, so offset 9 is the first digit of the status, and 12 leaves
    // room for all three. "HTTP/1.1 200" counts as one; the version at the end of an echoed
    // request line does not.
    for (auto at = output.find("HTTP/1.1 "); at != std::string_view::npos; at = output.find("HTTP/1.1 ", at + 1))
        count += at + 12 <= output.size() && std::isdigit(static_cast<unsigned char>(output[at + 9]));
    return count;
}

// A request whose body, were it taken as no body, would be served as a second request.
std::string smuggling(std::string_view codings, std::string_view version = "1.1") {
    // These 41 bytes are the declared Content-Length. A server that took the POST as having no
    // body would answer them too, making two answers.
    const std::string hidden = "GET /public/version HTTP/1.1\r\nHost: x\r\n\r\n";
    return "POST /public/version HTTP/" + std::string(version) + "\r\nHost: x\r\nTransfer-Encoding: " +
           std::string(codings) + "\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden;
}

TEST_F(Http1Framing, EachRequestIsAnsweredOnceOrRefusedAndClosed) {
    // Asks for the close, because a served HTTP/1.1 request otherwise keeps its connection and
    // `exchange` would run into its limit.
    const std::string version_request = "GET /public/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Each request stands beside the start of its expected answer. "gzip, chunked" gets 400 beside
    // a length but 501 alone. Both the decimal length 18446744073709551616 and the chunk size of a
    // 1 with sixteen hex zeros are 2^64, one more than 64 bits hold.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {smuggling("gzip"), "HTTP/1.1 400"},
        {smuggling("identity"), "HTTP/1.1 501"},
        {smuggling("xchunked"), "HTTP/1.1 501"},
        {smuggling("chunked, identity"), "HTTP/1.1 501"},
        {smuggling("gzip, chunked"), "HTTP/1.1 400"},  // chunked beside a length
        {"POST /public/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501"},
        {smuggling("chunked, chunked"), "HTTP/1.1 400"},
        {smuggling("GZIP"), "HTTP/1.1 400"},
        {smuggling("chunked", "1.0"), "HTTP/1.1 400"},
        {"GET /public/version HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"GET /public/version HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
        {"GET /public/version HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
        {"POST /public/version HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", "HTTP/1.1 400"},
        {"POST /public/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "HTTP/1.1 400"},
        {"GET /public/version HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(33 * 1024, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
        {"POST /public/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", "HTTP/1.1 400"},
        {"POST /public/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"\r\n\r\n" + version_request, "HTTP/1.1 200"},
        {"GET http://x/public/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"GET HTTP://x:8080/public/version?a=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
    };
    for (const auto& [request, expected] : cases) {
        const std::string output = exchange(request);
        EXPECT_TRUE(output.starts_with(expected)) << request << "\n---\n" << output;
        // No answer is as wrong as two: two would mean that body bytes were read as a request.
        EXPECT_EQ(answers_in(output), 1u) << request << "\n---\n" << output;
    }
}

// Both requests go out in one send. The chunk of 5 bytes is "hel", a line feed and "l", so that
// line feed is data and not framing. The extension, the trailer and the empty line before the GET
// must all be consumed for the second request to be found.
TEST_F(Http1Framing, ChunkedBodiesAndEmptyLinesKeepTheConnection) {
    RawTcp connection(process->port());
    ASSERT_TRUE(connection.send(
        "POST /public/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;name=value\r\nhel\nl\r\n0\r\nTrailer: x\r\n\r\n"
        "\r\nGET /public/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string output = connection.receive_until_closed(5s).value_or("");
    EXPECT_TRUE(output.starts_with("HTTP/1.1 404")) << output << "\nno POST route, but the body was read";
    // The 404 to the POST and the version to the GET; only the GET asks for the close.
    EXPECT_EQ(answers_in(output), 2u) << output;
    EXPECT_NE(output.find(R"({"version":"0.4.0"})"), std::string::npos) << output;
}

}  // namespace
}  // namespace sentrel::e2e
