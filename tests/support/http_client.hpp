#pragma once
// A test HTTP client: curl in a child process (HTTP/1.1, HTTP/2 over TLS, h2c prior knowledge).

#include <functional>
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

// The seconds of the reply's Retry-After, 0 without one.
int retry_after(const HttpReply& reply);

// Sends `guess` again and again, sleeping each wait it is told, until it is told to wait `least`
// seconds or more, so that the next request falls inside that wait even on a busy machine (a wait
// of one second can be over before the next process has started); the account throttle's waits
// double, so few rounds do. The last reply: a 429 with such a wait unless `rounds` ran out.
HttpReply guess_until_told_to_wait(const std::function<HttpReply()>& guess, int least, int rounds = 20);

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
