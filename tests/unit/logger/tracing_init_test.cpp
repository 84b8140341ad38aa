// The outputs of the general set-up. Each test sets up logging in a process of its own, since
// only the first set-up of a process installs anything.

#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "capture.hpp"
#include "otlp_collector.hpp"
#include "otlp_module.hpp"
#include "support/read_file.hpp"
#include "syslog_stand_in.hpp"
#include "vantor_logger/subscriber.hpp"
#include "vantor_logger/tracing_init.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = vantor_logger;
using logger_test::captured_stdout;
using logger_test::line_start;

constexpr std::string_view target = "sentrel::test";

fs::path temp_directory() {
    return fs::temp_directory_path() /
           ("logger-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

std::string today_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

// Events and spans the output tests share: an event in a span with fields, a debug event below
// the filter, and an event whose field name holds a NUL.
void log_sample_events() {
    const log::Span span(log::Level::Info, target, "login", {{"realm", "r1"}});
    log::info(target, "sign_in", {{"user", "alice"}, {"attempt", 2}}, "signed in");
    log::debug(target, "sign_in", {}, "below the filter");
    log::error(target, "sign_in", {{std::string_view("a\0b", 3), 1}}, "failed");
}

// The INFO line of the sample events in the file layout, after the time: no thread id, no file.
const std::string sample_info_line =
    R"( INFO login: sentrel::test: fn_name="sign_in" user="alice" attempt=2 signed in realm="r1")";

TEST(TracingInit, RollingFileInAMissingDirectoryGetsTheFileLayout) {
    logger_test::expect_in_own_process(
        [] {
            const fs::path directory = temp_directory() / "nested" / "logs";
            fs::remove_all(temp_directory());
            const std::string out = captured_stdout([&] {
                log::TracingConfig config{.service_name = "sentrel",
                                          .rolling_log = log::RollingLogConfig{directory, "sentrel.log"},
                                          .log_filter = "info",
                                          .no_stdout = true};
                const log::LoggingGuards guards = log::tracing_init(config);
                EXPECT_TRUE(guards.file_writer_guard);
                log_sample_events();
            });
            EXPECT_EQ(out, "") << "no standard output";
            const std::string text = sentrel::testing::read_whole_file(directory / ("sentrel.log." + today_utc()));
            const std::regex lines(line_start + sample_info_line + "\n" + line_start +
                                   "ERROR login: sentrel::test: fn_name=\"sign_in\" a" + std::string(1, '\0') +
                                   "b=1 failed realm=\"r1\"\n");
            EXPECT_TRUE(std::regex_match(text, lines)) << text;
            fs::remove_all(temp_directory());
        },
        "^$");
}

TEST(TracingInit, ALogDirectoryThatCannotBeCreatedIsReportedAndStandardOutputStays) {
    logger_test::expect_in_own_process(
        [] {
            fs::create_directories(temp_directory());
            std::ofstream(temp_directory() / "file") << "not a directory";
            const std::string out = captured_stdout([] {
                log::TracingConfig config{
                    .rolling_log = log::RollingLogConfig{temp_directory() / "file" / "logs", "app"},
                    .log_filter = "info",
                    .ansi_colors = false};
                const log::LoggingGuards guards = log::tracing_init(config);
                log::info(target, "f", {}, "still logging");
            });
            EXPECT_NE(out.find("fn_name=\"f\" still logging\n"), std::string::npos) << out;
            EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colours when they are off";
            fs::remove_all(temp_directory());
        },
        "Failed to create log directory /.*/file/logs: Not a directory\n");
}

TEST(TracingInit, SyslogGetsTheFileLayoutWithSeverities) {
    logger_test::expect_in_own_process(
        [] {
            const log::LoggingGuards guards = log::tracing_init(
                {.service_name = "sentrel", .log_filter = "info", .no_stdout = true, .with_syslog = true});
            log_sample_events();
            const log::LoggingGuards again = log::tracing_init({.service_name = "other", .with_syslog = true});
            EXPECT_FALSE(again.file_writer_guard || again.tracer_provider || again.meter_provider);

            auto& record = logger_test::syslog_record();
            ASSERT_EQ(record.opens.size(), 1u);
            EXPECT_EQ(record.opens[0].identity, "sentrel");
            EXPECT_EQ(record.opens[0].option, 0);
            EXPECT_EQ(record.opens[0].facility, LOG_USER);
            ASSERT_EQ(record.lines.size(), 2u);
            EXPECT_EQ(record.lines[0].priority, LOG_USER | LOG_INFO);
            EXPECT_TRUE(std::regex_match(record.lines[0].text, std::regex(line_start + sample_info_line)))
                << record.lines[0].text;
            EXPECT_EQ(record.lines[1].priority, LOG_USER | LOG_ERR);
            EXPECT_TRUE(record.lines[1].text.ends_with("fn_name=\"sign_in\" a\xEF\xBF\xBD" "b=1 failed realm=\"r1\""))
                << record.lines[1].text;
        },
        "^$");
}

TEST(TracingInit, AServiceNameWithANulSkipsSyslog) {
    logger_test::expect_in_own_process(
        [] {
            const log::LoggingGuards guards = log::tracing_init({.service_name = std::string("sent\0rel", 8),
                                                                 .log_filter = "info",
                                                                 .no_stdout = true,
                                                                 .with_syslog = true});
            log::info(target, "f", {}, "not to syslog");
            EXPECT_TRUE(logger_test::syslog_record().opens.empty());
            EXPECT_TRUE(logger_test::syslog_record().lines.empty());
        },
        "^$");
}

std::vector<std::pair<std::string, std::string>> attributes_of(
    const opentelemetry::proto::resource::v1::Resource& resource) {
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const auto& attribute : resource.attributes()) {
        attributes.emplace_back(attribute.key(), attribute.value().string_value());
    }
    return attributes;
}

TEST(TracingInit, SpansAndMetricsReachTheCollector) {
    logger_test::expect_in_own_process(
        [] {
            logger_test::OtlpCollector collector;
            {
                const log::LoggingGuards guards = log::tracing_init(
                    {.service_name = "sentrel",
                     .otlp = log::OtlpConfig{collector.endpoint(), "0.4.0", "ci", /*enable_metering=*/true},
                     .log_filter = "info",
                     .no_stdout = true});
                ASSERT_TRUE(guards.tracer_provider && guards.meter_provider);
                EXPECT_EQ(log::global_tracer_provider(), guards.tracer_provider);
                log::global_meter_provider()->counter("sentrel", "logins", "successful logins", "1").add(2);
                {
                    const log::Span outer(log::Level::Info, target, "login",
                                          {{"realm", "r\xff"}, {"attempt", 3}, {"big", UINT64_MAX}, {"ok", true}});
                    const log::Span inner(log::Level::Warn, target, "verify");
                    const log::Span hidden(log::Level::Debug, target, "below the filter");
                }
            }  // shutting down sends what is pending

            const auto traces = collector.traces(1);
            ASSERT_EQ(traces.size(), 1u);
            ASSERT_EQ(traces[0].resource_spans_size(), 1);
            const auto& resource_spans = traces[0].resource_spans(0);
            using Attributes = std::vector<std::pair<std::string, std::string>>;
            EXPECT_EQ(attributes_of(resource_spans.resource()),
                      (Attributes{{"service.name", "sentrel"}, {"service.version", "0.4.0"},
                                  {"deployment.environment.name", "ci"}}));
            ASSERT_EQ(resource_spans.scope_spans_size(), 1);
            EXPECT_EQ(resource_spans.scope_spans(0).scope().name(), "sentrel");
            const auto& spans = resource_spans.scope_spans(0).spans();
            ASSERT_EQ(spans.size(), 2);
            const auto& inner = spans[0];
            const auto& outer = spans[1];
            EXPECT_EQ(inner.name(), "verify");
            EXPECT_EQ(outer.name(), "login");
            EXPECT_EQ(inner.trace_id(), outer.trace_id());
            EXPECT_EQ(inner.parent_span_id(), outer.span_id());
            EXPECT_EQ(outer.parent_span_id(), "");
            EXPECT_EQ(outer.trace_id().size(), 16u);
            EXPECT_EQ(outer.span_id().size(), 8u);
            EXPECT_LE(outer.start_time_unix_nano(), inner.start_time_unix_nano());
            EXPECT_GE(outer.end_time_unix_nano(), inner.end_time_unix_nano());
            ASSERT_EQ(outer.attributes_size(), 4);
            EXPECT_EQ(outer.attributes(0).key(), "realm");
            EXPECT_EQ(outer.attributes(0).value().string_value(), "r\xEF\xBF\xBD") << "kept valid UTF-8";
            EXPECT_EQ(outer.attributes(1).value().int_value(), 3);
            EXPECT_EQ(outer.attributes(2).value().string_value(), "18446744073709551615");
            EXPECT_TRUE(outer.attributes(3).value().bool_value());

            const auto metrics = collector.metrics(1);
            ASSERT_EQ(metrics.size(), 1u);
            const auto& resource_metrics = metrics[0].resource_metrics(0);
            EXPECT_EQ(attributes_of(resource_metrics.resource())[0].first, "service.name");
            const auto& metric = resource_metrics.scope_metrics(0).metrics(0);
            EXPECT_EQ(resource_metrics.scope_metrics(0).scope().name(), "sentrel");
            EXPECT_EQ(metric.name(), "logins");
            EXPECT_EQ(metric.unit(), "1");
            EXPECT_TRUE(metric.sum().is_monotonic());
            EXPECT_EQ(metric.sum().aggregation_temporality(),
                      opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
            EXPECT_EQ(metric.sum().data_points(0).as_int(), 2);
        },
        "^$");
}

TEST(TracingInit, AnEndpointThatCannotBeUsedLeavesStandardOutputAndNoMetrics) {
    logger_test::expect_in_own_process(
        [] {
            const std::string out = captured_stdout([] {
                const log::LoggingGuards guards = log::tracing_init(
                    {.otlp = log::OtlpConfig{.endpoint = "localhost:4317", .enable_metering = true},
                     .log_filter = "info",
                     .ansi_colors = false});
                EXPECT_FALSE(guards.tracer_provider || guards.meter_provider);
                EXPECT_FALSE(log::global_tracer_provider() || log::global_meter_provider());
                log::info(target, "f", {}, "still logging");
            });
            EXPECT_NE(out.find("still logging"), std::string::npos) << out;
        },
        "^Failed to initialise OTLP span exporter: failed to build OTLP span exporter: invalid endpoint "
        "\"localhost:4317\": expected an http:// or https:// URL\n$");
}

class SilentSubscriber final : public log::Subscriber {
public:
    bool enabled(log::Level, std::string_view) const override { return false; }
    void on_event(const log::Event&, std::span<const log::SpanData* const>) const override {}
    void on_span_close(log::SpanData&&, std::chrono::system_clock::time_point) const override {}
};

TEST(TracingInit, ASubscriberInstalledBeforeIsKeptAndTheNextCallMayTryAgain) {
    logger_test::expect_in_own_process(
        [] {
            ASSERT_TRUE(log::set_global_default(std::make_unique<SilentSubscriber>()));
            const log::TracingConfig config{
                .otlp = log::OtlpConfig{.endpoint = "http://127.0.0.1:9", .enable_metering = true},
                .rolling_log = log::RollingLogConfig{temp_directory(), "app"}};
            const log::LoggingGuards first = log::tracing_init(config);
            EXPECT_TRUE(first.file_writer_guard);
            EXPECT_FALSE(first.tracer_provider || first.meter_provider) << "shut down, not handed out";
            const log::LoggingGuards second = log::tracing_init(config);
            fs::remove_all(temp_directory());
        },
        "^Failed to initialise tracing: a global default subscriber has already been set\n"
        "Failed to initialise tracing: a global default subscriber has already been set\n$");
}

TEST(OtlpProviders, EndpointsThatCannotBeUsedNameTheirFault) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "expected an http:// or https:// URL"},
        {"grpc://collector:4317", "the scheme must be http or https"},
        {"http://", "the host is missing or malformed"},
        {"http://:4317", "the host is missing or malformed"},
        {"http://collector:0", "the port must be a number from 1 to 65535"},
        {"http://collector:65536", "the port must be a number from 1 to 65535"},
        {"http://collector:18446744073709551617", "the port must be a number from 1 to 65535"},
        {"http://collector:+80", "the port must be a number from 1 to 65535"},
        {"http://collector:4317/v1/traces", "a gRPC endpoint has no path"},
        {"http://user:secret@collector:4317", "user information is not supported"},
        {"http://coll ector:4317", "the host is missing or malformed"},
        {std::string_view("http://collector\0.evil:4317", 27), "the host is missing or malformed"},
    };
    for (const auto& [endpoint, reason] : cases) {
        const auto tracer = log::new_tracer_provider(endpoint, {});
        ASSERT_FALSE(tracer) << endpoint;
        EXPECT_EQ(tracer.error().kind(), log::LoggingError::Kind::SpanExporter);
        EXPECT_TRUE(tracer.error().text().starts_with("failed to build OTLP span exporter: invalid endpoint "))
            << tracer.error().text();
        EXPECT_TRUE(tracer.error().text().ends_with(reason)) << tracer.error().text();
        const auto meter = log::new_meter_provider(endpoint, {});
        ASSERT_FALSE(meter) << endpoint;
        EXPECT_TRUE(meter.error().text().starts_with("failed to build OTLP metric exporter: ")) << meter.error().text();
    }
    for (const std::string_view endpoint : {"http://localhost:4317", "https://collector.example", "http://[::1]:4317/",
                                            "http://127.0.0.1:4317"}) {
        EXPECT_TRUE(log::new_tracer_provider(endpoint, {})) << endpoint;
    }
}

TEST(OtlpProviders, AModuleThatCannotBeLoadedSaysWhy) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/nonexistent/libvantor_otlp.so", "/nonexistent/libvantor_otlp.so: cannot open shared object file"},
        {"libm.so.6", "undefined symbol: vantor_otlp_module"},
    };
    for (const auto& [file, reason] : cases) {
        const auto module = log::otlp::load_module(file);
        ASSERT_FALSE(module) << file;
        EXPECT_TRUE(module.error().starts_with("cannot load the OTLP exporter module: ")) << module.error();
        EXPECT_NE(module.error().find(reason), std::string::npos) << module.error();
    }
}

TEST(OtlpProviders, ErrorTextsNameTheirPlace) {
    using Kind = log::LoggingError::Kind;
    EXPECT_EQ(log::LoggingError(Kind::LogExporter, "x").text(), "failed to build OTLP log exporter: x");
    EXPECT_EQ(log::LoggingError(Kind::SubscriberInit, "y").text(), "failed to initialise tracing subscriber: y");
    EXPECT_EQ(log::LoggingError::context("while starting", log::LoggingError(Kind::MetricExporter, "z")).text(),
              "while starting: failed to build OTLP metric exporter: z");
}

TEST(OtlpProviders, AProviderSendsOnFlushAndNothingAfterShutdown) {
    logger_test::OtlpCollector collector;
    auto provider = log::new_tracer_provider(collector.endpoint(), {{{"service.name", "direct"}}});
    ASSERT_TRUE(provider);
    log::SpanData data;
    data.name = "by hand";
    (*provider)->on_end({"scope", data, std::chrono::system_clock::now()});
    (*provider)->force_flush();
    ASSERT_EQ(collector.traces(1).size(), 1u);
    EXPECT_TRUE((*provider)->shutdown());
    EXPECT_FALSE((*provider)->shutdown()) << "shut down once";
    (*provider)->on_end({"scope", data, std::chrono::system_clock::now()});
    (*provider)->force_flush();
    EXPECT_EQ(collector.traces(1).size(), 1u) << "nothing is sent after shutdown";
}

TEST(OtlpProviders, AnExportNobodyReceivesIsReported) {
    auto provider = log::new_tracer_provider("http://127.0.0.1:9", {});
    ASSERT_TRUE(provider);
    ::testing::internal::CaptureStderr();
    (*provider)->on_end({"scope", log::SpanData{}, std::chrono::system_clock::now()});
    (*provider)->force_flush();
    EXPECT_FALSE((*provider)->shutdown());
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("Failed to export OTLP spans: "));
}

}  // namespace
