#pragma once
// The process's own gauges from /proc: resident memory, open descriptors, start time.

namespace sentrel::metrics {

class Exposition;

void write_process_metrics(Exposition& out);

}  // namespace sentrel::metrics
