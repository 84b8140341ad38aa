#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/drained_reads.hpp"

namespace sentrel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair on loopback: the server's end in a Beast stream, as connections hold it.
struct Loopback {
    asio::io_context context;
    boost::beast::tcp_stream server{context};
    tcp::socket client{context};

    Loopback() {
        tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
        client.connect(acceptor.local_endpoint());
        server.socket() = acceptor.accept();
    }

    void send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }

    // Starts a read of what the server's end has, with `started` run between its start and
    // the loop's turn; what it read, or nothing when it did not end within a second.
    template <class Buffer>
    std::optional<std::string> read(const auto& started) {
        std::array<char, 64> into{};
        std::optional<std::string> received;
        server.async_read_some(Buffer(asio::buffer(into)), [&](boost::system::error_code error, std::size_t count) {
            received = error ? "error: " + error.message() : std::string(into.data(), count);
        });
        started();
        context.restart();
        context.run_for(std::chrono::seconds(1));
        return received;
    }
};

constexpr auto nothing_more = [] {};

// The kernel queues loopback bytes at once, so a read that tries the socket as it starts takes
// only what was sent before it; one that waits for the event takes what was sent after too.
template <class Buffer>
std::optional<std::string> read_after_a_short_read() {
    Loopback pair;
    pair.send("x");
    EXPECT_EQ(pair.read<Buffer>(nothing_more), "x");
    pair.send("a");
    return pair.read<Buffer>([&] { pair.send("b"); });
}

TEST(DrainedReads, AfterAShortReadTheNextReadWaitsForTheSocketsEventInsteadOfTryingFirst) {
    EXPECT_EQ(read_after_a_short_read<DrainedReadBuffer>(), "ab");
    // Asio's own read tries at once: that is the empty receive per answer that is saved.
    EXPECT_EQ(read_after_a_short_read<asio::mutable_buffer>(), "a");
}

TEST(DrainedReads, BytesThatArriveWhileNoReadWaitsAreReadAtOnceByTheNextRead) {
    Loopback pair;
    pair.send("x");
    ASSERT_EQ(pair.read<DrainedReadBuffer>(nothing_more), "x");
    // The loop takes the socket's event while no read waits for it.
    pair.send("later");
    asio::steady_timer turn(pair.context, std::chrono::milliseconds(20));
    turn.async_wait([](boost::system::error_code) {});
    pair.context.restart();
    pair.context.run();
    EXPECT_EQ(pair.read<DrainedReadBuffer>(nothing_more), "later");
}

TEST(DrainedReads, AFullBufferLeavesTheRestToBeReadAndTheEndOfTheStreamIsSeen) {
    Loopback pair;
    pair.send(std::string(64, 'f') + "rest");
    EXPECT_EQ(pair.read<DrainedReadBuffer>(nothing_more), std::string(64, 'f'));
    EXPECT_EQ(pair.read<DrainedReadBuffer>(nothing_more), "rest");
    pair.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(pair.read<DrainedReadBuffer>(nothing_more), "error: End of file");
}

}  // namespace
}  // namespace sentrel::http
