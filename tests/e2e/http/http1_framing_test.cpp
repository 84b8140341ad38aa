// HTTP/1.1 framing that a front proxy could read differently from the server: each request is
// answered once, and refusals close the connection. Bodies that clients leave unfinished hold
// no more than the server's body budget.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <iostream>
#include <thread>

#include "support/http_client.hpp"
#include "support/process_memory.hpp"
#include "support/raw_tcp.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using namespace std::chrono_literals;

class Http1Framing : public ::testing::Test {
protected:
    void SetUp() override {
        process = std::make_unique<SentrelProcess>(dir, SentrelConfig{});
        ASSERT_TRUE(process->start()) << process->stderr_text();
    }
    // Everything the server sends before it closes the connection.
    std::string exchange(std::string_view bytes) {
        RawTcp connection(process->port());
        EXPECT_TRUE(connection.send(bytes));
        return connection.receive_until_closed(5s).value_or("(still open after 5 s)");
    }

    TempDir dir;
    std::unique_ptr<SentrelProcess> process;
};

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Status lines in the output.
std::size_t answers_in(std::string_view output) {
    std::size_t count = 0;
    for (auto at = output.find("HTTP/1.1 "); at != std::string_view::npos; at = output.find("HTTP/1.1 ", at + 1))
        count += at + 12 <= output.size() && std::isdigit(static_cast<unsigned char>(output[at + 9]));
    return count;
}

// A request whose body, were it taken as no body, would be served as a second request.
std::string smuggling(std::string_view codings, std::string_view version = "1.1") {
    const std::string hidden = "GET /public/version HTTP/1.1\r\nHost: x\r\n\r\n";
    return "POST /public/version HTTP/" + std::string(version) + "\r\nHost: x\r\nTransfer-Encoding: " +
           std::string(codings) + "\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden;
}

TEST_F(Http1Framing, EachRequestIsAnsweredOnceOrRefusedAndClosed) {
    const std::string version_request = "GET /public/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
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
        // An HTTP/1.0 client gets no interim answer, whatever it expects.
        {"POST /public/version HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 404"},
        {"POST /public/version HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", "HTTP/1.1 400"},
        {"POST /public/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "HTTP/1.1 400"},
        {"GET /public/version HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(33 * 1024, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
        // Many small fields count as one large one, however the reads split them.
        {"GET /public/version HTTP/1.1\r\nHost: x\r\n" + repeated("X-a: b\r\n", 20'000) + "\r\n", "HTTP/1.1 431"},
        {"GET /public/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + repeated("X-a: b\r\n", 3'500) + "\r\n",
         "HTTP/1.1 200"},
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
        EXPECT_EQ(answers_in(output), 1u) << request << "\n---\n" << output;
    }
}

TEST_F(Http1Framing, ChunkedBodiesAndEmptyLinesKeepTheConnection) {
    RawTcp connection(process->port());
    ASSERT_TRUE(connection.send(
        "POST /public/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;name=value\r\nhel\nl\r\n0\r\nTrailer: x\r\n\r\n"
        "\r\nGET /public/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string output = connection.receive_until_closed(5s).value_or("");
    EXPECT_TRUE(output.starts_with("HTTP/1.1 404")) << output << "\nno POST route, but the body was read";
    EXPECT_EQ(answers_in(output), 2u) << output;
    EXPECT_NE(output.find(R"({"version":"0.4.0"})"), std::string::npos) << output;
}

// Heads are parsed from what has arrived; one that comes in pieces is read on until it is whole,
// and one that outgrows the limit piece by piece is refused as a whole one is.
TEST_F(Http1Framing, HeadsArrivingInPiecesAreReadWhole) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"GE", "T /public/ver", "sion HTTP/1.1\r\nHo", "st: x\r\nConnection: close\r", "\n\r\n"}, "HTTP/1.1 200"},
        {{"GET /public/version HTTP/1.1\r\nHost: x\r\nX-Big: ", std::string(20 * 1024, 'b'), std::string(20 * 1024, 'b')},
         "HTTP/1.1 431"},
    };
    for (const auto& [pieces, expected] : cases) {
        RawTcp connection(process->port());
        for (const auto& piece : pieces) {
            ASSERT_TRUE(connection.send(piece));
            std::this_thread::sleep_for(50ms);
        }
        const std::string output = connection.receive_until_closed(5s).value_or("(still open after 5 s)");
        EXPECT_TRUE(output.starts_with(expected)) << output.substr(0, 200);
        EXPECT_EQ(answers_in(output), 1u) << output.substr(0, 200);
    }
}

TEST_F(Http1Framing, TrailerFieldsNeverPassForHeaderFields) {
    // The open CORS policy of the public scope answers an Origin header field, never a trailer.
    const auto chunked_post = [](std::string_view head_field, std::string_view trailer_field) {
        return "POST /public/nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n" +
               std::string(head_field) + "\r\n2\r\nab\r\n0\r\n" + std::string(trailer_field) + "\r\n";
    };
    const std::string in_head = exchange(chunked_post("Origin: https://app.example\r\n", ""));
    EXPECT_NE(in_head.find("Access-Control-Allow-Origin: https://app.example"), std::string::npos) << in_head;
    const std::string in_trailer = exchange(chunked_post("", "Origin: https://app.example\r\n"));
    EXPECT_TRUE(in_trailer.starts_with("HTTP/1.1 404")) << in_trailer;
    EXPECT_EQ(in_trailer.find("Access-Control-Allow-Origin"), std::string::npos) << in_trailer;
}

// Lets this process and the server it starts hold `count` descriptors, where the hard limit allows.
void allow_descriptors(rlim_t count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) limit.rlim_max = count;  // root may raise it
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? count : std::max<rlim_t>(limit.rlim_cur, std::min(count, limit.rlim_max));
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A login whose declared body of 999,000 bytes arrives but for its last byte.
std::string stalled_login() {
    return "POST /login?realm=_ HTTP/1.1\r\nHost: x\r\nContent-Length: 999000\r\n\r\n" + std::string(998'999, 'a');
}

TEST(Http1Bodies, StalledBodiesStayWithinOneBudgetWhileNewClientsAreAnswered) {
    constexpr int stalled_count = 1000;
    allow_descriptors(4 * stalled_count);
    TempDir dir;
    // Every connection comes from loopback: the bound on one peer's connections is off.
    SentrelProcess process(dir, {.root_keys = "max_connections_per_peer = 0\n",
                                 .log_level = "info",
                                 .environment = {{"SENTREL_TEST_BODY_BUDGET_WAIT_SECS", "1"}}});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    const auto pid = pid_listening_on(process.port());
    ASSERT_TRUE(pid);
    const std::size_t before = resident_bytes(*pid);

    std::vector<std::unique_ptr<RawTcp>> stalled;
    std::size_t peak = 0;
    const std::string request = stalled_login();
    for (int i = 0; i < stalled_count; ++i) {
        stalled.push_back(std::make_unique<RawTcp>(process.port()));
        // A server that stopped reading takes no more; the rest stays unsent.
        stalled.back()->send(request, 5ms);
        if (i % 100 == 0) peak = std::max(peak, resident_bytes(*pid));
    }
    const auto asked = std::chrono::steady_clock::now();
    const auto reply = curl(process.url("/public/version"));
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    for (int round = 0; round < 20; ++round) {
        peak = std::max(peak, resident_bytes(*pid));
        std::this_thread::sleep_for(100ms);
    }
    std::cout << "resident memory: " << before / mib << " MiB before, " << peak / mib << " MiB at most under "
              << stalled_count << " stalled bodies\n";
    // The default budget of 64 MiB and the buffers of the connections themselves.
    EXPECT_LT(peak, before + 160 * mib);
}

TEST(Http1Bodies, ABodyWaitingForRoomHasTheLongestHeldBodyFailed) {
    TempDir dir;
    SentrelProcess process(dir, {.environment = {{"SENTREL_TEST_BODY_BUDGET_BYTES", std::to_string(3 * mib / 2)},
                                                 {"SENTREL_TEST_BODY_BUDGET_WAIT_SECS", "1"}}});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    RawTcp holder(process.port());
    holder.send(stalled_login(), 1s);
    std::this_thread::sleep_for(500ms);
    RawTcp newcomer(process.port());
    newcomer.send(stalled_login(), 1s);
    const std::string failed = holder.receive_until_closed(5s).value_or("(still open)");
    EXPECT_TRUE(failed.starts_with("HTTP/1.1 503")) << failed;
    EXPECT_NE(failed.find("Retry-After: 1\r\n"), std::string::npos) << failed;
    EXPECT_NE(failed.find("the memory for request bodies is taken by other uploads; retry later"), std::string::npos)
        << failed;
    // The newcomer got the room: its last byte completes it.
    ASSERT_TRUE(newcomer.send("a"));
    const std::string answered = newcomer.receive(10s).value_or("");
    EXPECT_FALSE(answered.starts_with("HTTP/1.1 503")) << answered;
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 ")) << answered;
}

}  // namespace
}  // namespace sentrel::e2e
