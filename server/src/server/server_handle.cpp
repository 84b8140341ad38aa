/*
 * Hands one ServerHandle from the code that starts a server to code waiting for it. Both ends
 * share a ServerHandleSlot, whose mutex guards the handle and flags and whose condition variable
 * wakes receive() once send() has stored a handle or the sender is destroyed.
 */
#include "server/server_handle.hpp"

#include <condition_variable>
#include <utility>

#include "http/server.hpp"
#include "runtime/thread_annotations.hpp"

namespace sentrel::server {

struct ServerHandleSlot {
    runtime::Mutex mutex;
    std::condition_variable arrived;
    std::optional<ServerHandle> handle GUARDED_BY(mutex);
    bool sent GUARDED_BY(mutex) = false;
    bool sender_gone GUARDED_BY(mutex) = false;
    bool receiver_gone GUARDED_BY(mutex) = false;
};

void ServerHandle::stop(bool graceful) const {
    // The locked pointer keeps the server alive during the call.
    if (const auto server = server_.lock()) server->stop(graceful);
}

ServerHandleSender::~ServerHandleSender() {
    // A moved-from sender has no slot and must not report the sending end as gone.
    if (!slot_) return;
    {
        runtime::MutexLock lock(slot_->mutex);
        slot_->sender_gone = true;
    }
    slot_->arrived.notify_all();
}

std::expected<void, std::string> ServerHandleSender::send(ServerHandle handle) {
    {
        runtime::MutexLock lock(slot_->mutex);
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
    runtime::MutexLock lock(slot_->mutex);
    slot_->receiver_gone = true;
}

std::optional<ServerHandle> ServerHandleReceiver::receive() {
    runtime::MutexLock lock(slot_->mutex);
    while (!slot_->sent && !slot_->sender_gone) lock.wait(slot_->arrived);
    // Empties the slot while `sent` stays true, so a second receive() returns nothing at once
    // instead of blocking.
    return std::exchange(slot_->handle, std::nullopt);
}

ServerHandleChannel server_handle_channel() {
    auto slot = std::make_shared<ServerHandleSlot>();
    return {ServerHandleSender(slot), ServerHandleReceiver(slot)};
}

}  // namespace sentrel::server
