#include "syslog_output.hpp"

#include <syslog.h>

#include <atomic>

namespace vantor_logger {
namespace {

std::atomic<bool> syslog_opened{false};
// openlog keeps the pointer, so the identity lives as long as the process.
std::string syslog_identity;

int severity(Level level) {
    switch (level) {
        case Level::Error: return LOG_ERR;
        case Level::Warn: return LOG_WARNING;
        case Level::Info: return LOG_INFO;
        case Level::Debug:
        case Level::Trace: return LOG_DEBUG;
    }
    return LOG_DEBUG;
}

}  // namespace

bool open_syslog(std::string_view identity) {
    if (identity.find('\0') != std::string_view::npos) return false;
    if (syslog_opened.exchange(true)) return false;
    syslog_identity = identity;
    ::openlog(syslog_identity.c_str(), 0, LOG_USER);
    return true;
}

void write_syslog(Level level, std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::string text;
    text.reserve(line.size());
    for (const char c : line) {
        if (c == '\0') {
            text += "\xEF\xBF\xBD";
        } else {
            text += c;
        }
    }
    ::syslog(LOG_USER | severity(level), "%s", text.c_str());
}

}  // namespace vantor_logger
