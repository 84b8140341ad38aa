/*
 * Turns one event into a line of text for the outputs that are set, and hands ended spans to the
 * tracer provider. With json set, one JSON line serves standard output, syslog and file alike.
 * Otherwise standard output gets its own layout, while syslog and the file share a plainer one.
 */
#include "layered_subscriber.hpp"

#include <unistd.h>

#include <mutex>

#include "json_line.hpp"
#include "line_format.hpp"
#include "syslog_output.hpp"
#include "write_fully.hpp"

namespace vantor_logger {
namespace {

std::mutex stdout_lock;

// One locked write per line, so that the lines of concurrent events do not interleave.
void write_stdout(std::string_view text) {
    const std::lock_guard guard(stdout_lock);
    write_fully(STDOUT_FILENO, text);
}

}  // namespace

void LayeredSubscriber::on_event(const Event& event, std::span<const SpanData* const> spans) const {
    if (outputs_.json) {
        std::string line = format_json_line(event, spans);
        if (outputs_.stdout_ansi_colors) write_stdout(line);
        if (outputs_.syslog) write_syslog(event.level, line);
        // The file takes the line by move, so it has to come after the other outputs that read it.
        if (outputs_.file) outputs_.file->write(std::move(line));
        return;
    }
    if (outputs_.stdout_ansi_colors) {
        const LineStyle style{.ansi_colors = *outputs_.stdout_ansi_colors, .thread_and_location = true};
        write_stdout(format_line(event, spans, style));
    }
    // Spares the second formatting when standard output is the sole text output.
    if (!outputs_.file && !outputs_.syslog) return;
    std::string plain = format_line(event, spans, {.ansi_colors = false, .thread_and_location = false});
    if (outputs_.syslog) write_syslog(event.level, plain);
    if (outputs_.file) outputs_.file->write(std::move(plain));
}

void LayeredSubscriber::on_span_close(SpanData&& span, std::chrono::system_clock::time_point end) const {
    if (outputs_.tracer) outputs_.tracer->on_end(FinishedSpan{outputs_.tracer_scope, std::move(span), end});
}

}  // namespace vantor_logger
