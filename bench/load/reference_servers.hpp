#pragma once
// The references that the server's own HTTP ceiling is measured against: nginx answering what
// the server answers (scripts/run-nginx.sh, in a directory of its own), and h2load for HTTP/2
// and TLS loads.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/test_dirs.hpp"

namespace sentrel::bench {

// An answer as the server sent it: what nginx is told to send back.
struct FixedAnswer {
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond the ones nginx sets itself
    std::string body;
};

// The answer of GET `target` on 127.0.0.1:`port`; throws when there is none.
FixedAnswer fetch_answer(unsigned short port, const std::string& target);

// nginx with `workers` worker processes, answering `answer` to every request: HTTP/1.1 on
// port(), HTTP/2 without TLS on h2c_port(), TLS (HTTP/1.1 and HTTP/2) on tls_port() with the
// fixtures' certificate. Stopped when the object goes.
class NginxReference {
public:
    // Throws std::runtime_error when nginx does not start.
    NginxReference(unsigned workers, const FixedAnswer& answer);
    ~NginxReference();
    NginxReference(const NginxReference&) = delete;
    NginxReference& operator=(const NginxReference&) = delete;

    pid_t pid() const { return pid_; }
    unsigned short port() const { return port_; }
    unsigned short h2c_port() const { return h2c_port_; }
    unsigned short tls_port() const { return tls_port_; }

private:
    testing::TempDir dir_;
    unsigned short port_;
    unsigned short h2c_port_;
    unsigned short tls_port_;
    pid_t pid_ = -1;
};

struct H2loadResult {
    double per_second = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
};

// h2load against `url` with `connections` connections on `threads` threads for `seconds`, over
// HTTP/1.1 when `http1`; nothing (with the reason on standard error) when it cannot run or
// reports nothing.
std::optional<H2loadResult> run_h2load(const std::string& url, unsigned connections, unsigned threads, double seconds,
                                       bool http1);

}  // namespace sentrel::bench
