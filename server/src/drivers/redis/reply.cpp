/*
 * Reads hiredis reply trees through typed views that give nullopt or an empty vector for a reply
 * of another type, while RedisReply owns the tree and frees it, so views and their text must not
 * outlive it.
 */
#include "drivers/redis/reply.hpp"

#include <cstddef>

#include <hiredis/hiredis.h>

namespace sentrel::drivers {

bool RedisValue::is_nil() const { return reply_->type == REDIS_REPLY_NIL; }

std::optional<std::string_view> RedisValue::text() const {
    if (reply_->type != REDIS_REPLY_STRING && reply_->type != REDIS_REPLY_STATUS) return std::nullopt;
    return std::string_view(reply_->str, reply_->len);
}

std::optional<std::int64_t> RedisValue::integer() const {
    if (reply_->type != REDIS_REPLY_INTEGER) return std::nullopt;
    return reply_->integer;
}

std::vector<RedisValue> RedisValue::elements() const {
    std::vector<RedisValue> elements;
    if (reply_->type != REDIS_REPLY_ARRAY) return elements;
    elements.reserve(reply_->elements);
    // The elements point into the same tree, so a nested array is read by calling this on its
    // element.
    for (std::size_t i = 0; i < reply_->elements; ++i) elements.emplace_back(reply_->element[i]);
    return elements;
}

RedisReply::RedisReply(redisReply* reply) : reply_(reply) {}

void RedisReply::Free::operator()(redisReply* reply) const { freeReplyObject(reply); }

}  // namespace sentrel::drivers
