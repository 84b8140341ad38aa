#pragma once
// The replies of Redis commands.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct redisReply;

namespace sentrel::drivers {

// A read-only view of one reply or of an element of an array reply.
class RedisValue {
public:
    explicit RedisValue(const redisReply* reply) : reply_(reply) {}

    bool is_nil() const;
    // A bulk string or a status reply.
    std::optional<std::string_view> text() const;
    std::optional<std::int64_t> integer() const;
    // The elements of an array reply; none for any other reply.
    std::vector<RedisValue> elements() const;

private:
    const redisReply* reply_;
};

// A command's reply; error replies never get here, they fail the command.
class RedisReply {
public:
    explicit RedisReply(redisReply* reply);
    RedisValue value() const { return RedisValue(reply_.get()); }

private:
    struct Free {
        void operator()(redisReply* reply) const;
    };
    std::unique_ptr<redisReply, Free> reply_;
};

}  // namespace sentrel::drivers
