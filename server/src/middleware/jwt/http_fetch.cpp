#include "middleware/jwt/http_fetch.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/process_pools.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::middleware::jwt {
namespace {

using config::ProxyParams;

using Deadline = std::chrono::steady_clock::time_point;

runtime::BlockingPool& download_pool(DownloadQueue queue) {
    auto& pools = runtime::process_pools();
    return queue == DownloadQueue::Kubernetes ? pools.kubernetes_downloads : pools.identity_provider_downloads;
}

constexpr std::string_view body_too_large_text = "response body exceeds 1 MiB";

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

struct BodySink {
    std::string body;
    bool too_large = false;
};

// Returning less than was offered makes libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    auto& sink = *static_cast<BodySink*>(out);
    const std::size_t offered = size * count;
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
    return (u <= 8) || (u >= 10 && u <= 31) || u == 127;
}

bool is_proxy_scheme(std::string_view scheme) {
    constexpr std::array<std::string_view, 6> schemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    return std::ranges::find(schemes, scheme) != schemes.end();
}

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
        curl_easy_setopt(curl, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    }
    if (!proxy.exclusion_list.empty()) {
        curl_easy_setopt(curl, CURLOPT_NOPROXY, fmt::format("{}", fmt::join(proxy.exclusion_list, ",")).c_str());
    }
    return {};
}

std::expected<FetchedBody, FetchError> fetch_blocking(const std::string& url, const FetchSettings& settings,
                                                      Deadline deadline) {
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
    HeaderListPtr proxy_headers;
    if (settings.proxy) {
        if (is_https(url)) {
            RETURN_IF_ERROR(configure_proxy(curl.get(), *settings.proxy, proxy_headers));
        } else {
            curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");  // configured proxies serve https only
        }
    }
    BodySink sink;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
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
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(FetchError{FetchError::Stage::Transfer, std::string(body_too_large_text)});
    }
    if (code != CURLE_OK) {
        const std::string_view detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return std::unexpected(FetchError{FetchError::Stage::Transfer, std::string(detail)});
    }
    FetchedBody fetched{.status = 0, .body = std::move(sink.body)};
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &fetched.status);
    return fetched;
}

}  // namespace

boost::asio::awaitable<std::expected<FetchedBody, FetchError>> fetch_url(std::string url, FetchSettings settings) {
    const Deadline deadline = std::chrono::steady_clock::now() + settings.total_timeout;
    co_return co_await download_pool(settings.queue).run(
        [&url, &settings, deadline] { return fetch_blocking(url, settings, deadline); });
}

}  // namespace sentrel::middleware::jwt
