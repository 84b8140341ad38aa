#pragma once
// Drives the machine-authentication handlers directly: a fresh SQLite store as the
// application's Database, and requests carrying what the scope's middlewares would have put in.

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
#include "http/body.hpp"
#include "http/request.hpp"
#include "support/run_coroutine.hpp"
#include "sentrel_client/models/admin.hpp"
#include "support/sqlite_store.hpp"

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
    // Runs `body` with the store open as the requests' application data.
    void with_app(std::function<boost::asio::awaitable<void>(database::Database&)> body) {
        run_coroutine([&]() -> boost::asio::awaitable<void> {
            auto store = take(co_await file_.open());
            data_.insert(store);
            data_.insert(http::RawBodyLimit{});
            data_.insert(http::JsonBodyLimit{});
            data_.insert(std::make_shared<const base::IpNetworks>(key_set_networks_));
            co_await body(*store);
            data_ = http::TypeMap{};
        });
    }

    // A request as a super administrator's session leaves AdminAuth; `body` is sent as JSON
    // unless empty.
    http::Request request(PathParams params = {}, std::string body = {}) const {
        http::Request result;
        result.app_data = &data_;
        result.path_params = std::move(params);
        result.body = std::move(body);
        if (!result.body.empty()) result.headers.set("Content-Type", "application/json");
        result.extensions.insert(admin_of({"_"}));
        return result;
    }

    SqliteStoreFile file_;
    http::TypeMap data_;
    base::IpNetworks key_set_networks_;  // none listed
};

inline nlohmann::json json_of(const http::Response& response) { return nlohmann::json::parse(response.body); }

}  // namespace sentrel::testing
