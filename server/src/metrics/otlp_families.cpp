/*
 * Collects the registry's metrics as OTLP families by acting as the writer that Registry::write
 * fills. Each family call opens a new entry, and the samples after it become points of that entry.
 * Sample names are ignored, so a sample's place depends on call order alone: a family's samples
 * must all come before the next family.
 */
#include "metrics/otlp_families.hpp"

#include <string>

#include "metrics/metrics_writer.hpp"
#include "metrics/registry.hpp"

namespace sentrel::metrics {
namespace {

namespace log = vantor_logger;

log::MetricKind kind_of(std::string_view type) {
    if (type == "counter") return log::MetricKind::Counter;
    if (type == "histogram") return log::MetricKind::Histogram;
    return log::MetricKind::Gauge;
}

// The unit that the name's suffix states, in the units OTLP expects.
std::string unit_of(std::string_view name) {
    // Only the very end of the name counts: process_resident_memory_bytes gives "By", while
    // process_open_fds has no unit.
    if (name.ends_with("_seconds")) return "s";
    if (name.ends_with("_bytes")) return "By";
    return {};
}

// Copies keys and values, because labels are views into strings that may live only as long as the
// writer call, while the families outlive it.
std::vector<std::pair<std::string, std::string>> attributes_of(Labels labels) {
    std::vector<std::pair<std::string, std::string>> attributes;
    attributes.reserve(labels.size());
    for (const auto& [key, value] : labels) attributes.emplace_back(key, value);
    return attributes;
}

class FamiliesWriter final : public MetricsWriter {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) override {
        families_.push_back({std::string(name), std::string(help), unit_of(name), kind_of(type), {}});
    }
    void sample(std::string_view, Labels labels, std::uint64_t value) override { add(labels, value); }
    void sample(std::string_view, Labels labels, double value) override { add(labels, value); }
    // Undoes the accumulation of the snapshot, since OTLP wants separate bucket counts. Cumulative
    // values 2, 5, 5 with no further rise and a count of 6 become 2, 3, 0, further zeros and a
    // final 1. That final entry holds what exceeds the last bound, so counts is one longer than
    // bounds.
    void histogram(std::string_view, Labels labels, const HistogramSnapshot& snapshot) override {
        log::HistogramPoint point;
        point.bounds.assign(duration_bounds_seconds.begin(), duration_bounds_seconds.end());
        std::uint64_t below = 0;
        for (const std::uint64_t cumulative : snapshot.cumulative) {
            point.counts.push_back(cumulative - below);
            below = cumulative;
        }
        point.counts.push_back(snapshot.count - below);
        point.sum = snapshot.sum_seconds;
        point.count = snapshot.count;
        add(labels, std::move(point));
    }

    // Empties the writer, so it comes after the last sample.
    std::vector<log::MetricFamily> take() { return std::move(families_); }

private:
    // Every sample follows the family line it belongs to.
    void add(Labels labels, decltype(log::MetricPoint::value) value) {
        // A sample before any family is dropped, as back() on an empty vector is undefined.
        if (!families_.empty()) families_.back().points.push_back({attributes_of(labels), std::move(value)});
    }

    std::vector<log::MetricFamily> families_;
};

}  // namespace

std::vector<vantor_logger::MetricFamily> otlp_families(const Registry& registry) {
    FamiliesWriter writer;
    registry.write(writer);
    return writer.take();
}

}  // namespace sentrel::metrics
