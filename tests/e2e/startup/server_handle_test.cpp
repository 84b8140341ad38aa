// A host program that asks start-up for the server's control handle.

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "config/server_params.hpp"
#include "server/sentrel.hpp"
#include "support/http_client.hpp"
#include "support/process_pools_environment.hpp"
#include "support/sentrel_process.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::server {
namespace {

using sentrel::testing::TempDir;

// Runs the server inside the test process and checks both outcomes of handing its control handle
// to the caller. A test passes the sending end of a channel to start(), which launches start-up on
// the fixture's thread pool and returns a future for its result. The test thread meanwhile uses
// the receiving end, or has already dropped it, and then reads the future.
class ServerHandleTest : public ::testing::Test {
protected:
    // Set in this process's own environment because the server runs in it; TearDown removes it so
    // that later tests do not inherit it.
    void SetUp() override { ::setenv("SENTREL_INITIAL_ADMIN_PASSWORD", "initial-admin-password", 1); }
    void TearDown() override { ::unsetenv("SENTREL_INITIAL_ADMIN_PASSWORD"); }

    std::shared_ptr<const ServerParams> params() const {
        const std::string keys = std::string(SENTREL_SOURCE_DIR) + "/tests/fixtures/keys/";
        auto read = config::read_server_params(
            "host_name = \"127.0.0.1\"\nhost_port = " + std::to_string(port) + "\n" +
            "[session_jwt_params]\njwt_ec_private_key = \"" + keys + "es256_private.pem\"\n" +
            "jwt_ec_public_key = \"" + keys + "es256_public.pem\"\n" +
            "[database_params]\nbackend = \"sqlite\"\nconnection_url = \"sqlite://" +
            (dir.path() / "sentrel.db").string() + "\"\n");
        // Thrown because a function that returns a value cannot use ASSERT.
        if (!read) throw std::runtime_error(read.error());
        return std::make_shared<const ServerParams>(std::move(*read));
    }

    std::future<std::expected<void, AuthError>> start(std::optional<ServerHandleSender> sender) {
        return boost::asio::co_spawn(runtime, start_sentrel(testing::pools(), params(), std::move(sender)), boost::asio::use_future);
    }

    // Members are destroyed in reverse order, so the pool stops and joins its threads before the
    // directory with the database is removed.
    TempDir dir;
    unsigned short port = sentrel::testing::free_loopback_port();
    boost::asio::thread_pool runtime{2};
};

TEST_F(ServerHandleTest, TheCallerGetsAHandleThatStopsTheServer) {
    auto [sender, receiver] = server_handle_channel();
    auto outcome = start(std::move(sender));
    // Start-up hands over the handle once it has a server, so the request below can expect an
    // answer.
    const auto handle = receiver.receive();
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(sentrel::testing::curl("http://127.0.0.1:" + std::to_string(port) + "/public/version").status, 200);
    handle->stop(true);
    // The future is ready only when the start-up coroutine has ended, so a stop without effect
    // would hang here.
    const auto stopped = outcome.get();
    EXPECT_TRUE(stopped.has_value()) << stopped.error().message();
    // The server is gone; the handle stays harmless.
    handle->stop(false);
}

TEST_F(ServerHandleTest, AHandleThatCannotBeHandedOverEndsStartUp) {
    std::optional<ServerHandleSender> sender;
    {
        // Only the sender is moved out; the receiver is destroyed with `channel` at the closing
        // brace, before start-up begins.
        auto channel = server_handle_channel();
        sender.emplace(std::move(channel.sender));
    }
    const auto outcome = start(std::move(sender)).get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "failed to send server handle: the receiving end is gone");
    // Any status but 200 will do, since a refused connection yields no HTTP answer.
    EXPECT_NE(sentrel::testing::curl("http://127.0.0.1:" + std::to_string(port) + "/public/version").status, 200)
        << "the server was dropped";
}

}  // namespace
}  // namespace sentrel::server
