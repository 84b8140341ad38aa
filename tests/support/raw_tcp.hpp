#pragma once
// A bare TCP connection to a loopback port, for tests that must send what no HTTP client
// would (malformed framing, floods, trickled heads).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel::testing {

class RawTcp {
public:
    // Connects from `source_address` ("127.0.0.2"), when given.
    explicit RawTcp(unsigned short port, const char* source_address = nullptr);
    ~RawTcp();
    RawTcp(const RawTcp&) = delete;
    RawTcp& operator=(const RawTcp&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends all bytes; false when the peer closed or took none of them for `timeout`.
    bool send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The bytes that arrive within `timeout`; an empty text when the peer closed, nothing when
    // no byte came.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Everything until the peer closes; nothing when it is still open after `timeout`.
    std::optional<std::string> receive_until_closed(std::chrono::milliseconds timeout);
    // Closes at once, resetting the connection.
    void reset();

private:
    int fd_ = -1;
};

}  // namespace sentrel::testing
