// The SQLite session store on a small volume of its own (an 8 MB tmpfs the test mounts): logins
// fail while the volume is full and work again, without a restart, once space is freed; under a
// steady load the write-ahead log never grows past the volume.

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/store_restart/request_load.hpp"
#include "support/http_client.hpp"
#include "support/services.hpp"
#include "support/sqlite_server.hpp"

namespace sentrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace sentrel::testing;
using namespace std::chrono_literals;

constexpr const char* admin_password = "initial admin secret";
constexpr std::uintmax_t volume_bytes = 8 * 1024 * 1024;

// Who-am-i answers whose session slides would fill the volume once, were the log never
// checkpointed.
constexpr std::size_t answers_per_volume = 2000;
// The soak has shown a bounded log once its slides would have filled the volume this many times:
// the log grows with what is written through it, not with the clock.
constexpr std::size_t soak_volumes = 10;

// The longest the soak may take to get there: five minutes in CI, where it must get there, a
// short while elsewhere; SENTREL_SOAK_SECONDS overrides both.
std::chrono::seconds soak_deadline() {
    if (const char* set = std::getenv("SENTREL_SOAK_SECONDS"); set && *set) return std::chrono::seconds(std::atoi(set));
    return services_required() ? 300s : 20s;
}

// An 8 MB tmpfs, unmounted at the end. Mounting needs root: elsewhere the tests skip, in CI they fail.
class SmallVolume {
public:
    SmallVolume() {
        fs::create_directory(path_);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=8m") == 0;
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return path_; }

    // Writes a file until the volume refuses more.
    void fill() const {
        std::ofstream filler(path_ / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    }
    void free_space() const { fs::remove(path_ / "filler"); }

private:
    TempDir dir_;
    fs::path path_ = dir_.path() / "volume";
    bool mounted_ = false;
};

#define SENTREL_REQUIRE_VOLUME(volume)                                                              \
    do {                                                                                            \
        if ((volume).mounted()) break;                                                              \
        if (::geteuid() == 0 || services_required()) FAIL() << "cannot mount a tmpfs for the test"; \
        GTEST_SKIP() << "mounting a tmpfs needs root";                                              \
    } while (false)

SentrelConfig config_with_sessions_on(const SmallVolume& volume) {
    return {.root_keys = unlimited_logins,
            .tables = "[sessions_store_params]\nbackend = \"sqlite\"\nconnection_url = \"sqlite://" +
                      (volume.path() / "sessions.db").string() + "?mode=rwc\"\n",
            .log_level = "info",
            .environment = {{"SENTREL_INITIAL_ADMIN_PASSWORD", admin_password}}};
}

std::size_t answered(const std::vector<std::unique_ptr<RequestLoad>>& loads) {
    std::size_t count = 0;
    for (const auto& load : loads) count += load->count();
    return count;
}

std::uintmax_t log_bytes(const SmallVolume& volume) {
    std::error_code error;
    const auto size = fs::file_size(volume.path() / "sessions.db-wal", error);
    return error ? 0 : size;
}

TEST(SqliteSmallVolume, LoginsWorkAgainOnceSpaceIsFreed) {
    SmallVolume volume;
    SENTREL_REQUIRE_VOLUME(volume);
    SqliteServer server(config_with_sessions_on(volume));
    ASSERT_TRUE(server.start()) << server.process().stderr_text() << server.process().stdout_text();
    ASSERT_EQ(server.login_reply("_", "admin", admin_password).status, 200);

    volume.fill();
    int refused = 0;
    for (int i = 0; i < 20 && refused == 0; ++i) refused += server.login_reply("_", "admin", admin_password).status != 200;
    EXPECT_GT(refused, 0) << "a login succeeded on every try with the volume full";

    volume.free_space();
    const std::string cookie = server.login("_", "admin", admin_password);
    ASSERT_FALSE(cookie.empty()) << server.process().stdout_text();
    // Enough slides to fill the volume twice over, were the log never checkpointed.
    std::vector<std::unique_ptr<RequestLoad>> loads;
    for (int i = 0; i < 4; ++i) loads.push_back(std::make_unique<RequestLoad>(server.process().port(), who_am_i_request(cookie)));
    for (auto started = std::chrono::steady_clock::now();
         answered(loads) < 2 * answers_per_volume && std::chrono::steady_clock::now() - started < 60s;) {
        std::this_thread::sleep_for(500ms);
        EXPECT_LT(log_bytes(volume), volume_bytes);
    }
    for (auto& load : loads) {
        for (const Answer& answer : load->finish()) ASSERT_EQ(answer.status, 200) << answer.body;
    }
    EXPECT_EQ(server.login_reply("_", "admin", admin_password).status, 200);
}

TEST(SqliteSmallVolume, TheLogStaysSmallUnderASteadyLoad) {
    SmallVolume volume;
    SENTREL_REQUIRE_VOLUME(volume);
    SqliteServer server(config_with_sessions_on(volume));
    ASSERT_TRUE(server.start()) << server.process().stderr_text() << server.process().stdout_text();
    const std::string cookie = server.login("_", "admin", admin_password);
    ASSERT_FALSE(cookie.empty());

    std::vector<std::unique_ptr<RequestLoad>> loads;
    for (int i = 0; i < 4; ++i) loads.push_back(std::make_unique<RequestLoad>(server.process().port(), who_am_i_request(cookie)));
    std::uintmax_t largest = 0;
    for (auto started = std::chrono::steady_clock::now();
         answered(loads) < soak_volumes * answers_per_volume && std::chrono::steady_clock::now() - started < soak_deadline();) {
        std::this_thread::sleep_for(500ms);
        largest = std::max(largest, log_bytes(volume));
    }
    if (services_required()) {
        EXPECT_GE(answered(loads), soak_volumes * answers_per_volume) << "the soak ran out of time before it had written enough";
    }
    std::size_t failed = 0, total = 0;
    for (auto& load : loads) {
        for (const Answer& answer : load->finish()) {
            ++total;
            failed += answer.status != 200;
        }
    }
    EXPECT_EQ(failed, 0u) << "of " << total;
    EXPECT_LT(largest, volume_bytes);
    // Idle, the log is truncated within a few upkeep rounds.
    bool truncated = false;
    for (int i = 0; i < 50 && !truncated; ++i) {
        std::this_thread::sleep_for(100ms);
        truncated = log_bytes(volume) == 0;
    }
    EXPECT_TRUE(truncated) << log_bytes(volume) << " bytes of log after the load";
}

}  // namespace
}  // namespace sentrel::e2e
