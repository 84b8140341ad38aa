#pragma once
// A steady stream of who-am-i requests with one session cookie, recorded with their start times,
// over plain HTTP/1.1 connections of its own (one per request, so a stuck answer shows).

#include <chrono>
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

class WhoAmILoad {
public:
    WhoAmILoad(unsigned short port, std::string cookie);
    ~WhoAmILoad();

    // Answers so far.
    std::size_t count();
    // Stops sending and returns every answer in order.
    std::vector<Answer> finish();

private:
    void run();

    const unsigned short port_;
    const std::string cookie_;
    std::mutex mutex_;
    std::vector<Answer> answers_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace sentrel::testing
