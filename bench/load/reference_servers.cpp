/*
 * Provides two yardsticks for the server's HTTP throughput. fetch_answer records a live answer;
 * NginxReference writes it into a configuration in a directory of its own, starts nginx through a
 * script and holds the process until destruction. run_h2load stands apart from both: it runs the
 * external tool against a URL and picks the figures out of its printed report.
 */
#include "load/reference_servers.hpp"

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "support/fixture_keys.hpp"
#include "support/read_file.hpp"
#include "support/sentrel_process.hpp"
#include "support/spawn_sentrel.hpp"

namespace sentrel::bench {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const std::string nginx_script = std::string(SENTREL_SOURCE_DIR) + "/scripts/run-nginx.sh";

// A text in single quotes for nginx's configuration.
std::string nginx_text(std::string_view text) {
    // Quotes and backslashes get a backslash in front, so that neither ends the quoted text early
    // nor swallows the next character: it's becomes 'it\'s'.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// A probe for readiness: the error_code overload turns a refused connection into false instead of
// an exception, and the socket closes when it leaves scope.
bool accepts_connections(unsigned short port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    return !error;
}

// Doubled braces come out as single ones, since fmt reads a single brace as a placeholder. The
// three listen lines share one server block, so each port gives the same answer.
std::string nginx_config(const testing::TempDir& dir, unsigned workers, const FixedAnswer& answer,
                         unsigned short port, unsigned short h2c_port, unsigned short tls_port) {
    std::string headers;
    // The lines are formatted here and inserted below as an argument; fmt does not parse arguments
    // again, so braces in a header value stay as they are. `always` makes nginx add the header
    // whatever the status code.
    for (const auto& [name, value] : answer.headers) headers += fmt::format("            add_header {} {} always;\n", name, nginx_text(value));
    return fmt::format(
        "worker_processes {workers};\n"
        "pid {dir}/nginx.pid;\n"
        "worker_rlimit_nofile 65536;\n"
        "events {{ worker_connections 16384; }}\n"
        "http {{\n"
        "    access_log off;\n"
        "    server_tokens off;\n"
        "    keepalive_requests 100000000;\n"
        "    keepalive_timeout 120s;\n"
        "    client_body_temp_path {dir}/body;\n"
        "    proxy_temp_path {dir}/proxy;\n"
        "    server {{\n"
        "        listen 127.0.0.1:{port} backlog=4096;\n"
        "        listen 127.0.0.1:{h2c_port} http2 backlog=4096;\n"
        "        listen 127.0.0.1:{tls_port} ssl http2 backlog=4096;\n"
        "        ssl_certificate {certificate};\n"
        "        ssl_certificate_key {key};\n"
        "        location / {{\n"
        "            default_type {content_type};\n"
        "{headers}"
        "            return 200 {body};\n"
        "        }}\n"
        "    }}\n"
        "}}\n",
        fmt::arg("workers", workers), fmt::arg("dir", dir.path().string()), fmt::arg("port", port),
        fmt::arg("h2c_port", h2c_port), fmt::arg("tls_port", tls_port),
        fmt::arg("certificate", testing::fixture_key_path("es256_certificate.pem")),
        fmt::arg("key", testing::fixture_key_path("es256_private.pem")),
        fmt::arg("content_type", nginx_text(answer.content_type)), fmt::arg("headers", headers),
        fmt::arg("body", nginx_text(answer.body)));
}

}  // namespace

FixedAnswer fetch_answer(unsigned short port, const std::string& target) {
    asio::io_context io;
    tcp::socket socket(io);
    // The overloads without an error_code throw, so a failed connect, write or read leaves this
    // function as an exception, just as a status other than 200 does below.
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result() != http::status::ok) throw std::runtime_error(fmt::format("GET {}: {}", target, response.result_int()));
    FixedAnswer answer{.content_type = std::string(response[http::field::content_type]), .headers = {}, .body = response.body()};
    for (const auto& field : response) {
        // These are left out because nginx produces them itself or, for the content type, because
        // FixedAnswer has a member for it; copying them into add_header would send them twice.
        // Other fields keep their order, and a repeated name gets one entry per occurrence.
        switch (field.name()) {
            case http::field::content_type:
            case http::field::content_length:
            case http::field::date:
            case http::field::server:
            case http::field::connection:
            case http::field::keep_alive: continue;
            default: answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
    }
    return answer;
}

// Returns only when nginx accepts connections on all three ports. If it throws, the destructor
// does not run, so each failing path has to deal with the child process before it throws.
NginxReference::NginxReference(unsigned workers, const FixedAnswer& answer)
    : port_(testing::free_loopback_port()), h2c_port_(testing::free_loopback_port()), tls_port_(testing::free_loopback_port()) {
    const auto config = dir_.write("nginx.conf", nginx_config(dir_, workers, answer, port_, h2c_port_, tls_port_));
    pid_ = testing::spawn_sentrel({.working_dir = dir_.path(),
                                   .arguments = {dir_.path().string(), config.string()},
                                   .environment = {},
                                   .stdout_file = dir_.path() / "stdout.log",
                                   .stderr_file = dir_.path() / "stderr.log",
                                   .program = nginx_script});
    for (int i = 0; i < 500; ++i) {
        if (accepts_connections(port_) && accepts_connections(h2c_port_) && accepts_connections(tls_port_)) return;
        // Also paces the loop: each of the 500 turns waits up to 10 ms for the child to exit,
        // which makes the 5 s of the last message. An early exit is reported at once, together
        // with nginx's own logs.
        if (testing::wait_for_child(pid_, std::chrono::milliseconds(10))) {
            pid_ = -1;
            throw std::runtime_error("nginx did not start: " + testing::read_whole_file(dir_.path() / "error.log") +
                                     testing::read_whole_file(dir_.path() / "stderr.log"));
        }
    }
    testing::kill_child(pid_);
    pid_ = -1;
    throw std::runtime_error("nginx did not listen within 5 s");
}

// Asks nginx to stop, gives it 10 s, then kills it. Members are destroyed after this body, so dir_
// is still there while nginx shuts down.
NginxReference::~NginxReference() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    if (!testing::wait_for_child(pid_, std::chrono::seconds(10))) testing::kill_child(pid_);
}

std::optional<H2loadResult> run_h2load(const std::string& url, unsigned connections, unsigned threads, double seconds,
                                       bool http1) {
    // The duration is rounded to whole seconds, so 2.6 becomes 3 and 0.4 becomes 0. Standard error
    // is merged into the pipe so that the tool's complaints appear in the message below.
    std::string command = fmt::format("h2load --duration={:.0f} --warm-up-time=1 --clients={} --threads={} "
                                      "--max-concurrent-streams=1 {}{} 2>&1",
                                      seconds, connections, threads, http1 ? "--h1 " : "", url);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    // fgets delivers at most 4095 characters at a time; a longer line arrives in pieces that
    // `output` joins again.
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    // Closing waits for the command and yields its exit status, so it comes after the output has
    // been read to its end.
    const int status = ::pclose(pipe);
    // The matches hold iterators into `output`, which must stay unchanged until the numbers are
    // converted.
    std::smatch rate;
    std::smatch counts;
    // From "finished in 10.00s, 51234.50 req/s" the first capture is 51234.50. A failed command or
    // a missing line gives no result rather than zeros.
    if (status != 0 || !std::regex_search(output, rate, std::regex(R"(finished in [0-9.]+\w*, ([0-9.]+) req/s)")) ||
        !std::regex_search(output, counts, std::regex(R"(requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed)"))) {
        std::cerr << "h2load " << url << " gave no figures:\n" << output;
        return std::nullopt;
    }
    return H2loadResult{.per_second = std::stod(rate[1]), .succeeded = std::stoull(counts[1]),
                        .failed = std::stoull(counts[2])};
}

}  // namespace sentrel::bench
