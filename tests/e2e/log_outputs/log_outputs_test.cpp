// The outputs that the `log` table turns on, seen from outside the process: JSON lines that
// carry what the text lines carry, the daily file, syslog datagrams on a socket of the test's
// own, spans at an OTLP collector, no colour codes when standard output is a file, and a WARN
// line for a filter directive that names nothing the program has.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/logger/otlp_collector.hpp"
#include "support/http_client.hpp"
#include "support/read_file.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::e2e {
namespace {

using namespace sentrel::testing;
using nlohmann::json;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// A syslog daemon's socket: keeps every datagram that arrives.
class SyslogReceiver {
public:
    explicit SyslogReceiver(std::filesystem::path path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~SyslogReceiver() { ::close(fd_); }

    bool bound() const { return bound_; }
    // The datagrams queued on the socket.
    std::vector<std::string> received() const {
        std::vector<std::string> datagrams;
        char buffer[65536];
        for (ssize_t size; (size = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            datagrams.emplace_back(buffer, static_cast<std::size_t>(size));
        return datagrams;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool bound_ = false;
};

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

TEST(LogOutputs, JsonLinesReachStandardOutputTheFileSyslogAndSpansTheCollector) {
    TempDir dir;
    SyslogReceiver syslog(dir.path() / "syslog.sock");
    ASSERT_TRUE(syslog.bound());
    logger_test::OtlpCollector collector;
    SentrelProcess process(dir, {.log_level = "info",
                                 .log_keys = "format = \"json\"\nfile = " + quoted(dir.path() / "logs" / "sentrel") +
                                             "\nsyslog = true\nsyslog_socket = " + quoted(dir.path() / "syslog.sock") +
                                             "\notlp_endpoint = \"" + collector.endpoint() + "\"\n"});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    EXPECT_EQ(process.stop(SIGTERM), 0);

    const auto lines = lines_of(process.stdout_text());
    ASSERT_FALSE(lines.empty());
    bool saw_loaded = false;
    for (const std::string& line : lines) {
        const json event = json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << line;
        for (const char* key : {"time", "level", "target", "message"}) EXPECT_TRUE(event[key].is_string()) << line;
        ASSERT_TRUE(event["fields"].is_object()) << line;
        EXPECT_TRUE(event["fields"]["fn_name"].is_string()) << line;
        if (event["message"].get<std::string>().starts_with("Configuration loaded successfully from: ")) {
            saw_loaded = true;
            EXPECT_EQ(event["level"], "INFO");
            EXPECT_EQ(event["target"], "sentrel::main");
            EXPECT_EQ(event["fields"]["fn_name"], "main");
        }
    }
    EXPECT_TRUE(saw_loaded) << process.stdout_text();

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "logs")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("sentrel.20")) << files[0];
    const auto file_lines = lines_of(read_whole_file(files[0]));
    ASSERT_FALSE(file_lines.empty());
    EXPECT_FALSE(json::parse(file_lines.front(), nullptr, false).is_discarded()) << file_lines.front();

    const auto datagrams = syslog.received();
    ASSERT_FALSE(datagrams.empty());
    // Facility user, severity info; then the identity and the process id.
    EXPECT_TRUE(datagrams.front().starts_with("<14>")) << datagrams.front();
    EXPECT_NE(datagrams.front().find(" sentrel[" + std::to_string(process.pid()) + "]: {\"time\":"),
              std::string::npos)
        << datagrams.front();

    bool saw_span = false;
    for (const auto& request : collector.traces(1))
        for (const auto& resource : request.resource_spans())
            for (const auto& scope : resource.scope_spans())
                for (const auto& span : scope.spans()) saw_span |= span.name() == "build_app";
    EXPECT_TRUE(saw_span);
}

using OtlpSpan = opentelemetry::proto::trace::v1::Span;

std::string hex(const std::string& bytes) {
    std::string out;
    for (const char byte : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(byte));
    return out;
}

// An attribute's value as text ("" when the span has none of that key).
std::string attribute(const OtlpSpan& span, std::string_view key) {
    for (const auto& attribute : span.attributes()) {
        if (attribute.key() != key) continue;
        const auto& value = attribute.value();
        return value.has_int_value() ? std::to_string(value.int_value()) : value.string_value();
    }
    return {};
}

// The spans received once `done` holds for them, or after 40 s.
std::vector<OtlpSpan> spans_until(logger_test::OtlpCollector& collector,
                                  const std::function<bool(const std::vector<OtlpSpan>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    std::vector<OtlpSpan> spans;
    std::size_t exports = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto received = collector.traces(exports + 1);
        for (std::size_t i = exports; i < received.size(); ++i)
            for (const auto& resource : received[i].resource_spans())
                for (const auto& scope : resource.scope_spans())
                    for (const auto& span : scope.spans()) spans.push_back(span);
        exports = received.size();
        if (done(spans)) break;
    }
    return spans;
}

const OtlpSpan* named(const std::vector<OtlpSpan>& spans, std::string_view name) {
    const auto found = std::ranges::find_if(spans, [&](const OtlpSpan& span) { return span.name() == name; });
    return found == spans.end() ? nullptr : &*found;
}

// Each request is a server span named by its route, under an incoming traceparent's trace, its
// store calls its children; the metrics of a scrape go out with every periodic export (each
// second here, as OTEL_METRIC_EXPORT_INTERVAL asks), no scrape listener needed.
TEST(LogOutputs, RequestsAreServerSpansAndTheMetricsAreExported) {
    TempDir dir;
    logger_test::OtlpCollector collector;
    SentrelProcess process(dir, {.log_level = "info",
                                 .log_keys = "otlp_endpoint = \"" + collector.endpoint() + "\"\n",
                                 .environment = {{"OTEL_METRIC_EXPORT_INTERVAL", "1000"}}});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    const std::string caller_span = "00f067aa0ba902b7";
    const auto health = curl(process.url("/public/health?token=secret"),
                             {"-H", "traceparent: 00-" + trace_id + "-" + caller_span + "-01", "-H", "X-Secret: hidden"});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(curl(process.url("/login?realm=_"), {"-u", "admin:initial-admin-password", "-X", "POST", "-H",
                                                   "Content-Type: application/json", "--data-binary", "{}"})
                  .status,
              200);
    EXPECT_EQ(curl(process.url("/nowhere"), {"-X", "BREW"}).status, 404);

    const auto spans = spans_until(collector, [](const std::vector<OtlpSpan>& received) {
        return named(received, "GET /public/health") && named(received, "POST /login") && named(received, "HTTP") &&
               named(received, "upsert_session sessions");
    });
    const OtlpSpan* request = named(spans, "GET /public/health");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->kind(), OtlpSpan::SPAN_KIND_SERVER);
    EXPECT_EQ(hex(request->trace_id()), trace_id);
    EXPECT_EQ(hex(request->parent_span_id()), caller_span);
    EXPECT_EQ(attribute(*request, "http.request.method"), "GET");
    EXPECT_EQ(attribute(*request, "http.route"), "/public/health");
    EXPECT_EQ(attribute(*request, "http.response.status_code"), "200");
    EXPECT_EQ(attribute(*request, "client.address"), "127.0.0.1");
    for (const auto& attribute : request->attributes()) {
        EXPECT_EQ(attribute.value().string_value().find("secret"), std::string::npos) << attribute.key();
        EXPECT_EQ(attribute.value().string_value().find("hidden"), std::string::npos) << attribute.key();
    }

    const OtlpSpan* login = named(spans, "POST /login");
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(hex(login->parent_span_id()).empty()) << "a new trace without a traceparent";
    const OtlpSpan* realm_read = named(spans, "get_realm credentials");
    ASSERT_NE(realm_read, nullptr);
    EXPECT_EQ(realm_read->kind(), OtlpSpan::SPAN_KIND_CLIENT);
    EXPECT_EQ(realm_read->trace_id(), login->trace_id());
    EXPECT_EQ(realm_read->parent_span_id(), login->span_id());
    EXPECT_EQ(attribute(*realm_read, "db.system.name"), "sqlite");
    // Made after the password's check on the hashing pool: still the login's.
    const OtlpSpan* session_made = named(spans, "upsert_session sessions");
    ASSERT_NE(session_made, nullptr);
    EXPECT_EQ(session_made->parent_span_id(), login->span_id());
    // A made-up method names no span.
    EXPECT_EQ(attribute(*named(spans, "HTTP"), "http.request.method"), "_OTHER");
    // Spans go to the export alone: no log line is inside one.
    EXPECT_EQ(process.stdout_text().find("GET /public/health:"), std::string::npos);

    bool counted = false;
    for (const auto& sent : collector.metrics(1))
        for (const auto& resource : sent.resource_metrics())
            for (const auto& scope : resource.scope_metrics())
                for (const auto& metric : scope.metrics())
                    counted |= metric.name() == "sentrel_http_request_duration_seconds" && metric.has_histogram();
    EXPECT_TRUE(counted);
}

TEST(LogOutputs, TextLinesInAFileCarryNoColourAndUnknownDirectivesAreNamed) {
    TempDir dir;
    SentrelProcess process(dir, {.log_level = "info,verbose,sentrel::http=warn,sentrel::nothing::here=debug"});
    ASSERT_TRUE(process.start()) << process.stderr_text();
    EXPECT_EQ(process.stop(SIGTERM), 0);
    const std::string text = process.stdout_text();

    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find(" INFO ThreadId("), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find(" sentrel::main: "), std::string::npos);
    EXPECT_NE(text.find("fn_name=\"main\" Configuration loaded successfully from: "), std::string::npos);

    std::vector<std::string> warnings;
    for (const std::string& line : lines_of(text))
        if (line.find("names neither a level nor a known target") != std::string::npos) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 2u) << text.substr(0, 2000);
    EXPECT_NE(warnings[0].find(" WARN "), std::string::npos);
    EXPECT_NE(warnings[0].find("directive=\"verbose\""), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("directive=\"sentrel::nothing::here\""), std::string::npos) << warnings[1];
}

}  // namespace
}  // namespace sentrel::e2e
