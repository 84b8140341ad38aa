#pragma once
// The debug form of a text: double quotes around it, with quotes, backslashes and control
// characters escaped. Log fields, configuration dumps, error debug forms and the failure line
// on standard error all print texts this way.

#include <string>
#include <string_view>

namespace vantor_logger {

void append_debug_quoted(std::string& out, std::string_view text);

inline std::string debug_quoted(std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
}

}  // namespace vantor_logger
