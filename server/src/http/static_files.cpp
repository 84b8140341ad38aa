/*
 * Serves files from a directory over HTTP and adds browser policy headers to answers. A request's
 * tail is percent-decoded, checked and resolved to a canonical path under the directory; the bytes
 * and ETag then come from the shared file cache, and the answer is 200 or 304. A tail that
 * resolves to no file, or a file that cannot be read, sends the request to the fallback handler.
 * The policy middleware is independent of this path and works on whatever response the next
 * handler returns.
 */
#include "http/static_files.hpp"

#include <array>
#include <utility>

#include "base/percent.hpp"
#include "http/file_cache.hpp"

namespace sentrel::http {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> content_types{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
    {".yaml", "application/yaml"},
}};

std::string_view content_type_of(const fs::path& file) {
    // Only the last suffix counts: "bundle.js.map" gives ".map". A name without a suffix gives an
    // empty string, which matches no entry and ends as application/octet-stream.
    const std::string extension = file.extension().string();
    for (const auto& [known, type] : content_types)
        if (iequals(extension, known)) return type;
    return "application/octet-stream";
}

// frame-ancestors and base-uri do not fall back to default-src, so they have to be spelled out.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> application_policy_headers{{
    {"Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
}};

// Neither leaves the directory nor names a dotfile (".git", ".env") that was never meant to be served.
bool servable(std::string_view relative) {
    // System calls end a path at its first NUL, so the name opened would differ from the name
    // checked here.
    if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos) return false;
    // Checking each segment for a leading dot also catches "." and "..": "css/../x" is refused at
    // its second segment.
    for (const auto& segment : fs::path(relative))
        if (segment.native().starts_with('.')) return false;
    return true;
}

// Whether an If-None-Match list names `etag`; weak comparison, as the field asks.
bool matches_etag(std::string_view if_none_match, std::string_view etag) {
    while (!if_none_match.empty()) {
        const auto comma = if_none_match.find(',');
        std::string_view candidate = if_none_match.substr(0, comma);
        // The npos case needs its own branch: npos + 1 wraps to 0, which would keep the whole list
        // and loop forever.
        if_none_match = comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
        while (candidate.starts_with(' ') || candidate.starts_with('\t')) candidate.remove_prefix(1);
        while (candidate.ends_with(' ') || candidate.ends_with('\t')) candidate.remove_suffix(1);
        // For the list "a", W/"b" and the ETag "b", the second candidate loses its space, then its
        // W/, and matches.
        if (candidate.starts_with("W/")) candidate.remove_prefix(2);
        if (candidate == "*" || candidate == etag) return true;
    }
    return false;
}

bool is_within(const fs::path& candidate, const fs::path& root) {
    const auto [root_end, unused] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    return root_end == root.end();
}

// The file to answer, or nothing when the request must go to the fallback.
std::optional<fs::path> resolve(const fs::path& directory, const std::string& index_name, std::string_view tail) {
    // Decoding comes before the check, so that "%2e%2e" is seen as "..".
    std::string relative = base::percent_decode(tail);
    if (!servable(relative)) return std::nullopt;
    while (relative.starts_with('/')) relative.erase(0, 1);

    std::error_code error;
    // Leading slashes had to go first, because appending an absolute path replaces the directory
    // instead of extending it.
    fs::path candidate = relative.empty() ? directory : directory / relative;
    if (fs::is_directory(candidate, error)) candidate /= index_name;
    if (!fs::is_regular_file(candidate, error)) return std::nullopt;

    // Both sides are canonical, since a directory that is itself reached through a link would
    // otherwise never be a prefix of its own files.
    const fs::path real_root = fs::canonical(directory, error);
    if (error) return std::nullopt;
    const fs::path real_file = fs::canonical(candidate, error);
    // A link may lead to a dotfile of the directory.
    if (error || !is_within(real_file, real_root) || !servable(real_file.lexically_relative(real_root).native()))
        return std::nullopt;
    // The caller gets the link's target, so the content type follows the target's name, not the
    // requested one.
    return real_file;
}

}  // namespace

std::expected<Response, std::error_code> file_response(const fs::path& file, const Request& request) {
    auto cached = FileCache::shared().get(file);
    if (!cached) return std::unexpected(cached.error());
    Response response;
    response.headers.set("ETag", (*cached)->etag);
    // Browsers keep the files but ask each time whether they changed, so that an upgraded
    // console is never run from stale pieces.
    response.headers.set("Cache-Control", "no-cache");
    const auto if_none_match = request.header("If-None-Match");
    if (if_none_match && matches_etag(*if_none_match, (*cached)->etag)) {
        // Returns before the body and Content-Type are set, but with ETag and Cache-Control
        // already in place.
        response.status = 304;
        return response;
    }
    response.headers.set("Content-Type", content_type_of(file));
    // The pointer refers to the content but shares ownership of the whole cache entry, keeping it
    // alive as long as the response without copying the bytes.
    response.shared_body = std::shared_ptr<const std::string>(*cached, &(*cached)->content);
    return response;
}

Handler static_files(fs::path directory, std::string index_name, Handler fallback) {
    // The coroutine reads its captures from this closure, so the handler must outlive every answer
    // still in progress.
    return [directory = std::move(directory), index_name = std::move(index_name),
            fallback = std::move(fallback)](Request& request) -> boost::asio::awaitable<Response> {
        if (const auto file = resolve(directory, index_name, request.path_param("tail").value_or(""))) {
            if (auto response = file_response(*file, request)) co_return std::move(*response);
        }
        co_return co_await fallback(request);
    };
}

Middleware browser_application_policy() {
    return [](Request& request, const Handler& next) -> boost::asio::awaitable<Response> {
        Response response = co_await next(request);
        for (const auto& [name, value] : application_policy_headers) response.headers.set(name, value);
        co_return response;
    };
}

}  // namespace sentrel::http
