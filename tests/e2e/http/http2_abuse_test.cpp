// HTTP/2 as an attacker without any login speaks it: what a connection can make the server
// hold or do stays bounded, and honest requests are still answered.

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <thread>

#include "support/process_memory.hpp"
#include "support/raw_h2_client.hpp"
#include "support/raw_tcp.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using namespace std::chrono_literals;

// Starts the real server binary and speaks hand-built HTTP/2 frames to it, with raw TCP for the
// HTTP/1.1 comparison. The base fixture starts one server per test and keeps its pid, so that a
// test can compare resident memory before and after a load. Tests then flood, stall or reset
// streams, read the reset, GOAWAY or status codes the client collected, and often finish with an
// ordinary request that must still succeed. The derived fixtures change only the environment,
// which must be complete before the process starts.
constexpr std::uint16_t max_header_list_size_setting = 0x6;
constexpr std::uint16_t max_concurrent_streams_setting = 0x3;

class Http2Abuse : public ::testing::Test {
protected:
    // Settings of the server for the tests of the fixture.
    virtual std::map<std::string, std::string> environment() const { return {}; }
    void SetUp() override {
        // environment() is virtual and is called here rather than in a constructor, so a derived
        // fixture's override takes effect.
        process = std::make_unique<SentrelProcess>(dir, SentrelConfig{.log_level = "info", .environment = environment()});
        ASSERT_TRUE(process->start()) << process->stderr_text();
        // The pid is looked up from the listening port, so the memory figures belong to the
        // process that really serves the requests.
        const auto found = pid_listening_on(process->port());
        ASSERT_TRUE(found);
        pid = *found;
    }
    std::size_t resident() const { return resident_bytes(pid); }
    // An honest request on a new connection still gets its answer.
    void expect_version_answered() {
        // A fresh connection keeps the HPACK state, windows and stream numbers of the abused one
        // out of this check.
        h2::Client client(process->port());
        client.send_request(1, "GET", "/public/version");
        EXPECT_EQ(client.wait_response(1, 5s), 200);
        EXPECT_EQ(client.body(1), R"({"version":"0.4.0"})");
    }

    // Declared before process, so it is destroyed after it: the server is gone before its
    // directory is.
    TempDir dir;
    std::unique_ptr<SentrelProcess> process;
    pid_t pid = 0;
};

// 100,000 one-byte references to a 4 KB dynamic-table entry: 100 KB that decode to 400 MB.
std::string header_bomb() {
    // HPACK counts name, value and 32 bytes for an entry: 3 + 4000 + 32 = 4035, which still fits
    // the default table of 4096. A larger entry would not be stored, and the references below
    // would point at nothing.
    std::string block = h2::hpack_indexed_literal("x-a", std::string(4000, 'a'));
    // The static table ends at index 61, so 62 is the newest dynamic entry; the high bit marks a
    // fully indexed field, which makes each reference one byte.
    block += std::string(100'000, static_cast<char>(0x80 | 62));
    return block;
}

// A stream whose header list outgrows the limit, its head's or its trailers', is reset without
// the rest being decoded; the connection lives on for honest requests until its third such head.
TEST_F(Http2Abuse, HeaderListsAreBoundedAndAdvertised) {
    h2::Client client(process->port());
    // Taken before the first bomb, so the later comparison covers both of them.
    const std::size_t before = resident();
    ASSERT_TRUE(client.send_header_block(1, h2::request_head("GET", "/public/version") + header_bomb(), false));
    ASSERT_TRUE(client.send_request(3, "POST", "/public/version", false));
    // A second header block on an open stream is its trailers, and trailers must end the stream,
    // hence the true.
    ASSERT_TRUE(client.send_header_block(3, header_bomb(), true));
    for (std::uint32_t stream : {1u, 3u}) {
        client.read_until([&] { return client.reset_code(stream).has_value(); }, 5s);
        EXPECT_EQ(client.reset_code(stream), h2::ENHANCE_YOUR_CALM) << stream;
        EXPECT_EQ(client.status(stream), 0) << stream;
    }
    // One bomb decoded in full would take about 400 MB, so a growth under 64 MiB shows that
    // decoding stopped early.
    EXPECT_LT(resident(), before + 64 * mib);
    EXPECT_EQ(client.peer_setting(max_header_list_size_setting), 32u * 1024);
    EXPECT_EQ(client.peer_setting(max_concurrent_streams_setting), 100u);

    // Counted the HPACK way the cookie takes 6 + 16,000 + 32 = 16,038 bytes, well inside the 32
    // KiB limit even with the request head. It also shows that two refused heads have not spoiled
    // the connection.
    const std::string fitting_cookie = h2::request_head("GET", "/public/version") + h2::hpack_literal("cookie", std::string(16'000, 'c'));
    ASSERT_TRUE(client.send_header_block(5, fitting_cookie, true));
    EXPECT_EQ(client.wait_response(5), 200);
    // No single cookie is large, only their sum: 41 fields of 6 + 1000 + 32 bytes make 42,558,
    // past 32,768. After streams 1 and 3 this is the third refused list, so the whole connection
    // ends.
    const std::string repeated_cookies = h2::request_head("GET", "/public/version") + h2::hpack_indexed_literal("cookie", std::string(1000, 'c')) +
                                         std::string(40, static_cast<char>(0x80 | 62));
    ASSERT_TRUE(client.send_header_block(7, repeated_cookies, true));
    EXPECT_TRUE(client.wait_closed(5s));
    EXPECT_EQ(client.goaway_code(), h2::ENHANCE_YOUR_CALM);
    EXPECT_EQ(client.status(7), 0);
    expect_version_answered();
}

// Checks that cancelled requests are dropped rather than worked off: a later request must not wait
// for them.
TEST_F(Http2Abuse, ResetStreamsLeaveNoQueuedWork) {
    // Opened and reset at once, on as many connections as the server lets them reach.
    std::size_t sent = 0;
    // The count runs across connections. When the server closes one, the inner loop breaks and the
    // next connection starts again at stream 1, since stream numbers belong to a connection.
    while (sent < 10'000) {
        h2::Client attacker(process->port());
        std::string burst;
        for (std::uint32_t stream = 1; sent < 10'000; stream += 2, ++sent) {
            burst += h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, stream,
                               h2::request_head("GET", "/whoami?realm=r1"));
            burst += h2::frame(h2::RST_STREAM, 0, stream, h2::u32(0x8));
            // Bursts of about 64 KiB keep many open-and-reset pairs in one write, and a failed
            // send is how the loop learns that the connection is gone.
            if (burst.size() > 64 * 1024 && !attacker.send(std::exchange(burst, {}))) break;
        }
        // Sends the rest that stayed under 64 KiB. After a failed send there is none, because the
        // exchange had already emptied the burst.
        attacker.send(burst);
    }
    const auto asked = std::chrono::steady_clock::now();
    h2::Client client(process->port());
    client.send_request(1, "GET", "/whoami?realm=r1");
    // Any status will do, as the request carries no credentials; 0 would mean that no answer came.
    EXPECT_NE(client.wait_response(1, 10s), 0);
    // The wait above allows 10 s, so an answer that is merely late fails here with its reason
    // instead of looking like a missing one.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the request waited behind the reset streams";
    EXPECT_EQ(process->stdout_text().find("request handling failed"), std::string::npos);
}

TEST_F(Http2Abuse, StreamsWhoseHandlerRunsCountAgainstTheLimit) {
    h2::Client client(process->port());
    std::string burst;
    // Client streams have odd numbers, so counting to 2 * 150 in steps of two opens 150 streams,
    // 50 more than the server advertises.
    for (std::uint32_t stream = 1; stream <= 2 * 150; stream += 2)
        burst += h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, stream, h2::request_head("GET", "/public/version"));
    // One write, so that the requests reach the server together and can overlap.
    ASSERT_TRUE(client.send(burst));
    std::size_t answered = 0;
    std::size_t refused = 0;
    client.read_until(
        [&] {
            // The predicate runs again as frames arrive, so the counts start from zero each time;
            // otherwise a finished stream would be counted repeatedly.
            answered = refused = 0;
            for (std::uint32_t stream = 1; stream <= 2 * 150; stream += 2) {
                answered += client.ended(stream);
                refused += client.reset_code(stream) == h2::REFUSED_STREAM;
            }
            return answered + refused == 150;
        },
        10s);
    EXPECT_EQ(answered + refused, 150u);
    // A lower bound only: a stream that finishes early makes room for a later one, so anything
    // from 100 to 150 answers is right.
    EXPECT_GE(answered, 100u) << "the limit is 100 streams at a time, all of them answerable";
}

TEST_F(Http2Abuse, BufferedBodiesAreBoundedPerConnection) {
    const std::size_t before = resident();
    std::vector<std::unique_ptr<h2::Client>> clients;
    std::vector<std::size_t> accepted(5, 0);
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<h2::Client>(process->port()));
        // Exactly the advertised 100 streams per connection, so the body budget is tested and not
        // the stream limit.
        for (std::uint32_t stream = 1; stream <= 2 * 100; stream += 2)
            clients.back()->send_request(stream, "POST", "/public/version", false);
    }
    // Every stream pushes 990 KB without ending, as far as the windows let.
    const auto until = std::chrono::steady_clock::now() + 3s;
    // Sending is repeated because windows may reopen: send_data reports what it could send, and
    // the short read in each round takes in window updates. Its predicate is never true, so it
    // simply reads for up to 20 ms.
    while (std::chrono::steady_clock::now() < until) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            for (std::uint32_t stream = 1; stream <= 2 * 100; stream += 2)
                accepted[i] += clients[i]->send_data(stream, 990'000 / 8);
            clients[i]->read_until([] { return false; }, 20ms);
        }
    }
    // The budget is 1 MiB, with two default windows of 65,535 bytes as slack for data the server
    // had already allowed. Without a budget, 500 streams of 990 KB could leave 495 MB in memory.
    for (std::size_t i = 0; i < accepted.size(); ++i)
        EXPECT_LE(accepted[i], mib + 2 * 65535) << "connection " << i << " was let send past its budget";
    EXPECT_LT(resident(), before + 64 * mib);
    // Closes the five connections, so that their unfinished bodies are given up before the next
    // upload.
    clients.clear();

    // The budget comes back: one body at the limit still passes.
    h2::Client client(process->port());
    client.send_request(1, "POST", "/public/version", false);
    std::size_t sent = 0;
    client.read_until(
        [&] {
            // Sending happens inside the predicate, so each piece follows the window updates just
            // read. The body is larger than the initial window and can only finish if the server
            // keeps granting room.
            sent += client.send_data(1, 1'000'000 - sent, true);
            return client.ended(1) || client.reset_code(1);
        },
        10s);
    EXPECT_EQ(sent, 1'000'000u);
    EXPECT_EQ(client.status(1), 404) << "POST has no route, but the whole body was read";
}

TEST_F(Http2Abuse, FramesWithoutProgressEndTheConnection) {
    // Each unit is a valid frame that costs the server work but moves no request forward.
    const std::vector<std::pair<std::string, std::string>> floods = {
        {"empty DATA", h2::frame(h2::DATA, 0, 1)},
        {"WINDOW_UPDATE of 1", h2::frame(h2::WINDOW_UPDATE, 0, 0, h2::u32(1))},
        {"PRIORITY", h2::frame(h2::PRIORITY, 0, 3, h2::u32(0) + std::string(1, '\x10'))},
    };
    for (const auto& [name, unit] : floods) {
        h2::Client client(process->port());
        // Leaves stream 1 open, as DATA is only allowed on an open stream.
        client.send_request(1, "POST", "/public/version", false);
        std::string flood;
        for (int i = 0; i < 200; ++i) flood += unit;
        // At most 100 * 200 = 20,000 frames; the loop stops sooner once a send fails.
        for (int round = 0; round < 100 && client.send(flood); ++round) client.read_until([] { return false; }, 1ms);
        EXPECT_TRUE(client.wait_closed(5s)) << name;
        EXPECT_EQ(client.goaway_code(), h2::ENHANCE_YOUR_CALM) << name;
    }
    // A few of them around real requests are no flood.
    h2::Client client(process->port());
    std::string mixed;
    for (std::uint32_t stream = 1; stream <= 2 * 20; stream += 2) {
        // 300 frames before each of 20 requests make 6,000 in total, so a bare count over the
        // connection's life would be too strict here.
        for (int i = 0; i < 300; ++i) mixed += h2::frame(h2::PRIORITY, 0, stream, h2::u32(0) + std::string(1, '\x10'));
        mixed += h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, stream, h2::request_head("GET", "/public/version"));
    }
    ASSERT_TRUE(client.send(mixed));
    // Stream 39 is the last of the 20 requests, 2 * 20 - 1.
    EXPECT_EQ(client.wait_response(39), 200);
    EXPECT_FALSE(client.goaway_code());
}

TEST_F(Http2Abuse, TrickledHeadsAreCutAtTheHeadTimeout) {
    // One header block, a byte at a time, over HTTP/2 (after a first request, whose head the
    // connection's own time-out bounds) and (as before) over HTTP/1.1.
    std::string block = h2::request_head("GET", "/public/version");
    // The 500 fields make both heads far longer than the 79 bytes the loop can send at most, so
    // neither is ever complete and only a deadline can end them.
    for (int i = 0; i < 500; ++i) block += h2::hpack_literal("x-slow", "1");
    const std::string trickled_h2 = h2::frame(h2::HEADERS, h2::END_HEADERS | h2::END_STREAM, 3, block);
    std::string trickled_h1 = "GET /public/version HTTP/1.1\r\n";
    for (int i = 0; i < 500; ++i) trickled_h1 += "X-Slow: 1\r\n";

    h2::Client h2_client(process->port());
    h2_client.send_request(1, "GET", "/public/version");
    ASSERT_EQ(h2_client.wait_response(1), 200);
    RawTcp h1_client(process->port());
    const auto started = std::chrono::steady_clock::now();
    bool h2_open = true;
    bool h1_open = true;
    for (std::size_t at = 0; at < 60 && (h2_open || h1_open); ++at) {
        const auto piece = at == 0 ? 20 : 1;
        // The first 20 bytes cover the 9-byte frame header and the start of the block. After that
        // one byte goes out per round: round 1 sends offset 20, round 2 offset 21. Once a
        // connection is found closed its flag stays false, and it is not written to again.
        h2_open = h2_open && h2_client.send(trickled_h2.substr(at == 0 ? 0 : 19 + at, piece)) &&
                  !h2_client.read_until([&] { return h2_client.closed(); }, 250ms);
        h1_open = h1_open && h1_client.send(trickled_h1.substr(at == 0 ? 0 : 19 + at, piece)) &&
                  h1_client.receive(250ms) == std::nullopt;
    }
    EXPECT_FALSE(h2_open);
    EXPECT_FALSE(h1_open);
    EXPECT_EQ(h2_client.goaway_code(), h2::ENHANCE_YOUR_CALM);
    // Rounds can take 500 ms, so the loop alone could last 30 s; the bound shows that the server
    // ended both heads itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    expect_version_answered();
}

// The same server with its deadlines and waits in seconds.
class Http2Deadlines : public Http2Abuse {
protected:
    std::map<std::string, std::string> environment() const override {
        // The time limits in the tests of this fixture rest on these values: a body timeout of 2 s
        // is checked against 4 s, a head timeout of 1 s against 3 s.
        return {{"SENTREL_TEST_REQUEST_HEAD_TIMEOUT_SECS", "1"},
                {"SENTREL_TEST_BODY_TIMEOUT_SECS", "2"},
                {"SENTREL_TEST_BODY_BUDGET_WAIT_SECS", "1"}};
    }
};

// The same server with a short wait for room in the body budget.
class Http2BodyBudget : public Http2Abuse {
protected:
    std::map<std::string, std::string> environment() const override {
        // Only the wait is shortened. With the 2-second body timeout of Http2Deadlines the stalled
        // uploads could be ended before they fill the budget.
        return {{"SENTREL_TEST_BODY_BUDGET_WAIT_SECS", "1"}};
    }
};

TEST_F(Http2BodyBudget, StalledUploadsHoldingTheBudgetCannotStarveANewUploader) {
    // 70 connections each push a body of 990 KB, and stall: together more than the budget.
    std::vector<std::unique_ptr<h2::Client>> stalled;
    // 70 * 990,000 bytes are 69.3 MB, about 66 MiB, which leaves some margin over the 60 MiB the
    // loop waits for.
    std::vector<std::size_t> sent(70, 0);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        stalled.push_back(std::make_unique<h2::Client>(process->port()));
        stalled.back()->send_request(1, "POST", "/public/version", false);
    }
    // Until, past 60 MiB, the windows stay shut for a whole round.
    std::size_t total = 0;
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        for (std::size_t i = 0; i < stalled.size(); ++i) {
            sent[i] += stalled[i]->send_data(1, 990'000 - sent[i]);
            stalled[i]->read_until([] { return false; }, 3ms);
        }
        const std::size_t now_sent = std::accumulate(sent.begin(), sent.end(), std::size_t{0});
        // The exchange stores the new total and compares the old one with it: equal means that a
        // whole round moved no byte. The size check keeps a slow start from passing for a full
        // budget.
        if (std::exchange(total, now_sent) == now_sent && total >= 60 * mib) break;
    }
    ASSERT_GE(total, 60 * mib) << "the stalled uploads hold the budget";

    h2::Client uploader(process->port());
    uploader.send_request(1, "POST", "/public/version", false);
    std::size_t uploaded = 0;
    // 300,000 bytes are more than the initial window, so the upload completes only if the server
    // finds room for it while the others still hold theirs.
    uploader.read_until(
        [&] {
            uploaded += uploader.send_data(1, 300'000 - uploaded, true);
            return uploader.ended(1) || uploader.reset_code(1);
        },
        15s);
    EXPECT_EQ(uploaded, 300'000u);
    EXPECT_EQ(uploader.status(1), 404) << "POST has no route, but the whole body was read";
}

TEST_F(Http2Deadlines, ABodyEndsAtItsTimeoutCountedFromItsFirstByte) {
    h2::Client client(process->port());
    client.send_request(1, "POST", "/public/version", false);
    const auto started = std::chrono::steady_clock::now();
    // A byte every 300 ms: each read is quick, the body never ends.
    for (int i = 0; i < 20 && !client.ended(1) && !client.reset_code(1); ++i) {
        client.send_data(1, 1);
        client.read_until([&] { return client.ended(1) || client.reset_code(1).has_value(); }, 300ms);
    }
    EXPECT_EQ(client.status(1), 408);
    // A timer restarted by each byte would not fire while the bytes keep coming, so an end within
    // 4 s shows one deadline for the whole body.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(Http2Deadlines, ARefusedHeaderBlockStopsTheHeadTimer) {
    h2::Client client(process->port());
    client.send_request(1, "GET", "/public/version");
    ASSERT_EQ(client.wait_response(1), 200);
    // An upper-case field name: nghttp2 resets the stream without a frame of its own.
    client.send_header_block(3, h2::request_head("GET", "/public/version") + h2::hpack_literal("X-Upper", "1"), true);
    // Waits well past the head timeout of 1 s. A timer still running for the refused block would
    // close the connection in this time.
    client.read_until([&] { return client.closed(); }, 3s);
    EXPECT_TRUE(client.reset_code(3)) << "the stream is refused";
    EXPECT_FALSE(client.goaway_code()) << "and the connection lives on";
    client.send_request(5, "GET", "/public/version");
    EXPECT_EQ(client.wait_response(5), 200);
}

TEST_F(Http2Deadlines, AConnectionWithoutARequestEndsAtTheRequestTimeout) {
    const auto started = std::chrono::steady_clock::now();
    h2::Client preface_only(process->port());
    RawTcp nothing_sent(process->port());
    EXPECT_TRUE(preface_only.wait_closed(5s));
    // An empty string means closed without a byte, as HTTP/2 or HTTP/1.1 was never chosen on this
    // connection.
    EXPECT_EQ(nothing_sent.receive_until_closed(5s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(Http2Deadlines, TrailerFieldsNeverPassForHeaderFields) {
    const std::string origin = h2::hpack_literal("origin", "https://app.example");
    h2::Client client(process->port());
    // Stream 1 is the control: the same request with origin in its head must get the CORS header,
    // or its absence on stream 3 would prove nothing.
    client.send_header_block(1, h2::request_head("POST", "/public/nowhere") + origin, false);
    client.send_data(1, 2, true);
    client.send_header_block(3, h2::request_head("POST", "/public/nowhere"), false);
    client.send_data(3, 2);
    // Here origin arrives after the body, as a trailer, and must not influence the answer.
    client.send_header_block(3, origin, true);
    EXPECT_EQ(client.wait_response(1), 404);
    EXPECT_EQ(client.header(1, "access-control-allow-origin"), "https://app.example");
    EXPECT_EQ(client.wait_response(3), 404);
    EXPECT_EQ(client.header(3, "access-control-allow-origin"), std::nullopt);
}

}  // namespace
}  // namespace sentrel::e2e
