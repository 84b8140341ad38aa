/*
 * Finds the process behind a loopback port by joining two views of /proc: the socket table gives
 * the inode of the listening socket, and the descriptor links of the processes show which one
 * holds it. The resident size is then read from that process's status text.
 */
#include "support/process_memory.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sentrel::testing {

namespace {

// The inode of the listening socket on 127.0.0.1:port, from the kernel's socket table.
std::optional<std::string> listening_inode(unsigned short port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::ostringstream local;
    local << "0100007F:" << std::uppercase << std::hex;
    // The width applies to the next output only, so it is set after the address; port 80 becomes
    // "0050".
    local.width(4);
    local.fill('0');
    local << port;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // 0A is the listening state; accepted connections can have the same local address in
        // another state.
        if (local_address == local.str() && state == "0A") return inode;
    }
    return std::nullopt;
}

}  // namespace

std::optional<pid_t> pid_listening_on(unsigned short port) {
    const auto inode = listening_inode(port);
    if (!inode) return std::nullopt;
    const std::string target = "socket:[" + *inode + "]";
    std::error_code ignored;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = process.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ignored))
            if (std::filesystem::read_symlink(fd.path(), ignored) == target) return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The figure is in kB: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152 bytes.
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace sentrel::testing
