#pragma once
// Store servers of a test's own, on loopback, that the test stops and starts again on the same
// port and data directory, or stalls (every process stopped) and lets go on: a Redis that keeps its
// data across restarts, a PostgreSQL and a MariaDB. And the SQLite counterpart, a directory of
// database files that is removed and put back.

#include <filesystem>
#include <string>

#include "support/test_dirs.hpp"

namespace sentrel::testing {

class RedisServer {
public:
    // Idle client connections are closed after `idle_timeout_seconds` (0: never).
    explicit RedisServer(int idle_timeout_seconds);
    ~RedisServer();

    std::string url() const;
    // Starts the server and waits until it answers; true when it does.
    bool start();
    // Kills the server at once, as a crash would.
    void kill();
    // Stops every process of the server (SIGSTOP), as a stalled host would; resume() lets them go on.
    void stall();
    void resume();

private:
    TempDir dir_;
    unsigned short port_;
    int idle_timeout_seconds_;
    bool started_ = false;
};

class PostgresServer {
public:
    // Creates the cluster with a database and user "sentrel" (password "sentrel").
    PostgresServer();
    ~PostgresServer();

    std::string url() const;
    bool start();
    // Stops the server without a shutdown of its sessions ("immediate" mode).
    void kill();
    void stall();
    void resume();

private:
    std::string as_owner(const std::string& command) const;

    TempDir dir_;
    std::filesystem::path data_;
    unsigned short port_;
    bool running_ = false;
};

class MariaDbServer {
public:
    // Creates the data directory with a database and user "sentrel" (password "sentrel"). Idle
    // client connections are closed after `idle_timeout_seconds`.
    explicit MariaDbServer(int idle_timeout_seconds);
    ~MariaDbServer();

    std::string url() const;
    bool start();
    // Kills the server at once, as a crash would.
    void kill();
    void stall();
    void resume();

private:
    std::string own_tmpdir() const;
    std::string as_owner(const std::string& command) const;
    std::string client() const;

    TempDir dir_;
    std::filesystem::path data_;
    unsigned short port_;
    int idle_timeout_seconds_;
    bool created_ = false;
};

class SqliteStoreDirectory {
public:
    SqliteStoreDirectory();

    // A connection URL of a database file `name` in the directory.
    std::string url(const std::string& name) const;
    // Puts back the copy that kill() kept; true when the files are in place.
    bool start();
    // Keeps a copy of the files and removes the directory.
    void kill();

private:
    TempDir dir_;
    std::filesystem::path store_;
    std::filesystem::path away_;
};

// The configuration table `name` of a store on `backend` at `url`, with a short connect time-out.
std::string store_table(const std::string& name, const std::string& backend, const std::string& url);

}  // namespace sentrel::testing
