// The JSON text reader over request bodies of several shapes. What it reads must write back
// as JSON that reads again to the same text, and what it reads as a request body (records as
// objects only) it reads alike in the stored forms.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sentrel_client/codec/json.hpp"
#include "sentrel_client/dto/app_auth.hpp"
#include "sentrel_client/models/admin.hpp"
#include "sentrel_client/models/realm.hpp"

namespace {

namespace codec = sentrel_client::codec;

template <typename T>
void read_and_write_back(std::string_view text) {
    const auto read = codec::read_json<T>(text);
    const auto as_body = codec::read_json<T>(text, codec::RecordForms::objects_only);
    if (as_body && (!read || codec::write_json(*as_body) != codec::write_json(*read))) std::abort();
    if (!read) return;
    const std::string written = codec::write_json(*read);
    const auto again = codec::read_json<T>(written);
    if (!again || codec::write_json(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_and_write_back<sentrel_client::models::Realm>(text);
    read_and_write_back<sentrel_client::models::Admin>(text);
    read_and_write_back<sentrel_client::dto::K8sRoleRequest>(text);
    read_and_write_back<sentrel_client::dto::AppRoleRoleRequest>(text);
    read_and_write_back<nlohmann::json>(text);
    return 0;
}
