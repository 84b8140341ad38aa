/*
 * Takes three database URLs from the environment or, when one is missing, has a shell script start
 * servers and reads their URLs back from the file "env" in a directory named after the process id.
 * The constructor sets started_in_ just before it runs the script, and the destructor reads it to
 * decide whether there is anything to stop.
 */
#include "load/test_services.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include <unistd.h>

namespace sentrel::bench {
namespace {

const std::string services_script = std::string(SENTREL_SOURCE_DIR) + "/scripts/test-services.sh";

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset name, from which no string may be built; unset and empty thus
    // look alike to the constructor.
    return value ? value : "";
}

// The "export NAME=value" lines that the script writes.
std::map<std::string, std::string> read_exports(const std::filesystem::path& file) {
    std::map<std::string, std::string> exports;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view prefix = "export ";
        const auto equals = line.find('=');
        if (!line.starts_with(prefix) || equals == std::string::npos) continue;
        // The split is at the first '=', so "export A=b=c" stores "b=c" under "A"; a repeated name
        // keeps its last value.
        exports[line.substr(prefix.size(), equals - prefix.size())] = line.substr(equals + 1);
    }
    return exports;
}

}  // namespace

TestServices::TestServices()
    : postgres_url(environment("SENTREL_TEST_POSTGRES_URL")),
      mysql_url(environment("SENTREL_TEST_MYSQL_URL")),
      redis_url(environment("SENTREL_TEST_REDIS_URL")) {
    // One missing URL is enough to start the set, and all three are then replaced, so given and
    // started servers do not mix.
    if (!postgres_url.empty() && !mysql_url.empty() && !redis_url.empty()) return;
    started_in_ = std::filesystem::temp_directory_path() / ("sentrel-bench-services-" + std::to_string(::getpid()));
    const std::string start = services_script + " start " + started_in_.string();
    if (std::system(start.c_str()) != 0) throw std::runtime_error("cannot start the test services: " + start);
    auto exports = read_exports(started_in_ / "env");
    postgres_url = exports["SENTREL_TEST_POSTGRES_URL"];
    mysql_url = exports["SENTREL_TEST_MYSQL_URL"];
    redis_url = exports["SENTREL_TEST_REDIS_URL"];
}

TestServices::~TestServices() {
    if (started_in_.empty()) return;
    const std::string stop = services_script + " stop " + started_in_.string();
    (void)std::system(stop.c_str());
}

}  // namespace sentrel::bench
