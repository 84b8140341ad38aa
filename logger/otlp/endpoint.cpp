/*
 * Turns a collector endpoint URL into a gRPC channel, or into an error text that quotes the URL.
 * The scheme is split off first, then the authority is cut into host and port, and both are
 * checked before a channel is made. The scheme decides the default port and the credentials.
 */
#include "endpoint.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "vantor_logger/debug_text.hpp"

namespace vantor_logger::otlp {
namespace {

bool is_host_name(std::string_view host) {
    return !host.empty() && std::ranges::all_of(host, [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

// Checks the characters between the brackets, not the address grammar, so "[:::]" passes here;
// "[]" is refused by the size test.
bool is_bracketed_address(std::string_view host) {
    return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
           std::ranges::all_of(host.substr(1, host.size() - 2),
                               [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

// Empty text and numbers too large for unsigned fail in from_chars; 0 and 65536 fail the range
// test.
bool is_port(std::string_view text) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc{} && end == text.data() + text.size() && port > 0 && port <= 65535 &&
           std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::expected<std::shared_ptr<grpc::Channel>, std::string> channel_for(std::string_view endpoint) {
    const auto invalid = [endpoint](std::string_view why) {
        return std::unexpected(fmt::format("invalid endpoint {}: {}", debug_quoted(endpoint), why));
    };
    const std::size_t scheme_end = endpoint.find("://");
    if (scheme_end == std::string_view::npos) return invalid("expected an http:// or https:// URL");
    const std::string_view scheme = endpoint.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return invalid("the scheme must be http or https");
    std::string_view authority = endpoint.substr(scheme_end + 3);
    if (authority.ends_with('/')) authority.remove_suffix(1);
    if (authority.find_first_of("/?#") != std::string_view::npos) return invalid("a gRPC endpoint has no path");
    if (authority.find('@') != std::string_view::npos) return invalid("user information is not supported");

    std::string_view host = authority;
    std::string_view port = scheme == "https" ? "443" : "80";
    const std::size_t colon = authority.rfind(':');
    // A ']' after the last colon means that colon belongs to the address: "[::1]" keeps the
    // default port, while "[::1]:4317" splits into "[::1]" and "4317". "host:" gives an empty
    // port, which is refused instead of defaulted.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!is_host_name(host) && !is_bracketed_address(host)) return invalid("the host is missing or malformed");
    if (!is_port(port)) return invalid("the port must be a number from 1 to 65535");

    const auto credentials = scheme == "https" ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                               : grpc::InsecureChannelCredentials();
    return grpc::CreateChannel(fmt::format("{}:{}", host, port), credentials);
}

}  // namespace vantor_logger::otlp
