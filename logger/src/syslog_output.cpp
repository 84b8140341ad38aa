#include "syslog_output.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace vantor_logger {
namespace {

std::atomic<bool> syslog_opened{false};
// openlog keeps the pointer, so the identity lives as long as the process.
std::string syslog_identity;
// The datagram socket and its peer when lines go to a socket path; -1 for the C library's syslog.
int socket_fd = -1;
sockaddr_un socket_peer{};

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

bool open_socket(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() >= sizeof socket_peer.sun_path || text.find('\0') != std::string::npos) return false;
    socket_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0) return false;
    socket_peer.sun_family = AF_UNIX;
    std::memcpy(socket_peer.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// "<PRI>Mmm dd hh:mm:ss identity[pid]: text", the form the C library sends.
void send_datagram(int priority, std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    const std::string datagram = fmt::format("<{}>{} {}[{}]: {}", priority, stamp, syslog_identity, ::getpid(), text);
    // A receiver that is gone loses the line; the next one tries again.
    (void)::sendto(socket_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&socket_peer), sizeof socket_peer);
}

}  // namespace

bool open_syslog(std::string_view identity, const std::filesystem::path& socket) {
    if (identity.find('\0') != std::string_view::npos) return false;
    if (syslog_opened.exchange(true)) return false;
    syslog_identity = identity;
    if (!socket.empty()) {
        if (open_socket(socket)) return true;
        syslog_opened.store(false);
        return false;
    }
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
    if (socket_fd >= 0) {
        send_datagram(LOG_USER | severity(level), text);
    } else {
        ::syslog(LOG_USER | severity(level), "%s", text.c_str());
    }
}

}  // namespace vantor_logger
