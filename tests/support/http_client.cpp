/*
 * Runs curl through the shell and turns what it leaves behind into an HttpReply. curl() sends
 * headers, body and error text to files and reads only the status and protocol version from the
 * pipe; judging the reply is left to the caller. curl_at_once() makes such calls from threads
 * released together, and guess_until_told_to_wait() repeats a request while honouring Retry-After.
 */
#include "support/http_client.hpp"

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/read_file.hpp"
#include "support/test_dirs.hpp"

namespace sentrel::testing {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Header fields of the last response in a curl header dump (redirects are not followed).
std::vector<std::pair<std::string, std::string>> parse_headers(const std::string& dump) {
    std::vector<std::pair<std::string, std::string>> headers;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("HTTP/")) {
            // A new status line starts another response, so the fields of an interim one, such as
            // a 100, are dropped.
            headers.clear();
            continue;
        }
        const auto colon = line.find(':');
        // Also skips the empty line that ends a header block.
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // A value of spaces alone becomes empty, since npos erases everything.
        value.erase(0, value.find_first_not_of(' '));
        headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    return headers;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    // parse_headers stored the names in lower case; of a repeated field the first value is
    // returned.
    for (const auto& [key, value] : headers)
        if (key == lower(name)) return value;
    return std::nullopt;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped
    // quote and reopens them: a'b becomes 'a'\''b'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run_command(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string output;
    std::array<char, 4096> chunk{};
    while (const std::size_t count = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), count);
    const int status = pclose(pipe);
    // This is the raw wait status, not the exit code: on Linux an exit code of 1 prints as 256.
    if (status != 0) ADD_FAILURE() << "command failed (" << status << "): " << command;
    return output;
}

std::vector<HttpReply> curl_at_once(const std::vector<CurlRequest>& requests) {
    // Counts one arrival per request, so no thread calls curl before all have started.
    std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
    // Sized beforehand, so each thread writes its own element without a lock.
    std::vector<HttpReply> replies(requests.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        callers.emplace_back([&, i] {
            start.arrive_and_wait();
            replies[i] = curl(requests[i].url, requests[i].arguments);
        });
    }
    for (auto& caller : callers) caller.join();
    return replies;
}

HttpReply curl(const std::string& url, const std::vector<std::string>& arguments) {
    TempDir scratch;
    const auto headers = scratch.path() / "headers";
    const auto body = scratch.path() / "body";
    const auto error = scratch.path() / "error";
    // With the body sent to a file, the pipe carries only a summary such as "200 1.1".
    std::string command = "curl -sS --max-time 30 -D " + shell_quote(headers.string()) + " -o " +
                          shell_quote(body.string()) + " -w '%{http_code} %{http_version}'";
    for (const auto& argument : arguments) command += " " + shell_quote(argument);
    command += " " + shell_quote(url) + " 2>" + shell_quote(error.string());

    HttpReply reply;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return reply;
    std::array<char, 256> summary{};
    const std::size_t count = std::fread(summary.data(), 1, summary.size() - 1, pipe);
    // The shell answers 127 when curl is missing: every test that needs it must fail, not skip.
    if (const int status = pclose(pipe); WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        ADD_FAILURE() << "curl cannot be run: " << read_whole_file(error);
    }
    // Without any response curl prints the code 000, which reads as status 0; the reason is then
    // in reply.error.
    std::istringstream fields(std::string(summary.data(), count));
    fields >> reply.status >> reply.http_version;
    reply.headers = parse_headers(read_whole_file(headers));
    reply.body = read_whole_file(body);
    reply.error = read_whole_file(error);
    return reply;
}

// A missing header counts as 0; a value that does not start with a number makes std::stoi throw.
int retry_after(const HttpReply& reply) { return std::stoi(reply.header("Retry-After").value_or("0")); }

// Stops at the first 429 that asks for at least `least` seconds, or after `rounds` guesses, the
// first included. With least 4, the replies 401, 429 (wait 1) and 429 (wait 4) mean one sleep of a
// second, and the third is returned without waiting.
HttpReply guess_until_told_to_wait(const std::function<HttpReply()>& guess, int least, int rounds) {
    HttpReply last = guess();
    for (int round = 1; round < rounds && (last.status != 429 || retry_after(last) < least); ++round) {
        if (last.status == 429) std::this_thread::sleep_for(std::chrono::seconds(retry_after(last)));
        last = guess();
    }
    // May be any reply if the rounds ran out, so the caller has to check it.
    return last;
}

}  // namespace sentrel::testing
