#pragma once
// Attaches the administration realm "_" to every request of the administration scopes.

#include <memory>

#include "database/database.hpp"
#include "http/handler.hpp"

namespace sentrel::middleware {

class InjectAdminRealm {
public:
    explicit InjectAdminRealm(std::shared_ptr<database::Database> database) : database_(std::move(database)) {}

    http::Middleware middleware() const;

private:
    std::shared_ptr<database::Database> database_;
};

}  // namespace sentrel::middleware
