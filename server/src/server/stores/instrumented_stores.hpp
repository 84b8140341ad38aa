#pragma once
// The credential and session stores with their operations timed and their failures counted in
// the metrics, whatever the backend, and each call that a request makes a span of its trace:
// each interface's forwarding base with one hook.

#include <memory>
#include <string_view>

#include "database/database.hpp"
#include "session/session_store.hpp"

namespace sentrel::server::stores {

std::shared_ptr<database::Database> instrumented(std::shared_ptr<database::Database> inner, std::string_view backend);
std::shared_ptr<session::SessionStore> instrumented(std::shared_ptr<session::SessionStore> inner,
                                                    std::string_view backend);

}  // namespace sentrel::server::stores
