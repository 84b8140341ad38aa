#pragma once
// A hand-written HTTP/2 client (prior knowledge, clear text) that sends whatever frames a test
// builds, abusive ones included, and reads the server's frames back.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raw_tcp.hpp"

struct nghttp2_hd_inflater;

namespace sentrel::testing::h2 {

enum FrameType : std::uint8_t {
    DATA = 0,
    HEADERS = 1,
    PRIORITY = 2,
    RST_STREAM = 3,
    SETTINGS = 4,
    PING = 6,
    GOAWAY = 7,
    WINDOW_UPDATE = 8,
    CONTINUATION = 9,
};
enum Flag : std::uint8_t { END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4 };
inline constexpr std::uint32_t ENHANCE_YOUR_CALM = 0xb;
inline constexpr std::uint32_t REFUSED_STREAM = 0x7;

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {});
std::string u32(std::uint32_t value);

// HPACK pieces, without Huffman coding.
std::string hpack_integer(std::uint64_t value, int prefix_bits, std::uint8_t flags);
// A literal field that stays out of the dynamic table.
std::string hpack_literal(std::string_view name, std::string_view value);
// A literal field that enters the dynamic table (index 62 until the next one).
std::string hpack_indexed_literal(std::string_view name, std::string_view value);
// The request pseudo-fields of `method` `path` on localhost.
std::string request_head(std::string_view method, std::string_view path);

class Client {
public:
    // Connects and sends the preface with an empty SETTINGS frame.
    explicit Client(unsigned short port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool send(std::string_view bytes) { return tcp_.send(bytes); }
    bool send_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {}) {
        return tcp_.send(frame(type, flags, stream, payload));
    }
    // A header block in a HEADERS frame and as many CONTINUATION frames as it needs.
    bool send_header_block(std::uint32_t stream, std::string_view block, bool end_stream);
    // A request in one HEADERS frame.
    bool send_request(std::uint32_t stream, std::string_view method, std::string_view path, bool end_stream = true);

    // Sends up to `bytes` body bytes of zeros, as far as the server's flow-control windows let;
    // the number sent.
    std::size_t send_data(std::uint32_t stream, std::size_t bytes, bool end_stream = false);

    // Reads frames until `done` holds, the connection closes or `timeout` passes; SETTINGS
    // frames are acknowledged and response heads decoded on the way. True when `done` held.
    template <class Done>
    bool read_until(Done done, std::chrono::milliseconds timeout);

    // The :status of the stream's response head: 0 until one arrived.
    int status(std::uint32_t stream) const;
    // A field of the stream's response head (names in lower case).
    std::optional<std::string> header(std::uint32_t stream, std::string_view name) const;
    // The stream's response body so far.
    std::string body(std::uint32_t stream) const;
    bool ended(std::uint32_t stream) const;
    std::optional<std::uint32_t> reset_code(std::uint32_t stream) const;
    std::optional<std::uint32_t> goaway_code() const { return goaway_code_; }
    std::optional<std::uint32_t> peer_setting(std::uint16_t id) const;
    bool closed() const { return closed_; }

    // Waits for the response of the stream to end; its status, 0 when none came.
    int wait_response(std::uint32_t stream, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until the server closes the connection.
    bool wait_closed(std::chrono::milliseconds timeout);

private:
    bool read_frame(std::chrono::milliseconds timeout);
    void take(const Frame& frame);

    RawTcp tcp_;
    std::string input_;
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::string header_block_;
    std::map<std::uint32_t, int> statuses_;
    std::map<std::uint32_t, std::map<std::string, std::string, std::less<>>> headers_;
    std::map<std::uint32_t, std::string> bodies_;
    std::map<std::uint32_t, bool> ended_;
    std::map<std::uint32_t, std::uint32_t> resets_;
    std::map<std::uint16_t, std::uint32_t> settings_;
    // Send windows by stream (0: the connection); absent ones hold the initial size.
    std::map<std::uint32_t, std::int64_t> windows_;
    std::optional<std::uint32_t> goaway_code_;
    bool closed_ = false;
};

template <class Done>
bool Client::read_until(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (closed_ || left.count() <= 0) return done();
        read_frame(left);
    }
    return true;
}

}  // namespace sentrel::testing::h2
