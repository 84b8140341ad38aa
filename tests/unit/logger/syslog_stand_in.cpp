/*
 * Defines the C functions openlog and syslog so that calls to them are kept in one record shared
 * by the process, under its lock.
 */
#include "syslog_stand_in.hpp"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace logger_test {

SyslogRecord& syslog_record() {
    static SyslogRecord record;
    return record;
}

}  // namespace logger_test

extern "C" void openlog(const char* identity, int option, int facility) {
    auto& record = logger_test::syslog_record();
    const std::lock_guard guard(record.lock);
    record.opens.push_back({identity, option, facility});
}

extern "C" void syslog(int priority, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char* text = nullptr;
    // Allocates the text, which is freed below; after a failure the pointer must not be used.
    const int length = ::vasprintf(&text, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    auto& record = logger_test::syslog_record();
    const std::lock_guard guard(record.lock);
    record.lines.push_back({priority, std::string(text, static_cast<std::size_t>(length))});
    std::free(text);
}
