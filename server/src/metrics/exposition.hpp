#pragma once
// The text exposition format (version 0.0.4): each family's HELP and TYPE lines, then its samples.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/histograms.hpp"

namespace sentrel::metrics {

inline constexpr std::string_view exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

class Exposition {
public:
    // `type` is "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, Labels labels, std::uint64_t value);
    void sample(std::string_view name, Labels labels, double value);
    // The _bucket, _sum and _count samples of one histogram of family `name`.
    void histogram(std::string_view name, Labels labels, const HistogramSnapshot& snapshot);

    const std::string& text() const { return text_; }

private:
    void sample_head(std::string_view name, std::string_view suffix, Labels labels, const Label* extra = nullptr);

    std::string text_;
};

}  // namespace sentrel::metrics
