/*
 * Turns a request into a Lua script, runs wrk on it as a child process and works the counts which
 * that script prints into a LoadResult. drive_load keeps the order: cookies and script go into a
 * temporary directory, the child runs to its end, and only then is its output searched for the
 * "wrk-counts" line. The numbers are matched by position alone, so the script's done function and
 * the reading in drive_load must change together.
 */
#include "load/wrk_load.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "support/read_file.hpp"
#include "support/test_dirs.hpp"

extern char** environ;

namespace sentrel::bench {
namespace {

// Between long brackets, a value is taken as it stands.
std::string lua_text(const std::string& value) { return "[==[" + value + "]==]"; }

// The script that shapes the requests and reports the counts on one line that drive_load reads.
// A request picked from pre-formatted ones costs wrk a table look-up, not a formatting.
std::string wrk_script(const LoadRequest& request, const std::filesystem::path& cookie_file) {
    std::string script = fmt::format("wrk.method = {}\nwrk.body = {}\n", lua_text(request.method), lua_text(request.body));
    for (const auto& [name, value] : request.headers)
        // The spaces keep "[[" from opening a long string.
        script += fmt::format("wrk.headers[ {} ] = {}\n", lua_text(name), lua_text(value));
    // wrk gives each thread its own Lua state. setup numbers the threads from 1, and that number
    // seeds the thread's random picks, so threads differ while runs repeat. init copies the
    // headers for each cookie, as wrk.headers is one shared table. The doubled braces are fmt's
    // escape for single ones.
    if (!request.cookies.empty()) {
        script += fmt::format(R"(
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end
function init(args)
  math.randomseed(seed)
  prepared = {{}}
  for cookie in io.lines({}) do
    local headers = {{}}
    for name, value in pairs(wrk.headers) do headers[name] = value end
    headers["Cookie"] = cookie
    prepared[#prepared + 1] = wrk.format(nil, nil, headers)
  end
end
function request()
  return prepared[math.random(#prepared)]
end
)",
                              lua_text(cookie_file.string()));
    }
    // wrk calls done once, after the run, and gives the duration in microseconds. This part is not
    // passed through fmt.
    script += R"(
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("wrk-counts %d %d %d %d %d %d %d\n", summary.requests, summary.duration,
                         e.connect, e.read, e.write, e.timeout, e.status))
end
)";
    return script;
}

std::string core_list(const std::vector<int>& cores) {
    std::string list;
    for (const int core : cores) {
        // The comma goes before every core but the first: 2, 3 and 5 give "2,3,5", the form
        // taskset takes.
        if (!list.empty()) list += ',';
        list += std::to_string(core);
    }
    return list;
}

// The status is the raw one from wait4, to be read with WIFEXITED and WEXITSTATUS; the usage is
// that of the child, not of this process.
struct Finished {
    int status = 0;
    rusage usage{};
};

// The arguments are taken by value because argv needs writable character pointers; they point into
// these strings, which must stay unchanged until the spawn.
Finished run_to_end(std::vector<std::string> arguments, const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to a file and not a pipe, so the child cannot block on a full pipe while this
    // side only waits.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order added: standard error must be duplicated after the open to land
    // in the same file, where drive_load finds wrk's complaints for its exception text.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp looks the program up in PATH and returns the error number itself, which is why
    // the message uses spawned and not errno.
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error(fmt::format("{} could not start: {}", argv[0], std::strerror(spawned)));
    Finished finished;
    // A signal can interrupt the wait; only then is it tried again, so the child is still
    // collected.
    while (::wait4(pid, &finished.status, 0, &finished.usage) < 0) {
        if (errno != EINTR) throw std::runtime_error(fmt::format("waiting for {}: {}", argv[0], std::strerror(errno)));
    }
    return finished;
}

double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; }

}  // namespace

double LoadResult::load_busy(const LoadShape& shape) const {
    // Threads beyond the cores add no capacity, and cores beyond the threads stay idle, so the
    // smaller number counts. With 4 threads on 2 cores, 15 processor seconds in 10 seconds give 15
    // / (10 * 2) = 0.75.
    const auto cores = shape.cores.empty() ? shape.threads : std::min<std::size_t>(shape.threads, shape.cores.size());
    return seconds > 0 ? load_processor_seconds / (seconds * static_cast<double>(cores)) : 0;
}

LoadResult drive_load(unsigned short port, const LoadShape& shape, const LoadRequest& request) {
    const testing::TempDir dir;
    const auto cookie_file = dir.path() / "cookies";
    {
        // The enclosing block closes the file, and so flushes it, before wrk's threads read it.
        std::ofstream cookies(cookie_file);
        for (const auto& cookie : request.cookies) cookies << cookie << '\n';
    }
    const auto script = dir.write("load.lua", wrk_script(request, cookie_file));
    // Rounds to the nearest second: 1600 ms becomes 2, while 400 ms becomes 0 and is raised to 1.
    const auto seconds = std::max<long>(1, std::chrono::round<std::chrono::seconds>(shape.duration).count());
    // wrk refuses to run with fewer connections than threads, so the connections are raised to the
    // thread count when needed.
    std::vector<std::string> arguments{"wrk", fmt::format("--threads={}", shape.threads),
                                       fmt::format("--connections={}", std::max(shape.connections, shape.threads)),
                                       fmt::format("--duration={}s", seconds), "--timeout=10s",
                                       "--script=" + script.string(), fmt::format("http://127.0.0.1:{}{}", port, request.target)};
    // taskset sets the affinity and then replaces itself with wrk, so the process waited for, and
    // its usage, are still wrk's.
    if (!shape.cores.empty()) arguments.insert(arguments.begin(), {"taskset", "--cpu-list", core_list(shape.cores)});
    const auto output_file = dir.path() / "wrk.out";
    const Finished finished = run_to_end(arguments, output_file);
    const std::string output = testing::read_whole_file(output_file);
    const auto counts_at = output.find("wrk-counts ");
    if (!WIFEXITED(finished.status) || WEXITSTATUS(finished.status) != 0 || counts_at == std::string::npos)
        throw std::runtime_error("wrk gave no counts:\n" + output);
    std::istringstream counts(output.substr(counts_at + std::strlen("wrk-counts ")));
    std::uint64_t requests = 0, microseconds = 0, connect = 0, read = 0, write = 0, timeout = 0, status = 0;
    counts >> requests >> microseconds >> connect >> read >> write >> timeout >> status;
    // wrk's request count includes answers of status 400 or more, so they are taken off; the min
    // keeps the unsigned difference from wrapping. 1000 requests with 30 such answers and 5
    // timeouts give 970 answered and 35 refused.
    LoadResult result{.answered = requests - std::min(requests, status),
                      .refused = status + connect + read + write + timeout,
                      .seconds = static_cast<double>(microseconds) / 1e6,
                      .refusals = {},
                      .load_processor_seconds = seconds_of(finished.usage.ru_utime) + seconds_of(finished.usage.ru_stime)};
    if (result.refused > 0)
        result.refusals = fmt::format("{} with a status of 400 or more; connect {}, read {}, write {}, timed out {}",
                                      status, connect, read, write, timeout);
    return result;
}

}  // namespace sentrel::bench
