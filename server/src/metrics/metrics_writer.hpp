#pragma once
// What the metrics are written to: the text exposition of a scrape (exposition.hpp), or the
// families of an OTLP export (otlp_families.hpp). A writer gets each family, then its samples.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "metrics/histograms.hpp"

namespace sentrel::metrics {

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

class MetricsWriter {
public:
    virtual ~MetricsWriter() = default;
    // `type` is "counter", "gauge" or "histogram".
    virtual void family(std::string_view name, std::string_view type, std::string_view help) = 0;
    virtual void sample(std::string_view name, Labels labels, std::uint64_t value) = 0;
    virtual void sample(std::string_view name, Labels labels, double value) = 0;
    // One histogram of family `name`.
    virtual void histogram(std::string_view name, Labels labels, const HistogramSnapshot& snapshot) = 0;
};

}  // namespace sentrel::metrics
