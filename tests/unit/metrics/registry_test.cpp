// The counting beneath the scrape: sums over threads, inclusive bucket bounds, and label values
// that stay inside their fixed sets whatever a request carries.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"

namespace sentrel::metrics {
namespace {

using namespace std::chrono_literals;

TEST(ShardedCounters, SumWhatEveryThreadAdded) {
    ShardedCounters counters(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) counters.add(1, 2);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counters.sum(1), 48'000u);
    EXPECT_EQ(counters.sum(0), 0u);
}

TEST(DurationHistograms, BoundsAreInclusiveAndCountsCumulative) {
    DurationHistograms histograms(2);
    histograms.observe(1, 1ms);     // exactly the 0.001 bound
    histograms.observe(1, 1001us);  // just past it
    histograms.observe(1, 60s);     // past every bound
    histograms.observe(1, -5ms);    // a clock that went back counts as zero
    const auto snapshot = histograms.snapshot(1);
    EXPECT_EQ(snapshot.cumulative[0], 1u);  // <= 0.0005: the negative one
    EXPECT_EQ(snapshot.cumulative[1], 2u);  // <= 0.001
    EXPECT_EQ(snapshot.cumulative[2], 3u);
    EXPECT_EQ(snapshot.cumulative.back(), 3u);
    EXPECT_EQ(snapshot.count, 4u);
    EXPECT_NEAR(snapshot.sum_seconds, 60.002001, 1e-9);
    EXPECT_EQ(histograms.snapshot(0).count, 0u);
}

TEST(RequestMetrics, MethodsAndCodesOutsideTheFixedSetsShareOneSeries) {
    RequestMetrics metrics;
    const std::size_t login = metrics.scope_slot("/login");
    EXPECT_EQ(metrics.scope_slot("/login"), login);
    metrics.record(login, "BREW", 418, 1ms);
    metrics.record(login, "brew\n{}", 799, 1ms);
    metrics.record(login, "GET", 200, 1ms);
    Exposition out;
    metrics.write(out);
    const std::string& text = out.text();
    EXPECT_NE(text.find("sentrel_http_requests_total{scope=\"/login\",method=\"OTHER\",code=\"other\"} 2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("sentrel_http_requests_total{scope=\"/login\",method=\"GET\",code=\"200\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("sentrel_http_request_duration_seconds_count{scope=\"/login\"} 3\n"), std::string::npos);
    EXPECT_EQ(text.find("brew"), std::string::npos);

    for (int i = 0; i < 40; ++i) metrics.scope_slot("/scope" + std::to_string(i));
    EXPECT_EQ(metrics.scope_slot("/one-too-many"), metrics.scope_slot("none"));
}

TEST(Exposition, LabelValuesAndHelpTextsAreEscaped) {
    Exposition out;
    out.family("m", "gauge", "a \\ help\ntext");
    out.sample("m", {{"version", "1\"\\\n"}}, std::uint64_t{1});
    EXPECT_EQ(out.text(), "# HELP m a \\\\ help\\ntext\n# TYPE m gauge\nm{version=\"1\\\"\\\\\\n\"} 1\n");
}

}  // namespace
}  // namespace sentrel::metrics
