/*
 * Drives HTTP load from coroutines. drive_load creates one event loop per thread, deals the
 * connections out to the loops in turn and starts the threads; each connection then sends requests
 * one after another until a shared deadline. Connections on different loops meet in one Counters
 * object, hence its atomic tallies and once_flag. The threads are joined before the counters are
 * read into the LoadResult.
 */
#include "load/load_generator.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "load/core_split.hpp"

namespace sentrel::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Counters {
    std::atomic<std::uint64_t> answered = 0;
    std::atomic<std::uint64_t> refused = 0;
    std::once_flag refusal_recorded;
    std::string first_refusal;

    std::atomic<double> load_processor_seconds = 0;

    // Takes a callable rather than a text, so that the message is built just for the first
    // refusal.
    void refuse(const auto& describe) {
        ++refused;
        std::call_once(refusal_recorded, [&] { first_refusal = describe(); });
    }
};

asio::awaitable<void> run_connection(tcp::endpoint server, Clock::time_point until, const RequestMaker& make_request,
                                     std::uint64_t seed, Counters& counters) {
    const auto use = asio::as_tuple(asio::use_awaitable);
    std::mt19937_64 random(seed);
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::beast::flat_buffer buffer;
    while (Clock::now() < until) {
        if (!socket.is_open()) {
            auto [connect_error] = co_await socket.async_connect(server, use);
            if (connect_error) {
                counters.refuse([&] { return "cannot connect: " + connect_error.message(); });
                // A failed connect leaves the socket open; without this close the next turn would
                // skip connecting and write to an unconnected socket.
                socket.close();
                continue;
            }
            socket.set_option(tcp::no_delay(true));
            // Bytes left over from the previous connection must not be parsed as the start of an
            // answer on the new one.
            buffer.clear();
        }
        BenchRequest request;
        request.version(11);
        request.set(http::field::host, "127.0.0.1");
        // One make_request serves the connections of all threads, so it must bear concurrent
        // calls; `random` and `request` belong to this connection.
        make_request(random, request);
        request.prepare_payload();
        auto [write_error, written] = co_await http::async_write(socket, request, use);
        http::response<http::string_body> response;
        boost::system::error_code read_error;
        if (!write_error) std::tie(read_error, std::ignore) = co_await http::async_read(socket, buffer, response, use);
        if (write_error || read_error) {
            counters.refuse([&] { return "connection broken: " + (write_error ? write_error : read_error).message(); });
            socket.close();
            continue;
        }
        if (response.result() == http::status::ok) {
            ++counters.answered;
        } else {
            counters.refuse([&] { return fmt::format("status {}: {}", response.result_int(), response.body()); });
        }
        if (!response.keep_alive()) socket.close();
    }
}

// The clock counts the calling thread alone, so each load thread has to call this itself, after
// its loop has run.
double thread_processor_seconds() {
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace

double LoadResult::load_busy(const LoadShape& shape) const {
    // Threads beyond the listed cores add no capacity: 4 threads on 2 cores that used 15 s in a 10
    // s run give 15 / (10 * 2) = 0.75.
    const auto cores = shape.cores.empty() ? shape.threads : std::min<std::size_t>(shape.threads, shape.cores.size());
    return seconds > 0 ? load_processor_seconds / (seconds * static_cast<double>(cores)) : 0;
}

LoadResult drive_load(unsigned short port, const LoadShape& shape, const RequestMaker& make_request) {
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    Counters counters;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (unsigned i = 0; i < shape.threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));

    const auto started = Clock::now();
    const auto until = started + shape.duration;
    std::random_device entropy;
    for (unsigned i = 0; i < shape.connections; ++i) {
        const std::uint64_t seed = (std::uint64_t{entropy()} << 32) | entropy();
        // 64 connections on 4 loops make 16 on each; the modulo needs at least one thread in the
        // shape.
        asio::co_spawn(*loops[i % loops.size()], run_connection(server, until, make_request, seed, counters),
                       asio::detached);
    }
    std::vector<std::jthread> threads;
    for (auto& loop : loops) {
        threads.emplace_back([&loop, &shape, &counters] {
            pin_this_thread(shape.cores);
            loop->run();
            counters.load_processor_seconds += thread_processor_seconds();
        });
    }
    // Joins the threads. A loop's run() returns once its connections have passed the deadline and
    // finished their last request, so the counters are final below and `seconds` includes that
    // tail.
    threads.clear();

    return LoadResult{.answered = counters.answered, .refused = counters.refused,
                      .seconds = std::chrono::duration<double>(Clock::now() - started).count(),
                      .first_refusal = std::move(counters.first_refusal),
                      .load_processor_seconds = counters.load_processor_seconds};
}

}  // namespace sentrel::bench
