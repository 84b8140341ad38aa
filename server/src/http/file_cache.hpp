#pragma once
// The bytes of served files, read once per file for the whole process and shared by every
// answer that sends them; a file is read again when its modification time or size changes.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include "runtime/thread_annotations.hpp"

namespace sentrel::http {

struct CachedFile {
    std::string content;
    // A strong validator of this version of the file, quoted as the ETag field wants it.
    std::string etag;
};

class FileCache {
public:
    // The file's current bytes, or the error of reading it.
    std::expected<std::shared_ptr<const CachedFile>, std::error_code> get(const std::filesystem::path& file);

    // The one cache of the process.
    static FileCache& shared();

private:
    struct Entry {
        std::shared_ptr<const CachedFile> file;
        std::int64_t modified_ns = 0;
        std::int64_t size = 0;
    };

    runtime::Mutex mutex_;
    std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace sentrel::http
