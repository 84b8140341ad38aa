#pragma once
// Whether the server can serve: both stores answer a round trip in time and no SIGTERM came.
// One probe round runs at a time in the process, and its answer is reused for a while, so a
// flood of readiness checks costs each store at most one probe per reuse period. A probe that
// has not answered by the deadline counts as failed; while it is still out, later rounds count
// that store as failed without sending it another.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace sentrel::database {
class Database;
}
namespace sentrel::session {
class SessionStore;
}

namespace sentrel::server::endpoints {

struct ReadinessSettings {
    std::chrono::milliseconds reuse{1000};
    std::chrono::milliseconds deadline{2000};
};

struct ReadinessState {
    bool draining = false;
    // "credential_store", "session_store": the stores that did not answer in time.
    std::vector<std::string_view> failing;

    bool ready() const { return !draining && failing.empty(); }
};

class Readiness : public std::enable_shared_from_this<Readiness> {
public:
    // Watches for SIGTERM on `executor`, which must outlive the object's use.
    static std::shared_ptr<Readiness> create(std::shared_ptr<database::Database> database,
                                             std::shared_ptr<session::SessionStore> sessions,
                                             boost::asio::any_io_executor executor, ReadinessSettings settings = {});
    ~Readiness();

    // The current state; probes the stores on the caller's executor when the last answer is too old.
    boost::asio::awaitable<ReadinessState> check();
    void begin_draining();

    struct Impl;

private:
    explicit Readiness(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sentrel::server::endpoints
