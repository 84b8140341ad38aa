#pragma once
// The control handle of a running HTTP server, and the one-way channel over which start-up hands
// it to a host program that wants to stop the server itself.

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace sentrel::http {
class Server;
}

namespace sentrel::server {

// Stops the server it was made for; does nothing once that server is gone. Any thread may use it.
class ServerHandle {
public:
    explicit ServerHandle(std::weak_ptr<http::Server> server) : server_(std::move(server)) {}

    // Graceful: stop accepting and let the requests in flight finish; otherwise stop at once.
    void stop(bool graceful) const;

private:
    std::weak_ptr<http::Server> server_;
};

struct ServerHandleSlot;

// The sending end: one value at most, from any thread.
class ServerHandleSender {
public:
    explicit ServerHandleSender(std::shared_ptr<ServerHandleSlot> slot) : slot_(std::move(slot)) {}
    // Wakes a receiver still waiting, with nothing.
    ~ServerHandleSender();
    ServerHandleSender(ServerHandleSender&&) noexcept = default;
    ServerHandleSender& operator=(ServerHandleSender&&) = delete;

    // Fails with a text when the receiving end is gone or a handle was sent already.
    std::expected<void, std::string> send(ServerHandle handle);

private:
    std::shared_ptr<ServerHandleSlot> slot_;
};

// The receiving end; dropping it makes a later send fail.
class ServerHandleReceiver {
public:
    explicit ServerHandleReceiver(std::shared_ptr<ServerHandleSlot> slot) : slot_(std::move(slot)) {}
    ~ServerHandleReceiver();
    ServerHandleReceiver(ServerHandleReceiver&&) noexcept = default;
    ServerHandleReceiver& operator=(ServerHandleReceiver&&) = delete;

    // Blocks until the handle arrives; nothing when the sending end went away without one.
    std::optional<ServerHandle> receive();

private:
    std::shared_ptr<ServerHandleSlot> slot_;
};

struct ServerHandleChannel {
    ServerHandleSender sender;
    ServerHandleReceiver receiver;
};
ServerHandleChannel server_handle_channel();

}  // namespace sentrel::server
