/*
 * Copies the SQLite files of the given stores into a directory and names the tool for stores kept
 * on a database server. back_up_stores goes through the stores in order, copying each distinct
 * file with copy_sqlite_file, which has create_private_file make the target before SQLite opens
 * it. The first failed copy ends the run, leaving earlier copies in place.
 */
#include "server/stores/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "drivers/sqlite/connection.hpp"
#include "drivers/sqlite/url.hpp"

namespace sentrel::server::stores {
namespace {

using Failure = std::unexpected<std::string>;

// The tool that backs up a store on a database server.
std::string tool_line(const StoreToBackUp& store) {
    // SQLite falls through to an empty text; back_up_stores calls this only for the other
    // backends.
    switch (store.params.backend) {
        case config::DatabaseBackend::PostgreSQL:
            return fmt::format("the {} store is on PostgreSQL: back it up with pg_dump", store.name);
        case config::DatabaseBackend::MySQL:
            return fmt::format("the {} store is on MySQL: back it up with mariadb-dump", store.name);
        case config::DatabaseBackend::Redis:
            return fmt::format("the {} store is on Redis: back it up with BGSAVE, then copy its dump file", store.name);
        case config::DatabaseBackend::SQLite: break;
    }
    return {};
}

// An empty file at `target`, 0600 whatever the umask; an existing file is never replaced.
std::expected<void, std::string> create_private_file(const std::filesystem::path& target) {
    // O_EXCL makes the test for an existing file and the creation one step, so a file that appears
    // in between is not overwritten.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return Failure(fmt::format("'{}' already exists: a backup never replaces a file", target.string()));
        return Failure(fmt::format("cannot create '{}': {}", target.string(), std::strerror(errno)));
    }
    // The umask can take bits away from the mode given to open: 0277 would leave 0400. fchmod is
    // not subject to it.
    const bool private_mode = ::fchmod(fd, 0600) == 0;
    // Saved because close may change errno before the message is made.
    const int chmod_errno = errno;
    ::close(fd);
    if (!private_mode) return Failure(fmt::format("cannot make '{}' private: {}", target.string(), std::strerror(chmod_errno)));
    return {};
}

std::expected<void, std::string> copy_sqlite_file(const std::string& source, const std::filesystem::path& target) {
    drivers::SqliteConnectOptions from;
    from.filename = source;
    from.read_only = true;
    // Opened before the target is created, so an unreadable source leaves no empty file behind.
    auto reader = drivers::SqliteConnection::open(from);
    if (!reader) return Failure(reader.error().message);
    if (auto created = create_private_file(target); !created) return created;
    drivers::SqliteConnectOptions to;
    to.filename = target.string();
    std::expected<void, drivers::SqlError> copied;
    // SQLite takes the empty file as an empty database, so the copy keeps the 0600 mode. The
    // writer's scope ends with this if, before the file may be removed.
    if (auto writer = drivers::SqliteConnection::open(to)) {
        copied = (*reader)->copy_into(**writer);
    } else {
        copied = std::unexpected(std::move(writer.error()));
    }
    if (!copied) {
        std::error_code ignored;
        // A leftover would make the next attempt fail as "already exists". An error in removing it
        // is ignored, so that the copy's own error is reported.
        std::filesystem::remove(target, ignored);
        return Failure(fmt::format("cannot copy '{}' to '{}': {}", source, target.string(), copied.error().message));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> back_up_stores(std::span<const StoreToBackUp> stores, const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return Failure(fmt::format("cannot create the backup directory '{}': {}", dir.string(), error.message()));
    std::set<std::string> copied;
    std::vector<std::string> elsewhere;
    for (const StoreToBackUp& store : stores) {
        if (store.params.backend != config::DatabaseBackend::SQLite) {
            elsewhere.push_back(tool_line(store));
            continue;
        }
        auto options = drivers::parse_sqlite_url(store.params.connection_url);
        if (!options) return Failure(fmt::format("the {} store's URL: {}", store.name, options.error()));
        if (options->in_memory) {
            std::puts(fmt::format("the {} store is in memory: nothing to back up", store.name).c_str());
            continue;
        }
        // Both stores in one file: one copy.
        if (!copied.insert(options->filename).second) continue;
        // Only the file's own name is kept: "/data/sentrel.db" goes to "sentrel.db" in `dir`.
        const auto target = dir / std::filesystem::path(options->filename).filename();
        if (auto done = copy_sqlite_file(options->filename, target); !done) return done;
        std::puts(target.string().c_str());
    }
    for (const auto& line : elsewhere) std::puts(line.c_str());
    std::fflush(stdout);
    // Fails although the SQLite copies are done, so that a calling script does not take the backup
    // for complete.
    if (!elsewhere.empty()) {
        return Failure(std::string("a store on a database server is not backed up: use the tool named above"));
    }
    return {};
}

}  // namespace sentrel::server::stores
