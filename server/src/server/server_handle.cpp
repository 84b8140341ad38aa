#include "server/server_handle.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "http/server.hpp"

namespace sentrel::server {

struct ServerHandleSlot {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<ServerHandle> handle;
    bool sent = false;
    bool sender_gone = false;
    bool receiver_gone = false;
};

void ServerHandle::stop(bool graceful) const {
    if (const auto server = server_.lock()) server->stop(graceful);
}

ServerHandleSender::~ServerHandleSender() {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->sender_gone = true;
    }
    slot_->arrived.notify_all();
}

std::expected<void, std::string> ServerHandleSender::send(ServerHandle handle) {
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->receiver_gone) return std::unexpected(std::string("the receiving end is gone"));
        if (slot_->sent) return std::unexpected(std::string("a server handle was sent already"));
        slot_->handle.emplace(std::move(handle));
        slot_->sent = true;
    }
    slot_->arrived.notify_all();
    return {};
}

ServerHandleReceiver::~ServerHandleReceiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->receiver_gone = true;
}

std::optional<ServerHandle> ServerHandleReceiver::receive() {
    std::unique_lock lock(slot_->mutex);
    slot_->arrived.wait(lock, [&] { return slot_->sent || slot_->sender_gone; });
    return std::exchange(slot_->handle, std::nullopt);
}

ServerHandleChannel server_handle_channel() {
    auto slot = std::make_shared<ServerHandleSlot>();
    return {ServerHandleSender(slot), ServerHandleReceiver(slot)};
}

}  // namespace sentrel::server
