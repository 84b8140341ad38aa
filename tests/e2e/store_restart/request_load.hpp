#pragma once
// A steady stream of one request (a who-am-i with a session cookie, a login), recorded with their
// start times, over plain HTTP/1.1 connections of its own (one per request, so a stuck answer shows).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sentrel::testing {

struct Answer {
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point ended;
    int status = 0;  // 0 when no answer arrived
    std::string body;
};

// The request texts, each on a connection of its own.
std::string who_am_i_request(const std::string& cookie);
std::string login_request(const std::string& realm, const std::string& user, const std::string& password);

class RequestLoad {
public:
    // The requests come from `source`, a loopback address in host order (127.0.0.1 by default):
    // loads from addresses of their own are clients of their own to the account throttle.
    RequestLoad(unsigned short port, std::string request, std::uint32_t source = 0x7f000001);
    ~RequestLoad();

    // Answers so far.
    std::size_t count();
    // Stops sending and returns every answer in order.
    std::vector<Answer> finish();

private:
    void run();

    const unsigned short port_;
    const std::string request_;
    const std::uint32_t source_;
    std::mutex mutex_;
    std::vector<Answer> answers_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace sentrel::testing
