/*
 * Listens on a loopback port and answers one connection at a time on a background thread. Each
 * request's path is counted and looked up in a table that tests fill through serve and redirect,
 * also while the server runs. One mutex guards the table and the counts, because the test's thread
 * and the accepting thread share both.
 */
#include "support/key_set_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace sentrel::testing {

KeySetServer::KeySetServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The zeroed address asks for port 0, so the kernel picks a free one at bind and getsockname
    // has to read it back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since the loop uses the listening socket at once.
    thread_ = std::thread([this] { accept_loop(); });
}

KeySetServer::~KeySetServer() {
    // The flag goes up before shutdown wakes a blocked accept, so the loop sees it and the join
    // can return.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
}

void KeySetServer::serve(const std::string& path, std::string body, int status) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{status, std::move(body), {}};
}

void KeySetServer::redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{302, {}, std::move(location)};
}

std::string KeySetServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int KeySetServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = hits_.find(path);
    return found == hits_.end() ? 0 : found->second;
}

void KeySetServer::accept_loop() {
    while (!stopping_) {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        std::string request;
        char buffer[4096];
        // The blank line ends the request's head; a body is not waited for.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto received = ::recv(client, buffer, sizeof(buffer), 0);
            if (received <= 0) break;
            request.append(buffer, static_cast<std::size_t>(received));
        }
        // In "GET /keys HTTP/1.1" path_start is 4 and the next space is at 9, which leaves
        // "/keys".
        const auto path_start = request.find(' ') + 1;
        const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
        Answer answer{404, "", {}};
        {
            std::lock_guard lock(mutex_);
            ++hits_[path];
            // Copied under the lock, so the send below needs no lock.
            if (const auto found = answers_.find(path); found != answers_.end()) answer = found->second;
        }
        const std::string location = answer.location.empty() ? "" : "Location: " + answer.location + "\r\n";
        const std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Canned\r\n" + location +
                                     "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                                     answer.body;
        ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(client);
    }
}

}  // namespace sentrel::testing
