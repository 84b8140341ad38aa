#include "config/connection_secrets.hpp"

#include <algorithm>
#include <vector>

#include "base/percent.hpp"
#include "sentrel_client/codec/record.hpp"

namespace sentrel::config {
namespace {

using sentrel_client::codec::mask;

// A stretch of the setting that holds a password.
struct Span {
    std::size_t begin;
    std::size_t end;
};

bool is_password_name(std::string_view name) { return name == "password" || name == "sslpassword"; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// libpq's keyword/value form: `key = value` pairs apart by white space, a value either
// single-quoted (with \' and \\) or running to the next white space (with backslash escapes).
std::vector<Span> keyword_password_spans(std::string_view text) {
    std::vector<Span> spans;
    std::size_t i = 0;
    auto skip_spaces = [&] {
        while (i < text.size() && is_space(text[i])) ++i;
    };
    while (true) {
        skip_spaces();
        if (i >= text.size()) break;
        const std::size_t key_begin = i;
        while (i < text.size() && text[i] != '=' && !is_space(text[i])) ++i;
        const std::string_view key = text.substr(key_begin, i - key_begin);
        skip_spaces();
        if (i >= text.size() || text[i] != '=') break;  // not a keyword string past this point
        ++i;
        skip_spaces();
        const bool quoted = i < text.size() && text[i] == '\'';
        if (quoted) ++i;
        const std::size_t value_begin = i;
        while (i < text.size() && (quoted ? text[i] != '\'' : !is_space(text[i]))) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            ++i;
        }
        if (is_password_name(key)) spans.push_back({value_begin, std::min(i, text.size())});
        if (quoted && i < text.size()) ++i;  // closing quote
    }
    return spans;
}

// The user-information password of a URL, and the values of its password query parameters.
std::vector<Span> url_password_spans(std::string_view text, std::size_t authority) {
    std::vector<Span> spans;
    const std::size_t authority_end = std::min(text.find_first_of("/?#", authority), text.size());
    std::size_t at = text.rfind('@', authority_end);
    // A raw "?", "#" or "/" in the password ends the authority early for a URL parser, but not
    // for every driver: then the last "@" of the text closes the user information.
    if (at == std::string_view::npos || at < authority) at = text.rfind('@');
    std::size_t query_from = authority;
    if (at != std::string_view::npos && at >= authority) {
        const std::size_t colon = text.find(':', authority);
        if (colon < at) spans.push_back({colon + 1, at});
        query_from = at + 1;
    }
    const std::size_t query = text.find('?', query_from);
    if (query == std::string_view::npos) return spans;
    const std::size_t query_end = std::min(text.find('#', query), text.size());
    for (std::size_t start = query + 1; start <= query_end;) {
        const std::size_t end = std::min(text.find('&', start), query_end);
        const std::string_view pair = text.substr(start, end - start);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && is_password_name(pair.substr(0, equals))) {
            spans.push_back({start + equals + 1, end});
        }
        start = end + 1;
    }
    return spans;
}

// A URL when "://" comes before any "=" (else libpq reads a keyword/value string).
std::vector<Span> password_spans(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    if (scheme_end != std::string_view::npos && scheme_end < text.find('=')) {
        return url_password_spans(text, scheme_end + 3);
    }
    return keyword_password_spans(text);
}

void mask_every(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size())) {
        text.replace(at, secret.size(), mask);
    }
}

}  // namespace

std::string mask_connection_secrets(std::string_view connection) {
    std::string out(connection);
    const auto spans = password_spans(connection);
    // From the end, so that earlier positions stay valid.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        out.replace(span->begin, span->end - span->begin, mask);
    }
    return out;
}

std::string mask_connection_secrets_in(std::string_view message, std::string_view connection) {
    std::string out(message);
    for (const Span& span : password_spans(connection)) {
        const std::string_view written = connection.substr(span.begin, span.end - span.begin);
        mask_every(out, written);
        mask_every(out, base::percent_decode(written));
    }
    return out;
}

}  // namespace sentrel::config
