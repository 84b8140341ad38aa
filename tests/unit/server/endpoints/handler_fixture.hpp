#pragma once
// Drives the handlers directly: their groups bound to fresh SQLite stores, and requests carrying
// what the scope's middlewares would have put in.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ip_networks.hpp"
#include "database/database.hpp"
#include "http/endpoint.hpp"
#include "http/request.hpp"
#include "server/stores/session_store_factory.hpp"
#include "session/session_store.hpp"
#include "support/run_coroutine.hpp"
#include "sentrel_client/models/admin.hpp"
#include "support/sqlite_store.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::testing {

using PathParams = std::vector<std::pair<std::string, std::string>>;

// The role name of the role routes' paths.
inline PathParams named(const std::string& name) { return {{"name", name}}; }

inline sentrel_client::models::Admin admin_of(std::vector<std::string> realms) {
    sentrel_client::models::Admin admin;
    admin.id = "operator";
    admin.realms = std::move(realms);
    return admin;
}

class HandlerTest : public ::testing::Test {
protected:
    // Runs `body` with fresh stores open, which `database()` and `sessions()` answer meanwhile.
    void with_app(std::function<boost::asio::awaitable<void>(database::Database&)> body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            auto store = take(co_await file_.open());
            auto sessions = take(co_await server::stores::create_session_store_with_collector(session_params(), 3600));
            database_ = store.get();
            sessions_ = sessions.store.get();
            std::exception_ptr failure;
            try {
                co_await body(*store);
            } catch (...) {
                failure = std::current_exception();
            }
            database_ = nullptr;
            sessions_ = nullptr;
            // The loop ends only once the collector's task does.
            sessions.collector->abort();
            if (failure) std::rethrow_exception(failure);
        });
    }

    database::Database& database() const { return *database_; }
    session::SessionStore& sessions() const { return *sessions_; }

    // Answers `call` as the route to the group's `method` does, reading its body first.
    template <class Group, class Method>
    static boost::asio::awaitable<http::Response> serve(const Group& group, Method method, http::Request& call) {
        co_return co_await http::endpoint(group, method)(call);
    }

    // A request as a super administrator's session leaves admin_auth; `body` is sent as JSON
    // unless empty.
    http::Request request(PathParams params = {}, std::string body = {}) const {
        http::Request result;
        result.path_params = std::move(params);
        result.body = std::move(body);
        if (!result.body.empty()) result.headers.set("Content-Type", "application/json");
        result.extensions.insert(admin_of({"_"}));
        return result;
    }

    config::DatabaseParams session_params() const {
        config::DatabaseParams params;
        params.connection_url = "sqlite://" + (sessions_dir_.path() / "sessions.db").string() + "?mode=rwc";
        params.max_connections = 2;
        return params;
    }

    SqliteStoreFile file_;
    TempDir sessions_dir_;
    database::Database* database_ = nullptr;
    session::SessionStore* sessions_ = nullptr;
    base::IpNetworks key_set_networks_;  // none listed
};

// The handlers of the group's methods, as its routes hold them.
template <class Group, class... Methods>
std::vector<http::Handler> handlers_of(const Group& group, Methods... methods) {
    return {http::endpoint(group, methods)...};
}

inline nlohmann::json json_of(const http::Response& response) { return nlohmann::json::parse(response.body); }

}  // namespace sentrel::testing
