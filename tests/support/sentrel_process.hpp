#pragma once
// Starts the built sentrel binary in a temporary directory with a generated configuration on
// a free loopback port, and captures its standard output and error.

#include <chrono>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <map>
#include <string>

#include <sys/types.h>

#include "support/test_dirs.hpp"

namespace sentrel::testing {

// A port on 127.0.0.1 that was free a moment ago.
unsigned short free_loopback_port();

struct SentrelConfig {
    // Lines for the root table (after host_name and host_port).
    std::string root_keys{};
    // Sub-tables, appended after the root keys and the [log] table.
    std::string tables{};
    std::string log_level = "debug";
    // Further lines of the [log] table.
    std::string log_keys{};
    // Added to the inherited environment of the process.
    std::map<std::string, std::string> environment{};
    // Another build of the program; empty: build/sentrel.
    std::filesystem::path program{};
    // The floor on the passwords set from plaintext. Most tests set short ones and are not about
    // it; nothing: the server's own default. Not written for another build of the program.
    std::optional<std::uint32_t> min_password_length = 0;
};

class SentrelProcess {
public:
    // `dir` holds the configuration and is the working directory of the process.
    SentrelProcess(const TempDir& dir, SentrelConfig config);
    ~SentrelProcess();
    SentrelProcess(const SentrelProcess&) = delete;
    SentrelProcess& operator=(const SentrelProcess&) = delete;

    // Starts the binary without waiting for it.
    void launch();
    // Starts the binary; true once it announced that it serves, false when it exited first.
    // When another program took the port in the meantime, it starts again on a new port.
    bool start();
    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    // "http://127.0.0.1:<port><path>" (or https).
    std::string url(const std::string& path, bool tls = false) const;

    // Sends the signal and waits for the exit status; -1 when the process had to be killed.
    int stop(int signal);
    // Waits for the process to exit by itself.
    int wait_exit();

    std::string stdout_text() const;
    std::string stderr_text() const;
    // Waits until standard output holds `text`; returns whether it appeared.
    bool wait_for_stdout(const std::string& text) const;

private:
    void write_config() const;

    const TempDir& dir_;
    SentrelConfig config_;
    unsigned short port_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

}  // namespace sentrel::testing
