/*
 * Wraps one TCP connection to a loopback port, with poll bounding each wait to send or receive.
 * When the connection cannot be made or has been reset, fd_ is -1: send then fails and receive
 * reports a closed connection.
 */
#include "support/raw_tcp.hpp"

#include <array>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sentrel::testing {

namespace {

bool wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd entry{fd, events, 0};
    // A timeout and a poll error both count as not ready. A hang-up counts as ready, so the send
    // or recv that follows reports it.
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

RawTcp::RawTcp(unsigned short port, const char* source_address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The source address has to be bound before connect, which would otherwise choose one; on
    // failure the reset also skips the connect.
    if (fd_ >= 0 && source_address) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source_address, &source.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
            reset();
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) reset();
}

RawTcp::~RawTcp() {
    if (fd_ >= 0) ::close(fd_);
}

// The timeout bounds each wait, not the whole call, so a slow reader that keeps taking bytes can
// stretch it.
bool RawTcp::send(std::string_view bytes, std::chrono::milliseconds timeout) {
    while (!bytes.empty()) {
        if (fd_ < 0 || !wait_ready(fd_, POLLOUT, timeout)) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// No value means nothing arrived in time, while an empty string means the connection closed or
// failed.
std::optional<std::string> RawTcp::receive(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::string();
    if (!wait_ready(fd_, POLLIN, timeout)) return std::nullopt;
    std::array<char, 64 * 1024> chunk{};
    const ssize_t received = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EINTR)) return std::nullopt;
    if (received <= 0) return std::string();
    return std::string(chunk.data(), static_cast<std::size_t>(received));
}

std::optional<std::string> RawTcp::receive_until_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string all;
    while (true) {
        // Each receive gets only what remains of the one deadline; when it passes, the bytes
        // collected so far are dropped.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const auto chunk = receive(left);
        if (!chunk) return std::nullopt;
        if (chunk->empty()) return all;
        all += *chunk;
    }
}

void RawTcp::reset() {
    if (fd_ < 0) return;
    // Lingering for zero seconds makes close send a RST instead of an orderly FIN.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
}

}  // namespace sentrel::testing
