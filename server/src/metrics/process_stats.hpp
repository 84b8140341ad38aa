#pragma once
// The process's own gauges from /proc: resident memory, open descriptors, start time.

namespace sentrel::metrics {

class MetricsWriter;

void write_process_metrics(MetricsWriter& out);

}  // namespace sentrel::metrics
