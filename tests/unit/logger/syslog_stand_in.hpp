#pragma once
// Stands in for the system's syslog in this test program: openlog and syslog are defined in
// the program itself, so the library's calls land here instead of at /dev/log.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace logger_test {

struct SyslogOpen {
    std::string identity;
    int option;
    int facility;
};

struct SyslogLine {
    int priority;
    std::string text;
};

struct SyslogRecord {
    std::mutex lock;
    std::vector<SyslogOpen> opens;
    std::vector<SyslogLine> lines;
};

SyslogRecord& syslog_record();

}  // namespace logger_test
