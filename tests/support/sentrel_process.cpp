#include "support/sentrel_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <thread>

#include "support/read_file.hpp"

namespace sentrel::testing {

namespace {

// Generous bounds for a loaded machine: they only decide when to give up waiting.
constexpr auto start_limit = std::chrono::seconds(30);
constexpr auto poll_interval = std::chrono::milliseconds(20);

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool accepts_connections(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

unsigned short free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

namespace {

// What every start needs and a test may leave out: session token keys (the committed test key
// pair) and the first start's administrator password.
void add_start_up_defaults(SentrelConfig& config) {
    if (config.tables.find("[session_jwt_params]") == std::string::npos) {
        const std::string keys = std::string(SENTREL_SOURCE_DIR) + "/tests/fixtures/keys/";
        config.tables += "\n[session_jwt_params]\njwt_ec_private_key = \"" + keys + "es256_private.pem\"\n" +
                         "jwt_ec_public_key = \"" + keys + "es256_public.pem\"\n";
    }
    config.environment.try_emplace("SENTREL_INITIAL_ADMIN_PASSWORD", "initial-admin-password");
}

}  // namespace

SentrelProcess::SentrelProcess(const TempDir& dir, SentrelConfig config)
    : dir_(dir), port_(free_loopback_port()) {
    add_start_up_defaults(config);
    environment_ = std::move(config.environment);
    dir_.write("sentrel.toml", "host_name = \"127.0.0.1\"\nhost_port = " + std::to_string(port_) + "\n" +
                                   config.root_keys + "\n[log]\nlevel = \"" + config.log_level + "\"\n\n" +
                                   config.tables);
}

SentrelProcess::~SentrelProcess() {
    if (pid_ > 0 && exit_status_ < 0) stop(SIGKILL);
}

void SentrelProcess::launch() {
    pid_ = ::fork();
    if (pid_ == 0) {
        if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
        for (const auto& [name, value] : environment_) ::setenv(name.c_str(), value.c_str(), 1);
        const int out = ::open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execl(SENTREL_BINARY, SENTREL_BINARY, "sentrel.toml", static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

bool SentrelProcess::start() {
    launch();
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = decode_status(status);
            return false;
        }
        if (accepts_connections(port_)) return true;
        std::this_thread::sleep_for(poll_interval);
    }
    return false;
}

std::string SentrelProcess::url(const std::string& path, bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int SentrelProcess::stop(int signal) {
    if (exit_status_ >= 0) return exit_status_;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return exit_status_ = decode_status(status);
        std::this_thread::sleep_for(poll_interval);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    return exit_status_ = -1;
}

int SentrelProcess::wait_exit() {
    if (exit_status_ >= 0) return exit_status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return exit_status_ = decode_status(status);
}

std::string SentrelProcess::stdout_text() const { return read_whole_file(dir_.path() / "stdout.log"); }
std::string SentrelProcess::stderr_text() const { return read_whole_file(dir_.path() / "stderr.log"); }

bool SentrelProcess::wait_for_stdout(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stdout_text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(poll_interval);
    }
    return false;
}

}  // namespace sentrel::testing
