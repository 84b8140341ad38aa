#pragma once
// The text exposition format (version 0.0.4): each family's HELP and TYPE lines, then its samples.

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/metrics_writer.hpp"

namespace sentrel::metrics {

inline constexpr std::string_view exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

class Exposition final : public MetricsWriter {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) override;
    void sample(std::string_view name, Labels labels, std::uint64_t value) override;
    void sample(std::string_view name, Labels labels, double value) override;
    // The _bucket, _sum and _count samples of one histogram of family `name`.
    void histogram(std::string_view name, Labels labels, const HistogramSnapshot& snapshot) override;

    const std::string& text() const { return text_; }

private:
    void sample_head(std::string_view name, std::string_view suffix, Labels labels, const Label* extra = nullptr);

    std::string text_;
};

}  // namespace sentrel::metrics
