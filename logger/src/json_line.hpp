#pragma once
// The JSON line layout: one object per event, for log collectors that read JSON.
//   {"time":"2026-01-02T03:04:05.000006Z","level":"INFO","target":"sentrel::main",
//    "message":"...","fields":{"fn_name":"main","realm":"r1"},"spans":["request"]}
// "spans" (the names of the spans the event lies in, outermost first) is present only inside
// spans. Texts that are not UTF-8 have their bad bytes replaced by U+FFFD.

#include <span>
#include <string>

#include "vantor_logger/subscriber.hpp"

namespace vantor_logger {

// One line, ending in a line feed.
std::string format_json_line(const Event& event, std::span<const SpanData* const> spans);

}  // namespace vantor_logger
