#pragma once
// The main of a Google Benchmark program of this folder: the library's console output without
// its context banner, whose warnings describe how Debian built the library (with assertions on),
// not how this program was built or runs.

#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace sentrel::bench {

class ConsoleWithoutBanner : public benchmark::ConsoleReporter {
public:
    bool ReportContext(const Context& context) override {
        name_field_width_ = context.name_field_width;
        printed_header_ = false;
        prev_counters_.clear();
        fmt::print("nproc {}\n", std::thread::hardware_concurrency());
        std::fflush(stdout);
        return true;
    }
};

inline int benchmark_main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ConsoleWithoutBanner reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace sentrel::bench
