// What the library finds with dlsym: the only symbol the module exports.

#include "exporters.hpp"

extern "C" __attribute__((visibility("default"))) const vantor_logger::otlp::Module vantor_otlp_module{
    .new_tracer = vantor_logger::otlp::new_trace_exporter,
    .new_meter = vantor_logger::otlp::new_metric_exporter,
};
