#pragma once
// A plain HTTP server on 127.0.0.1 that answers GET requests from a table of canned answers,
// for key-set downloads in tests. Unknown paths answer 404 with an empty body.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sentrel::testing {

class KeySetServer {
public:
    KeySetServer();
    ~KeySetServer();

    void serve(const std::string& path, std::string body, int status = 200);
    // Answers the path with 302 to `location` and an empty body.
    void redirect(const std::string& path, std::string location);
    // The URL of a path on this server.
    std::string url(const std::string& path) const;
    // How many requests reached the path.
    int hits(const std::string& path) const;

private:
    struct Answer {
        int status;
        std::string body;
        std::string location;  // sent as the Location header when not empty
    };
    void accept_loop();

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
    std::thread thread_;
};

}  // namespace sentrel::testing
