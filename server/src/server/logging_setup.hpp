#pragma once
// The logging set-up that the configuration's `log` table asks for: the level filter, standard
// output (coloured only on a terminal without NO_COLOR), the daily file, syslog, OTLP export and
// the line format.

#include <string>
#include <vector>

#include "config/server_params.hpp"
#include "vantor_logger/tracing_init.hpp"

namespace sentrel::server {

// Every target the program logs under; filter directives are checked against them.
const std::vector<std::string>& log_targets();

// `stdout_is_terminal` and `no_color` describe the process's standard output and environment.
vantor_logger::TracingConfig tracing_config(const config::LogConfig& log, bool stdout_is_terminal, bool no_color);

}  // namespace sentrel::server
