#pragma once
// Escaped forms of texts. The quoted (debug) form puts double quotes around a text and escapes
// quotes, backslashes and control characters (with the line and paragraph separators and the
// bidirectional controls); log fields, configuration dumps, error debug
// forms and the failure line on standard error all print texts this way. The bare form escapes
// only control characters and bytes that are not UTF-8, so that a text from outside can be put
// into a log message without starting a new line or sending terminal sequences.

#include <string>
#include <string_view>

namespace vantor_logger {

enum class Quoting : bool { Bare, Quoted };

void append_escaped(std::string& out, std::string_view text, Quoting quoting);

inline void append_debug_quoted(std::string& out, std::string_view text) {
    append_escaped(out, text, Quoting::Quoted);
}

// `text` with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD, for
// protocols that refuse texts that are not UTF-8.
std::string valid_utf8(std::string_view text);

inline std::string debug_quoted(std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
}

}  // namespace vantor_logger
