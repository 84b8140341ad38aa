/*
 * Keeps file contents in memory and checks the file's status on each request. `get` compares the
 * current modification time and size with the stored entry and, on a mismatch or a first request,
 * reads the file through `read_whole` and replaces the entry. The mutex covers the lookup and the
 * store, but not the system calls.
 */
#include "http/file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace sentrel::http {

namespace {

// Must run right after the failing call, before another one can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::int64_t modified_ns_of(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// Closes the descriptor on every way out of `read_whole`; copying is deleted so that no descriptor
// is closed twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The file's bytes, with the time and size its status gave before the read: a change made
// during the read gives the file another status, so the next request reads it again.
std::expected<std::pair<std::string, struct stat>, std::error_code> read_whole(const std::string& file) {
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(last_error());
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(last_error());
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (true) {
        // A full buffer has to grow first, because a read of zero bytes returns 0 and would pass
        // for end of file. A 100-byte file fills 100, grows to 65,636, reads 0 and is cut back to
        // 100.
        if (filled == content.size()) content.resize(content.size() + 64 * 1024);
        const ssize_t count = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(last_error());
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    content.resize(filled);
    return std::pair{std::move(content), status};
}

}  // namespace

std::expected<std::shared_ptr<const CachedFile>, std::error_code> FileCache::get(const std::filesystem::path& path) {
    const std::string& file = path.native();
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::unexpected(last_error());
    {
        const runtime::MutexLock lock(mutex_);
        const auto found = entries_.find(file);
        if (found != entries_.end() && found->second.modified_ns == modified_ns_of(status) &&
            found->second.size == status.st_size)
            return found->second.file;
    }
    // Read outside the lock: a large file never holds up the answers of the others.
    auto read = read_whole(file);
    if (!read) return std::unexpected(read.error());
    auto& [content, read_status] = *read;
    const std::int64_t modified_ns = modified_ns_of(read_status);
    // A 255-byte file modified one second after the epoch gets the tag "ff-3b9aca00".
    auto cached = std::make_shared<const CachedFile>(
        CachedFile{std::move(content), fmt::format("\"{:x}-{:x}\"", read_status.st_size, modified_ns)});
    const runtime::MutexLock lock(mutex_);
    // Answers still sending the replaced version hold their own shared pointer, so its bytes
    // outlive the entry.
    entries_[file] = Entry{cached, modified_ns, read_status.st_size};
    return cached;
}

FileCache& FileCache::shared() {
    static FileCache cache;
    return cache;
}

}  // namespace sentrel::http
