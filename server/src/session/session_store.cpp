/*
 * Turns a scheme into text with the client library's JSON writer.
 */
#include "session/session_store.hpp"

#include "sentrel_client/codec/json.hpp"

namespace sentrel::session {

std::string scheme_text(AuthScheme scheme) { return sentrel_client::codec::write_json(scheme); }

}  // namespace sentrel::session
