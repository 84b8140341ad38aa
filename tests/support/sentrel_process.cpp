/*
 * Takes one server process through its life: the constructor picks a port and writes the
 * configuration, launch() or start() spawns the child with its output going to log files, and the
 * waiting methods poll the child or those files. A status of zero or more in exit_status_ marks a
 * child that has ended and been reaped, and stop() and wait_exit() then return it instead of
 * waiting again.
 */
#include "support/sentrel_process.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <thread>

#include "support/fixture_keys.hpp"
#include "support/read_file.hpp"
#include "support/spawn_sentrel.hpp"

namespace sentrel::testing {

namespace {

// Generous bounds for a loaded machine: they only decide when to give up waiting.
constexpr auto start_limit = std::chrono::seconds(30);
constexpr auto poll_interval = std::chrono::milliseconds(20);
// Written once the listener is bound, so only this process can have printed it.
constexpr const char* serving_banner = "Starting the HTTPS Auth auth server...";
constexpr int start_attempts = 5;

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A normal exit gives its own code, a signal 128 plus its number, as shells report it: SIGKILL (9)
// becomes 137. The result is never negative, so it cannot be mistaken for the -1 of a child
// without a recorded end.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// What every start needs and a test may leave out: session token keys (the committed test key
// pair) and the first start's administrator password.
void add_start_up_defaults(SentrelConfig& config) {
    // TOML forbids defining a table twice, so a test's own table suppresses the default. The
    // newline ends a last line that the test left open.
    if (config.tables.find("[session_jwt_params]") == std::string::npos) config.tables.append("\n").append(session_keys_table());
    // try_emplace keeps a password that the test has set itself.
    config.environment.try_emplace("SENTREL_INITIAL_ADMIN_PASSWORD", "initial-admin-password");
}

}  // namespace

// Binds to port 0, reads back the port the kernel chose and closes the socket. Nothing holds the
// port afterwards, so another program can take it before the server binds; start() retries in that
// case.
unsigned short free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Only a reference to the directory is kept, so it must outlive this object.
SentrelProcess::SentrelProcess(const TempDir& dir, SentrelConfig config)
    : dir_(dir), config_(std::move(config)), port_(free_loopback_port()) {
    add_start_up_defaults(config_);
    write_config();
}

SentrelProcess::~SentrelProcess() {
    // The check on pid_ matters: kill() with -1 would signal every process the user may signal.
    if (pid_ > 0 && exit_status_ < 0) stop(SIGKILL);
}

void SentrelProcess::write_config() const {
    // The default of 0 counts as set, so "min_password_length = 0" is written; nullopt leaves the
    // line out.
    const std::string floor = config_.min_password_length && config_.program.empty()
                                  ? "min_password_length = " + std::to_string(*config_.min_password_length) + "\n"
                                  : "";
    // In TOML a key belongs to the last header above it, so the root keys precede [log], the log
    // keys follow it directly and the other tables come last.
    dir_.write("sentrel.toml", "host_name = \"127.0.0.1\"\nhost_port = " + std::to_string(port_) + "\n" + floor +
                                   config_.root_keys + "\n[log]\nlevel = \"" + config_.log_level + "\"\n" + config_.log_keys + "\n" +
                                   config_.tables);
}

void SentrelProcess::launch() {
    exit_status_ = -1;
    // The child empties them only once it runs: a restart must not read the last run's banner.
    std::filesystem::remove(dir_.path() / "stdout.log");
    std::filesystem::remove(dir_.path() / "stderr.log");
    pid_ = spawn_sentrel({.working_dir = dir_.path(),
                          .arguments = {"sentrel.toml"},
                          .environment = config_.environment,
                          .stdout_file = dir_.path() / "stdout.log",
                          .stderr_file = dir_.path() / "stderr.log",
                          .program = config_.program});
}

// Each round launches the child and polls until it exits, prints the banner or reaches the
// deadline. Only an exit with the address error in its standard error leads to another round;
// after a timeout the child is left running for stop() or the destructor.
bool SentrelProcess::start() {
    for (int attempt = 1; attempt <= start_attempts; ++attempt) {
        launch();
        const auto deadline = std::chrono::steady_clock::now() + start_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The wait for the child is also the pause between two looks at its output.
            if (const auto status = wait_for_child(pid_, poll_interval)) {
                exit_status_ = decode_status(*status);
                break;
            }
            if (stdout_text().find(serving_banner) != std::string::npos) return true;
        }
        if (exit_status_ < 0 || stderr_text().find("Address already in use") == std::string::npos) return false;
        port_ = free_loopback_port();
        // The child reads its port from the file, so the file must be rewritten before the next
        // launch.
        write_config();
    }
    return false;
}

std::string SentrelProcess::url(const std::string& path, bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int SentrelProcess::stop(int signal) {
    // A reaped child's pid may already belong to another process, so no signal is sent once an end
    // is recorded.
    if (exit_status_ >= 0) return exit_status_;
    ::kill(pid_, signal);
    if (const auto status = wait_for_child(pid_, start_limit)) return exit_status_ = decode_status(*status);
    kill_child(pid_);
    return exit_status_ = -1;
}

// Blocks without a deadline, unlike stop().
int SentrelProcess::wait_exit() {
    if (exit_status_ >= 0) return exit_status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return exit_status_ = decode_status(status);
}

std::string SentrelProcess::stdout_text() const { return read_whole_file(dir_.path() / "stdout.log"); }
std::string SentrelProcess::stderr_text() const { return read_whole_file(dir_.path() / "stderr.log"); }

// Watches only the log: if the process ends without printing the text, the full limit still passes
// before the answer is false.
bool SentrelProcess::wait_for_stdout(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stdout_text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(poll_interval);
    }
    return false;
}

}  // namespace sentrel::testing
