/*
 * Repeats one request text from a background thread and keeps each answer with its times.
 * Construction starts the thread, which alternates an exchange with a short pause until it sees
 * the stop flag. The answers and that flag share one mutex, not held during an exchange, so
 * counting doesn't wait for a stuck request.
 */
#include "e2e/store_restart/request_load.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/encoding.hpp"

namespace sentrel::testing {
namespace {

constexpr auto pause_between_requests = std::chrono::milliseconds(10);

Answer exchange(unsigned short port, const std::string& request, std::uint32_t source) {
    Answer answer;
    answer.started = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Bounds each wait for data, not the whole exchange: a reply that keeps trickling in can take
    // longer than 10 s.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char chunk[4096];
        // Reads until the peer closes or a wait times out, so the request texts ask for
        // "Connection: close".
        for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, got);
    }
    ::close(fd);
    answer.ended = std::chrono::steady_clock::now();
    // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11 and needs 12 in all; a shorter
    // reply leaves status 0.
    if (reply.starts_with("HTTP/1.1 ") && reply.size() >= 12) answer.status = std::stoi(reply.substr(9, 3));
    const auto body = reply.find("\r\n\r\n");
    if (body != std::string::npos) answer.body = reply.substr(body + 4);
    return answer;
}

}  // namespace

std::string who_am_i_request(const std::string& cookie) {
    return "GET /whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: _ea_=" + cookie + "\r\nConnection: close\r\n\r\n";
}

std::string login_request(const std::string& realm, const std::string& user, const std::string& password) {
    const std::string credentials = user + ":" + password;
    return "POST /login?realm=" + realm + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
           crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()}) +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
}

// `thread_` is declared last, so the mutex, answers and flag exist before `run` uses them.
RequestLoad::RequestLoad(unsigned short port, std::string request, std::uint32_t source)
    : port_(port), request_(std::move(request)), source_(source), thread_([this] { run(); }) {}

RequestLoad::~RequestLoad() { finish(); }

std::size_t RequestLoad::count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

std::vector<Answer> RequestLoad::finish() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Joined with the mutex released, since `run` needs it to store its last answer. A second call
    // skips the join and returns the same answers.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return answers_;
}

void RequestLoad::run() {
    for (;;) {
        Answer answer = exchange(port_, request_, source_);
        {
            std::lock_guard lock(mutex_);
            // Stored before the flag is checked, so the request under way when stopping is kept.
            answers_.push_back(std::move(answer));
            if (stopping_) return;
        }
        std::this_thread::sleep_for(pause_between_requests);
    }
}

}  // namespace sentrel::testing
