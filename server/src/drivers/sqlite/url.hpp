#pragma once
// SQLite connection options and the "sqlite:" URL form that names them.
//
// A leading "sqlite://" or "sqlite:" is dropped and the rest up to an optional "?" is the
// percent-decoded file path, so "sqlite::sentrel.db" names the file ":sentrel.db" and
// "sqlite:///var/lib/auth.db" an absolute path; ":memory:" is a database in memory, one for each
// parse. Query options:
//   mode=ro | rw | rwc | memory   read-only, read-write, read-write creating a missing file,
//                                 in memory (named by the path, shared by every connection of the
//                                 process that names it)
//   cache=shared | private        SQLite's shared or private page cache

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel::drivers {

struct SqliteConnectOptions {
    // The file path; for a database in memory, the name that its connections share ("/" first).
    std::string filename;
    bool in_memory = false;
    bool read_only = false;
    // The credential store sets this after parsing; otherwise only "mode=rwc" asks for it.
    bool create_if_missing = false;
    bool shared_cache = false;
    std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
    // Files run in WAL mode. Full syncs the log at every commit; Normal only at checkpoints, so
    // a power cut may forget the last commits but never corrupts the file.
    enum class Synchronous { Normal, Full };
    Synchronous synchronous = Synchronous::Full;
    // Log pages after which a commit copies the log back into the file. A longer log would make
    // fewer, cheaper checkpoints, but must fit on the volume beside the file: 1,000 pages (4 MB)
    // keep a small store working on a small volume.
    int checkpoint_after_pages = 1000;
};

// The options that `url` names, or the reason it does not parse.
std::expected<SqliteConnectOptions, std::string> parse_sqlite_url(std::string_view url);

}  // namespace sentrel::drivers
