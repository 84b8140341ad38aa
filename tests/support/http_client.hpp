#pragma once
// A test HTTP client: curl in a child process (HTTP/1.1, HTTP/2 over TLS, h2c prior knowledge).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sentrel::testing {

struct HttpReply {
    int status = 0;  // 0 when no response arrived
    std::string http_version;  // "1.1", "2"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error;  // curl's complaint when the exchange failed

    std::optional<std::string> header(std::string_view name) const;
};

// Runs curl on `url` with the extra arguments (e.g. {"-X", "DELETE"}, {"--http2"}).
HttpReply curl(const std::string& url, const std::vector<std::string>& arguments = {});

// One curl request: the URL and its extra arguments.
struct CurlRequest {
    std::string url;
    std::vector<std::string> arguments;
};

// Runs every request at once, each on a thread of its own released together; the replies in the
// requests' order.
std::vector<HttpReply> curl_at_once(const std::vector<CurlRequest>& requests);

// Quotes a text for the shell.
std::string shell_quote(std::string_view text);

// Runs a shell command, failing the test when it fails; returns its standard output.
std::string run_command(const std::string& command);

}  // namespace sentrel::testing
