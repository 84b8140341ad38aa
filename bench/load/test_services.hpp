#pragma once
// The PostgreSQL, MariaDB and Redis servers for the load: those named by the SENTREL_TEST_*_URL
// variables when they are set, otherwise a throw-away set started with scripts/test-services.sh
// and stopped again when this object goes.

#include <filesystem>
#include <string>

namespace sentrel::bench {

class TestServices {
public:
    // Throws std::runtime_error when the services cannot be started.
    TestServices();
    ~TestServices();
    TestServices(const TestServices&) = delete;
    TestServices& operator=(const TestServices&) = delete;

    std::string postgres_url;
    std::string mysql_url;
    std::string redis_url;

private:
    std::filesystem::path started_in_;
};

}  // namespace sentrel::bench
