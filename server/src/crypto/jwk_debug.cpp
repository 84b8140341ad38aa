#include "crypto/jwk_debug.hpp"

#include <array>
#include <string_view>

#include "sentrel_client/codec/json_string.hpp"

namespace sentrel::crypto {
namespace {

constexpr std::size_t max_depth = 4;
constexpr std::size_t max_text_bytes = 64;
constexpr std::size_t max_form_bytes = 512;
constexpr std::string_view cut_mark = "…";
constexpr std::string_view masked = "\"**********\"";

// Symmetric and private key members of every key type (RFC 7518 §6).
constexpr std::array<std::string_view, 8> secret_members{"k", "d", "p", "q", "dp", "dq", "qi", "oth"};

bool is_secret(std::string_view name) {
    for (std::string_view secret : secret_members) {
        if (name == secret) return true;
    }
    return false;
}

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void append_text(std::string& out, std::string_view text) {
    const std::string_view kept = utf8_prefix(text, max_text_bytes);
    if (kept.size() == text.size()) {
        sentrel_client::codec::append_json_string(out, text);
        return;
    }
    std::string shortened(kept);
    shortened += cut_mark;
    sentrel_client::codec::append_json_string(out, shortened);
}

// Recursion is bounded by max_depth; `out` may run past the limit by one short item, which
// the caller cuts.
void append_value(std::string& out, const nlohmann::json& value, std::size_t depth) {
    if (out.size() > max_form_bytes) return;
    if (value.is_string()) return append_text(out, value.get_ref<const std::string&>());
    if (!value.is_structured()) {
        out += value.dump();  // a number, flag or null: short and never nested
        return;
    }
    const bool object = value.is_object();
    if (depth >= max_depth) {
        out += object ? "{…}" : "[…]";
        return;
    }
    out.push_back(object ? '{' : '[');
    bool first = true;
    for (auto member = value.begin(); member != value.end() && out.size() <= max_form_bytes; ++member) {
        if (!first) out.push_back(',');
        first = false;
        if (object) {
            append_text(out, member.key());
            out.push_back(':');
            if (is_secret(member.key())) {
                out += masked;
                continue;
            }
        }
        append_value(out, *member, depth + 1);
    }
    out.push_back(object ? '}' : ']');
}

}  // namespace

std::string jwk_debug_form(const nlohmann::json& element) {
    std::string out;
    append_value(out, element, 0);
    if (out.size() > max_form_bytes) {
        out.resize(utf8_prefix(out, max_form_bytes).size());
        out += cut_mark;
    }
    return out;
}

}  // namespace sentrel::crypto
