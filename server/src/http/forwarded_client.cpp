/*
 * Works out the client's address and scheme from the forwarding headers. Both functions hand a
 * callback to one right-to-left walk over the entries, and the callback's return value decides how
 * far left the walk goes.
 */
#include "http/forwarded_client.hpp"

#include <string_view>

namespace sentrel::http {
namespace {

std::string_view without_spaces(std::string_view text) {
    constexpr std::string_view spaces = " \t";
    const auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

// Hands `visit` each comma-separated entry of the fields named `name`, as if they were joined in
// order, the right-most first, until it returns false.
template <class Visit>
void visit_entries_from_right(const Headers& headers, std::string_view name, Visit visit) {
    const auto& fields = headers.fields();
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
        if (!iequals(field->first, name)) continue;
        std::string_view rest = field->second;
        for (;;) {
            // "a, b" yields "b" and then "a"; an empty value still yields one empty entry.
            const auto comma = rest.rfind(',');
            if (!visit(without_spaces(comma == std::string_view::npos ? rest : rest.substr(comma + 1)))) return;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(0, comma);
        }
    }
}

}  // namespace

std::optional<std::string> forwarded_client(const Headers& headers, const base::IpNetworks& trusted_proxies) {
    std::optional<base::IpAddress> client;
    visit_entries_from_right(headers, "X-Forwarded-For", [&](std::string_view entry) {
        // Each entry overwrites the last, so one that doesn't parse clears an address found before
        // it and ends the walk with no client.
        client = base::IpAddress::parse(entry);
        return client && trusted_proxies.contains(*client);
    });
    if (!client) return std::nullopt;
    return client->text();
}

bool forwarded_https(const Headers& headers) {
    bool https = false;
    visit_entries_from_right(headers, "X-Forwarded-Proto", [&](std::string_view entry) {
        https = iequals(entry, "https");
        // Stops after the first entry visited; with no such field the callback never runs and the
        // answer stays false.
        return false;
    });
    return https;
}

}  // namespace sentrel::http
