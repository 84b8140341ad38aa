/*
 * Reads, writes and displays URL values of configuration records. Decoding takes a text from the
 * reader, accepts it when it parses as an absolute URI, and otherwise fails through the reader
 * with a reason and the quoted text. The JSON form is the URL's own serialized text, while the
 * debug form takes the URL apart and puts a mask in place of a password.
 */
#include "config/url_codec.hpp"

#include <boost/url/parse.hpp>

#include "vantor_logger/debug_text.hpp"

namespace sentrel_client::codec {

Decoded<void> ValueCodec<boost::urls::url>::decode(Reader& reader, boost::urls::url& out) {
    std::string text;
    if (auto read = decode_text(reader, text, "a string representing an URL"); !read) return read;
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (parsed) {
        // The parse result only refers to `text`, so it is copied into the owning `out` before
        // `text` goes out of scope.
        out = *parsed;
        return {};
    }
    // A second parse tells a missing scheme from malformed text: "/v1/items" is a valid relative
    // reference and gets the fixed message, other input the first parser's own.
    const bool relative = boost::urls::parse_relative_ref(text).has_value();
    const std::string reason = relative ? "relative URL without a base" : parsed.error().message();
    return std::unexpected(reader.fail(reason + ": " + vantor_logger::debug_quoted(text)));
}

void ValueCodec<boost::urls::url>::write_json(std::string& out, const boost::urls::url& value) {
    append_json_string(out, value.buffer());
}

DebugValue ValueCodec<boost::urls::url>::debug(const boost::urls::url& value) {
    auto optional_text = [](bool present, std::string_view text) {
        return present ? DebugValue::some(DebugValue::quoted(text)) : DebugValue::none();
    };
    DebugValue host = DebugValue::none();
    if (value.has_authority()) {
        const char* kind = value.host_type() == boost::urls::host_type::ipv4   ? "Ipv4"
                           : value.host_type() == boost::urls::host_type::ipv6 ? "Ipv6"
                                                                               : "Domain";
        // `kind` is compared as a string_view because comparing char pointers would compare
        // addresses. `host_address` gives an IPv6 address without the brackets that `host` keeps.
        host = DebugValue::some(DebugValue::tuple(kind, {kind == std::string_view("Domain")
                                                              ? DebugValue::quoted(value.host())
                                                              : DebugValue::raw(value.host_address())}));
    }
    return DebugValue::record(
        "Url", {
                   {"scheme", DebugValue::quoted(value.scheme())},
                   {"cannot_be_a_base", DebugValue::raw(value.has_authority() ? "false" : "true")},
                   {"username", DebugValue::quoted(value.user())},
                   {"password", optional_text(value.has_password(), mask)},
                   {"host", std::move(host)},
                   {"port", value.has_port() ? DebugValue::some(DebugValue::raw(std::string(value.port())))
                                             : DebugValue::none()},
                   {"path", DebugValue::quoted(value.path().empty() && value.has_authority() ? "/" : value.path())},
                   {"query", optional_text(value.has_query(), value.query())},
                   {"fragment", optional_text(value.has_fragment(), value.fragment())},
               });
}

}  // namespace sentrel_client::codec
