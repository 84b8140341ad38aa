#pragma once
// A server on a loopback port that takes one connection and serves it as `serve` says, on a
// thread of its own: a peer that answers wrongly, or never.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace sentrel::testing {

class OneConnectionServer {
public:
    using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

    explicit OneConnectionServer(Serve serve)
        : acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          thread_([this, serve = std::move(serve)] {
              boost::asio::ip::tcp::socket socket(context_);
              acceptor_.accept(socket);
              serve(socket);
          }) {}
    ~OneConnectionServer() { thread_.join(); }
    OneConnectionServer(const OneConnectionServer&) = delete;
    OneConnectionServer& operator=(const OneConnectionServer&) = delete;

    // "<scheme>://127.0.0.1:<port>".
    std::string url(std::string_view scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Declared last: it starts once the acceptor listens.
    std::thread thread_;
};

// Reads until the client hangs up.
inline void read_until_closed(boost::asio::ip::tcp::socket& socket) {
    char request[4096];
    boost::system::error_code error;
    while (!error) socket.read_some(boost::asio::buffer(request), error);
}

}  // namespace sentrel::testing
