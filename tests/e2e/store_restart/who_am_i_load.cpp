#include "e2e/store_restart/who_am_i_load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sentrel::testing {
namespace {

constexpr auto pause_between_requests = std::chrono::milliseconds(10);

Answer who_am_i(unsigned short port, const std::string& cookie) {
    Answer answer;
    answer.started = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: _ea_=" + cookie +
                                "\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char chunk[4096];
        for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, got);
    }
    ::close(fd);
    answer.ended = std::chrono::steady_clock::now();
    if (reply.starts_with("HTTP/1.1 ") && reply.size() >= 12) answer.status = std::stoi(reply.substr(9, 3));
    const auto body = reply.find("\r\n\r\n");
    if (body != std::string::npos) answer.body = reply.substr(body + 4);
    return answer;
}

}  // namespace

WhoAmILoad::WhoAmILoad(unsigned short port, std::string cookie)
    : port_(port), cookie_(std::move(cookie)), thread_([this] { run(); }) {}

WhoAmILoad::~WhoAmILoad() { finish(); }

std::size_t WhoAmILoad::count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

std::vector<Answer> WhoAmILoad::finish() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return answers_;
}

void WhoAmILoad::run() {
    for (;;) {
        Answer answer = who_am_i(port_, cookie_);
        {
            std::lock_guard lock(mutex_);
            answers_.push_back(std::move(answer));
            if (stopping_) return;
        }
        std::this_thread::sleep_for(pause_between_requests);
    }
}

}  // namespace sentrel::testing
