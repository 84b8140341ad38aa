#pragma once
// Turns an authenticated session into an administrator: the first administrator whose identity
// under the session's scheme equals the session's subject becomes the request's Admin. Only
// sessions of the administration realm count, since administrator credentials live there.

#include <memory>

#include "database/database.hpp"
#include "http/handler.hpp"

namespace sentrel::middleware {

class AdminAuth {
public:
    explicit AdminAuth(std::shared_ptr<Database> database) : database_(std::move(database)) {}

    http::Middleware middleware() const;

private:
    std::shared_ptr<Database> database_;
};

}  // namespace sentrel::middleware
