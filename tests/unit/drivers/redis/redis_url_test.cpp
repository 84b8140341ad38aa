#include <gtest/gtest.h>

#include "drivers/redis/url.hpp"

namespace sentrel {
namespace {

TEST(RedisUrl, AcceptedForms) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* socket_path;
        const char* user;
        const char* password;
        std::int64_t database;
        bool tls;
    };
    const Case cases[] = {
        {"redis://", "127.0.0.1", 6379, "", "", "", 0, false},
        {"redis://cache.internal:6380/3", "cache.internal", 6380, "", "", "", 3, false},
        {"redis://:secret@127.0.0.1", "127.0.0.1", 6379, "", "", "secret", 0, false},
        {"redis://app:p%40ss@127.0.0.1/0", "127.0.0.1", 6379, "", "app", "p@ss", 0, false},
        {"rediss://127.0.0.1", "127.0.0.1", 6379, "", "", "", 0, true},
        {"redis+unix:///run/redis.sock?db=2", "127.0.0.1", 6379, "/run/redis.sock", "", "", 2, false},
        {"unix:///run/redis.sock", "127.0.0.1", 6379, "/run/redis.sock", "", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = drivers::parse_redis_url(c.url);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->socket_path, c.socket_path);
        EXPECT_EQ(parsed->user, c.user);
        EXPECT_EQ(parsed->password, c.password);
        EXPECT_EQ(parsed->database, c.database);
        EXPECT_EQ(parsed->tls, c.tls);
    }
}

TEST(RedisUrl, RefusedForms) {
    struct Case {
        const char* url;
        const char* error;
    };
    const Case cases[] = {
        {"http://127.0.0.1", "invalid Redis URL: unsupported scheme 'http' (redis, redis+unix or unix)"},
        {"redis://127.0.0.1/abc", "invalid Redis URL: the database must be a non-negative number, not 'abc'"},
        {"redis://127.0.0.1/-1", "invalid Redis URL: the database must be a non-negative number, not '-1'"},
        {"redis://127.0.0.1?db=1", "invalid Redis URL: query options are not supported over TCP"},
        {"redis://127.0.0.1:0", "invalid Redis URL: the port must be a number from 1 to 65535"},
        {"redis://127.0.0.1:99999", "invalid Redis URL: the port must be a number from 1 to 65535"},
        {"redis://127.0.0.1:18446744073709551617", "invalid Redis URL: the port must be a number from 1 to 65535"},
        {"redis+unix://host/run/redis.sock", "invalid Redis URL: a socket URL names a path, not a host"},
        {"unix:///run/redis.sock?timeout=1", "invalid Redis URL: unknown query option 'timeout'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = drivers::parse_redis_url(c.url);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
    EXPECT_FALSE(drivers::parse_redis_url("not a url"));
}

}  // namespace
}  // namespace sentrel
