/*
 * Downloads one URL with libcurl on a pool thread and decides which addresses the transfer may
 * reach. fetch_url fixes the deadline and queues fetch_blocking, which chooses the proxy, sets up
 * a fresh handle, performs the transfer and turns its outcome into a body or a FetchError. Direct
 * transfers are checked in the socket-open callback, address by address; proxied ones are checked
 * once, before they start, by the URL's host. Both ways apply key_set_address_refusal, so a change
 * to the address rules belongs there.
 */
#include "middleware/jwt/http_fetch.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::middleware::jwt {
namespace {

using config::ProxyParams;

using Deadline = std::chrono::steady_clock::time_point;

// The size in this text has to follow max_download_body_bytes, which is 1 << 20 = 1048576 bytes.
constexpr std::string_view body_too_large_text = "response body exceeds 1 MiB";

// Pool threads can get here at the same moment; call_once lets one of them initialise libcurl
// while the others wait for it to finish.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using HeaderListPtr = std::unique_ptr<curl_slist, HeaderListDeleter>;

// The flag tells an oversized body apart from other write failures, which libcurl would report
// with the same code.
struct BodySink {
    std::string body;
    bool too_large = false;
};

// Returning less than was offered makes libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    auto& sink = *static_cast<BodySink*>(out);
    const std::size_t offered = size * count;
    // The body never grows past the limit, so the subtraction cannot wrap, whereas adding the two
    // sizes could. With 1048000 bytes held, a chunk of 576 still fits and one of 577 is refused.
    if (offered > max_download_body_bytes - sink.body.size()) {
        sink.too_large = true;
        return 0;
    }
    sink.body.append(data, offered);
    return offered;
}

// The time left until the deadline in whole milliseconds, rounded up; 0 once it has passed.
long milliseconds_left(Deadline deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Deadline::duration::zero()) return 0;
    // Rounding up matters because libcurl reads a time limit of 0 as no limit: 0.4 ms left becomes
    // 1, not 0.
    return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() && std::ranges::equal(url.substr(0, scheme.size()), scheme, [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
           });
}

bool is_control_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Tab (9) is let through, as header values may hold it. Line feed (10) and carriage return
    // (13) are not, because they would end the header line and start another.
    return (u <= 8) || (u >= 10 && u <= 31) || u == 127;
}

bool is_proxy_scheme(std::string_view scheme) {
    constexpr std::array<std::string_view, 6> schemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    return std::ranges::find(schemes, scheme) != schemes.end();
}

// Sets the proxy and at most one kind of authentication; a Basic user name takes precedence over a
// custom header. The header list is handed back through `headers` because libcurl keeps only a
// pointer to it, so the caller must hold it until the transfer is over. Plain string options are
// copied by libcurl, which is why the local strings may go away on return.
std::expected<void, FetchError> configure_proxy(CURL* curl, const ProxyParams& proxy, HeaderListPtr& headers) {
    boost::urls::url without_credentials = proxy.url;
    // Credentials in the URL would be sent in place of the configured Basic ones.
    if (proxy.basic_auth_username) without_credentials.remove_userinfo();
    const std::string proxy_url(without_credentials.buffer());
    if (!is_proxy_scheme(proxy.url.scheme()) || proxy.url.host().empty()) {
        return std::unexpected(FetchError{
            FetchError::Stage::Proxy,
            fmt::format("a proxy URL needs a host and one of the schemes http, https, socks4, socks4a, socks5, "
                        "socks5h (got `{}`)",
                        proxy.url.scheme())});
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
    if (proxy.basic_auth_username) {
        curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.basic_auth_username->c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.basic_auth_password.value_or("").c_str());
    } else if (proxy.custom_auth_header) {
        if (std::ranges::any_of(*proxy.custom_auth_header, is_control_byte)) {
            return std::unexpected(FetchError{FetchError::Stage::ProxyAuthHeader,
                                              "the header value holds a control character"});
        }
        headers.reset(curl_slist_append(nullptr, ("Proxy-Authorization: " + *proxy.custom_auth_header).c_str()));
        curl_easy_setopt(curl, CURLOPT_PROXYHEADER, headers.get());
        // Keeps the proxy's header apart from the request's own, so the proxy credentials are not
        // sent on to the server behind it.
        curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    }
    return {};
}

// The URL's scheme and host as libcurl reads them (the host percent-decoded, an IPv6 literal in
// brackets); nothing when libcurl cannot read it, and the transfer then fails by itself.
struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> url_parts(const std::string& url) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // libcurl allocates the text of each part, so it is copied and released with curl_free
    // straight away.
    const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
        std::string copy(text);
        curl_free(text);
        return copy;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, CURLU_URLDECODE);
    if (!scheme || !host) return std::nullopt;
    return UrlParts{std::move(*scheme), std::move(*host)};
}

// Folds ASCII letters only, so the result does not depend on the process locale.
std::string lower_case(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return lowered;
}

// Whether a proxy exclusion list ("example.com, .corp, 10.0.0.0/8", "*") names the host: the
// name or a domain it is under, or a literal address's network.
bool excluded_from_proxy(std::string_view host, std::string_view exclusions) {
    // Set when the host is a literal address; such a host is compared with networks only, any
    // other host with names only.
    const auto address = base::IpAddress::from_url_host(host);
    std::string name = lower_case(host);
    while (name.ends_with('.')) name.pop_back();
    std::size_t start = 0;
    while (start <= exclusions.size()) {
        // Commas and spaces both separate entries, so ", " yields an empty entry that is skipped.
        // For "a, b" the entries are "a", "" and "b"; the last one ends at the size 4, start
        // becomes 5 and the loop stops.
        const std::size_t end = std::min(exclusions.find_first_of(", ", start), exclusions.size());
        std::string_view entry = exclusions.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (address) {
            // Brackets around an IPv6 entry are removed before parsing, so "[::1]" and "::1" mean
            // the same.
            const std::string text(entry.starts_with('[') && entry.ends_with(']') ? entry.substr(1, entry.size() - 2)
                                                                                  : entry);
            if (const auto network = base::IpNetwork::parse(text); network && network->contains(*address)) return true;
            continue;
        }
        while (entry.starts_with('.')) entry.remove_prefix(1);
        while (entry.ends_with('.')) entry.remove_suffix(1);
        const std::string domain = lower_case(entry);
        // The added dot makes the match end at a label: "example.com" covers "api.example.com" but
        // not "notexample.com". An entry of dots alone has become empty by now and matches
        // nothing.
        if (!domain.empty() && (name == domain || name.ends_with("." + domain))) return true;
    }
    return false;
}

// An unset variable and an empty one look the same to the callers, so either moves them on to the
// next name.
std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The proxy libcurl would take from the environment for this scheme and host; empty for none.
std::string environment_proxy(const UrlParts& url) {
    // For http only the lower-case name is read, as libcurl does, because in CGI programs
    // HTTP_PROXY can be filled from a request header.
    std::string proxy = url.scheme == "https" ? environment_text("https_proxy") : environment_text("http_proxy");
    if (proxy.empty() && url.scheme == "https") proxy = environment_text("HTTPS_PROXY");
    if (proxy.empty()) proxy = environment_text("all_proxy");
    if (proxy.empty()) proxy = environment_text("ALL_PROXY");
    if (proxy.empty()) return {};
    std::string exclusions = environment_text("no_proxy");
    if (exclusions.empty()) exclusions = environment_text("NO_PROXY");
    return excluded_from_proxy(url.host, exclusions) ? std::string() : proxy;
}

// What the socket-open callback needs: the transfer's handle (for the URL it is at, which
// redirects change), the networks it may reach, and the first refusal.
struct ConnectionCheck {
    // Both pointers are borrowed from fetch_blocking, whose frame outlives the transfer.
    CURL* handle = nullptr;
    const base::IpNetworks* allowed = nullptr;
    std::optional<std::string> refusal;
};

const base::IpNetworks& allowed_or_none(const base::IpNetworks* allowed) {
    // A static object, so the returned reference stays valid after the call.
    static const base::IpNetworks none;
    return allowed ? *allowed : none;
}

bool is_plain_http(CURL* handle) {
    char* url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
    // With no URL to be had, the connection counts as plain http, the stricter case.
    return url == nullptr || !is_https(url);
}

// libcurl calls this for each address it is about to connect to, after name resolution, so what is
// judged is the address really used and not the name. CURL_SOCKET_BAD fails this one attempt, and
// libcurl may go on to another address of the name. The reason is left in the check for
// fetch_blocking to report.
curl_socket_t open_checked_socket(void* data, curlsocktype, curl_sockaddr* target) {
    auto& check = *static_cast<ConnectionCheck*>(data);
    const auto address = base::IpAddress::from_socket_address(&target->addr, target->addrlen);
    if (!address) {
        check.refusal = "connecting to an address of another family is not allowed";
        return CURL_SOCKET_BAD;
    }
    if (const auto refusal = key_set_address_refusal(*address, is_plain_http(check.handle), *check.allowed)) {
        check.refusal = fmt::format("connecting to {} is not allowed: {}", address->text(), *refusal);
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the socket from being inherited by a program the process starts.
    return ::socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol);
}

std::expected<FetchedBody, FetchError> fetch_blocking(const std::string& url, const FetchSettings& settings,
                                                      Deadline deadline) {
    // Time spent in the queue is already gone from this figure. Zero must return here, since
    // libcurl would take it as unlimited.
    const long total_ms = milliseconds_left(deadline);
    if (total_ms == 0) {
        return std::unexpected(FetchError{
            FetchError::Stage::Transfer,
            fmt::format("Operation timed out after {} milliseconds waiting for a download thread",
                        settings.total_timeout.count())});
    }
    init_curl_once();
    CurlPtr curl(curl_easy_init());
    if (!curl) return std::unexpected(FetchError{FetchError::Stage::Client, "cannot create a transfer handle"});
    const base::IpNetworks& allowed = allowed_or_none(settings.allowed_networks);
    // Stays empty for a URL that libcurl cannot parse; the code then takes the direct path, and
    // the transfer reports the error.
    const auto parts = url_parts(url);
    // The proxy is chosen here and given to libcurl, so the checks know which connections are
    // the proxy's: those are trusted, and only the URL's literal host is checked.
    HeaderListPtr proxy_headers;
    bool proxied = false;
    if (settings.proxy) {
        // Configured proxies serve https only.
        proxied = parts && parts->scheme == "https" &&
                  !excluded_from_proxy(parts->host, fmt::format("{}", fmt::join(settings.proxy->exclusion_list, ",")));
        if (proxied) {
            RETURN_IF_ERROR(configure_proxy(curl.get(), *settings.proxy, proxy_headers));
        }
    } else if (parts) {
        const std::string proxy = environment_proxy(*parts);
        proxied = !proxy.empty();
        if (proxied) curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
    }
    if (!proxied) curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "");
    ConnectionCheck check{.handle = curl.get(), .allowed = &allowed, .refusal = std::nullopt};
    if (proxied) {
        const bool plain_http = parts->scheme != "https";
        // A literal address gets the full check. A host name cannot be matched with the allowed
        // networks without resolving it, which is the proxy's work here, so over plain http it is
        // refused outright and over https it passes.
        const auto literal = base::IpAddress::from_url_host(parts->host);
        const auto refusal = literal ? key_set_address_refusal(*literal, plain_http, allowed)
                                     : (plain_http ? std::optional(plain_http_refusal) : std::nullopt);
        if (refusal) {
            return std::unexpected(FetchError{FetchError::Stage::Transfer,
                                              fmt::format("connecting to {} is not allowed: {}", parts->host, *refusal)});
        }
    } else {
        // Installed for direct transfers only: behind a proxy the callback would see the proxy's
        // address instead of the server's.
        curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
        curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETDATA, &check);
    }
    BodySink sink;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Stops libcurl from using signals for its time-outs, which would not work in a process with
    // many threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(static_cast<long>(settings.connect_timeout.count()), total_ms));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, total_ms);
    // A declared length over the limit ends the transfer before any of the body arrives.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_download_body_bytes));
    if (settings.follow_redirects) {
        curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
    const CURLcode code = curl_easy_perform(curl.get());
    // A refused address fails the transfer only when no other address of the name connected.
    if (code == CURLE_COULDNT_CONNECT && check.refusal) {
        return std::unexpected(FetchError{FetchError::Stage::Transfer, std::move(*check.refusal)});
    }
    // Comes before the general failure, because an aborted write would otherwise be reported only
    // as a write error.
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(FetchError{FetchError::Stage::Transfer, std::string(body_too_large_text)});
    }
    if (code != CURLE_OK) {
        // libcurl does not fill the buffer for every failure; the generic text of the code stands
        // in then.
        const std::string_view detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return std::unexpected(FetchError{FetchError::Stage::Transfer, std::string(detail)});
    }
    FetchedBody fetched{.status = 0, .body = std::move(sink.body)};
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &fetched.status);
    return fetched;
}

}  // namespace

std::optional<std::string_view> key_set_address_refusal(const base::IpAddress& address, bool plain_http,
                                                        const base::IpNetworks& allowed) {
    // The allowed list comes first and overrides both other rules: a listed private address may be
    // reached, over plain http as well.
    if (allowed.contains(address)) return std::nullopt;
    if (plain_http) return plain_http_refusal;
    return base::special_use(address);
}

boost::asio::awaitable<std::expected<FetchedBody, FetchError>> fetch_url(std::string url, FetchSettings settings) {
    // Taken before queueing, so a download with a 10 s limit that waits 4 s for a thread has 6 s
    // left for the transfer.
    const Deadline deadline = std::chrono::steady_clock::now() + settings.total_timeout;
    // The lambda may refer to the parameters because this coroutine keeps them in its frame while
    // it waits for the pool.
    co_return co_await settings.pool->run(
        [&url, &settings, deadline] { return fetch_blocking(url, settings, deadline); });
}

}  // namespace sentrel::middleware::jwt
