#include "e2e/store_restart/store_servers.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/http_client.hpp"
#include "support/read_file.hpp"
#include "support/sentrel_process.hpp"

namespace sentrel::testing {
namespace {

// Generous for a loaded machine: it only decides when to give up.
constexpr auto start_limit = std::chrono::seconds(60);

bool succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Until `command` succeeds, or `gave_up()` says the server will not come.
template <class GaveUp>
bool wait_until(const std::string& command, GaveUp gave_up) {
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (succeeds(command)) return true;
        if (gave_up()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool wait_until(const std::string& command) {
    return wait_until(command, [] { return false; });
}

// Another test may bind the port chosen for a server before the server does: its log says so.
bool bind_refused(const std::filesystem::path& log) {
    return std::filesystem::exists(log) && read_whole_file(log).find("Address already in use") != std::string::npos;
}

// A server that has never run takes another free port when its own was taken meanwhile.
constexpr int port_attempts = 3;

std::string postgres_bin() {
    return run_command("ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1 | tr -d '\\n'");
}

// Database servers refuse to run as root. As root, a server's directory belongs to its service
// user, and its commands run as that user.
void hand_to_service_user(const std::filesystem::path& dir, const std::string& user) {
    if (::geteuid() != 0) return;
    run_command("chmod 755 " + shell_quote(dir.string()) + " && chown " + user + ": " + shell_quote(dir.string()));
}

std::string as_service_user(const std::string& user, const std::string& command) {
    return (::geteuid() == 0 ? "runuser -u " + user + " -- " : "") + command;
}

// Kills the server whose process id the file holds, as a crash would, and removes the file.
void kill_by_pid_file(const std::filesystem::path& pid_file) {
    if (!std::filesystem::exists(pid_file)) return;
    std::string pid = read_whole_file(pid_file);
    // The file ends in a line feed, which would end the shell command early.
    std::erase_if(pid, [](unsigned char c) { return std::isspace(c); });
    std::filesystem::remove(pid_file);
    // Waits for the port to close, so that a start right after binds it again.
    succeeds("kill -9 " + pid + " && while kill -0 " + pid + "; do sleep 0.05; done");
}

// The process id that the first line of the file holds.
pid_t pid_in(const std::filesystem::path& pid_file) { return std::stoi(read_whole_file(pid_file)); }

// Sends `signal` to the process and to its children: the parent first, so that it forks no more.
void signal_with_children(pid_t pid, int signal) {
    ::kill(pid, signal);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::ranges::all_of(name, [](unsigned char c) { return std::isdigit(c); })) continue;
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == pid) ::kill(std::stoi(name), signal);
    }
}

}  // namespace

RedisServer::RedisServer(int idle_timeout_seconds)
    : port_(free_loopback_port()), idle_timeout_seconds_(idle_timeout_seconds) {}

RedisServer::~RedisServer() { kill(); }

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

bool RedisServer::start() {
    const std::string dir = dir_.path().string();
    const auto log = dir_.path() / "log";
    for (int attempt = 1;; ++attempt) {
        std::filesystem::remove(log);
        // Every write reaches the append-only file before its reply, so a killed server keeps the
        // sessions it acknowledged.
        run_command("redis-server --bind 127.0.0.1 --port " + std::to_string(port_) + " --timeout " +
                    std::to_string(idle_timeout_seconds_) + " --save '' --appendonly yes --appendfsync always" +
                    " --daemonize yes --dir " + shell_quote(dir) + " --pidfile " + shell_quote(dir + "/pid") +
                    " --logfile " + shell_quote(log.string()));
        if (wait_until("redis-cli -p " + std::to_string(port_) + " ping | grep -qx PONG", [&] { return bind_refused(log); })) {
            started_ = true;
            return true;
        }
        if (started_ || attempt == port_attempts || !bind_refused(log)) return false;
        port_ = free_loopback_port();
    }
}

void RedisServer::kill() { kill_by_pid_file(dir_.path() / "pid"); }

void RedisServer::stall() { signal_with_children(pid_in(dir_.path() / "pid"), SIGSTOP); }

void RedisServer::resume() { signal_with_children(pid_in(dir_.path() / "pid"), SIGCONT); }

PostgresServer::PostgresServer() : data_(dir_.path() / "data"), port_(free_loopback_port()) {
    hand_to_service_user(dir_.path(), "postgres");
    run_command(as_owner(postgres_bin() + "/initdb -D " + shell_quote(data_.string()) + " -U postgres -A trust"));
}

PostgresServer::~PostgresServer() { kill(); }

std::string PostgresServer::url() const {
    return "postgres://sentrel:sentrel@127.0.0.1:" + std::to_string(port_) + "/sentrel";
}

std::string PostgresServer::as_owner(const std::string& command) const {
    return as_service_user("postgres", command) + " >/dev/null";
}

bool PostgresServer::start() {
    const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " +
                                dir_.path().string() + " -c fsync=off";
    run_command(as_owner(postgres_bin() + "/pg_ctl -D " + shell_quote(data_.string()) + " -l " +
                         shell_quote((dir_.path() / "log").string()) + " -w -o " + shell_quote(options) + " start"));
    running_ = true;
    const std::string psql = postgres_bin() + "/psql -h 127.0.0.1 -p " + std::to_string(port_) + " -U postgres -qtA";
    if (!wait_until(psql + " -c 'SELECT 1'")) return false;
    if (run_command(psql + " -c \"SELECT count(*) FROM pg_roles WHERE rolname = 'sentrel'\"") == "0\n") {
        run_command(psql + " -c \"CREATE USER sentrel PASSWORD 'sentrel' SUPERUSER\"" +
                    " -c 'CREATE DATABASE sentrel OWNER sentrel' >/dev/null");
    }
    return true;
}

void PostgresServer::kill() {
    if (!running_) return;
    running_ = false;
    run_command(as_owner(postgres_bin() + "/pg_ctl -D " + shell_quote(data_.string()) + " -m immediate -w stop"));
}

void PostgresServer::stall() { signal_with_children(pid_in(data_ / "postmaster.pid"), SIGSTOP); }

void PostgresServer::resume() { signal_with_children(pid_in(data_ / "postmaster.pid"), SIGCONT); }

MariaDbServer::MariaDbServer(int idle_timeout_seconds)
    : data_(dir_.path() / "data"), port_(free_loopback_port()), idle_timeout_seconds_(idle_timeout_seconds) {
    hand_to_service_user(dir_.path(), "mysql");
    // What the tool printed goes to the test's output when it fails.
    const std::string log = shell_quote((dir_.path() / "install.log").string());
    run_command(as_service_user("mysql", "mariadb-install-db --no-defaults --datadir=" + shell_quote(data_.string()) +
                                             own_tmpdir() + " --auth-root-authentication-method=normal --skip-test-db") +
                " >" + log + " 2>&1 || { tail -n 40 " + log + " >&2; exit 1; }");
}

MariaDbServer::~MariaDbServer() { kill(); }

std::string MariaDbServer::url() const {
    return "mysql://sentrel:sentrel@127.0.0.1:" + std::to_string(port_) + "/sentrel";
}

// A server starting deletes every "#sql" file of its temporary directory: in a shared /tmp that
// takes the temporary tables of another server setting itself up.
std::string MariaDbServer::own_tmpdir() const { return " --tmpdir=" + shell_quote(dir_.path().string()); }

std::string MariaDbServer::as_owner(const std::string& command) const {
    return as_service_user("mysql", command) + " >/dev/null 2>&1";
}

std::string MariaDbServer::client() const {
    return "mariadb --no-defaults -S " + shell_quote((dir_.path() / "sock").string()) + " -u root";
}

bool MariaDbServer::start() {
    const std::string dir = dir_.path().string();
    const auto log = dir_.path() / "log";
    for (int attempt = 1;; ++attempt) {
        std::filesystem::remove(log);
        run_command(as_owner("sh -c " +
                             shell_quote("mariadbd --no-defaults --datadir=" + shell_quote(data_.string()) + own_tmpdir() +
                                         " --socket=" + shell_quote(dir + "/sock") + " --port=" + std::to_string(port_) +
                                         " --bind-address=127.0.0.1 --skip-name-resolve --pid-file=" +
                                         shell_quote(dir + "/pid") + " --wait-timeout=" +
                                         std::to_string(idle_timeout_seconds_) + " >" + shell_quote(log.string()) +
                                         " 2>&1 &")));
        if (wait_until(client() + " -e 'SELECT 1'", [&] { return bind_refused(log); })) break;
        if (created_ || attempt == port_attempts || !bind_refused(log)) {
            std::cerr << "mariadbd did not answer; its log:\n" << read_whole_file(log);
            return false;
        }
        port_ = free_loopback_port();
    }
    if (!created_) {
        run_command(client() + " -e \"CREATE DATABASE sentrel; CREATE USER 'sentrel'@'127.0.0.1' IDENTIFIED BY " +
                    "'sentrel'; GRANT ALL ON *.* TO 'sentrel'@'127.0.0.1'\"");
        created_ = true;
    }
    return true;
}

void MariaDbServer::kill() { kill_by_pid_file(dir_.path() / "pid"); }

void MariaDbServer::stall() { signal_with_children(pid_in(dir_.path() / "pid"), SIGSTOP); }

void MariaDbServer::resume() { signal_with_children(pid_in(dir_.path() / "pid"), SIGCONT); }

SqliteStoreDirectory::SqliteStoreDirectory() : store_(dir_.path() / "store"), away_(dir_.path() / "away") {
    std::filesystem::create_directory(store_);
}

std::string SqliteStoreDirectory::url(const std::string& name) const {
    return "sqlite://" + (store_ / name).string() + "?mode=rwc";
}

bool SqliteStoreDirectory::start() {
    // The files come back all at once: a server that retries meanwhile would otherwise create an
    // empty database in the half-filled directory, and the copy would then fail on it.
    const auto returning = dir_.path() / "returning";
    std::error_code failed;
    std::filesystem::remove_all(returning, failed);
    std::filesystem::copy(away_, returning, failed);
    if (!failed) std::filesystem::rename(returning, store_, failed);
    return !failed;
}

void SqliteStoreDirectory::kill() {
    std::filesystem::remove_all(away_);
    std::filesystem::copy(store_, away_);
    std::filesystem::remove_all(store_);
}

std::string store_table(const std::string& name, const std::string& backend, const std::string& url) {
    return "[" + name + "]\nbackend = \"" + backend + "\"\nconnection_url = \"" + url +
           "\"\nconnect_timeout_secs = 2\n\n";
}

}  // namespace sentrel::testing
