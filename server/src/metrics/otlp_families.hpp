#pragma once
// The metrics as an OTLP export sends them: the families and samples of a scrape, each counter a
// cumulative sum, each histogram with the scrape's bucket bounds.

#include <vector>

#include "vantor_logger/otlp.hpp"

namespace sentrel::metrics {

class Registry;

std::vector<vantor_logger::MetricFamily> otlp_families(const Registry& registry);

}  // namespace sentrel::metrics
