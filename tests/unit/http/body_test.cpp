/*
 * Checks how a request body is read, as a JSON record and as raw bytes. Each test builds a POST
 * request through with_body and hands it straight to read_json_body or read_raw_body, with no
 * router between. A failed read carries a status: 400 for a content type or content that can't be
 * used, 413 for size. Both readers are held to default_body_limit, which is inclusive.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/json_body.hpp"

namespace sentrel::http::body_test {

struct Greeting {
    std::string name;
    std::int64_t count = 0;
};

}  // namespace sentrel::http::body_test

// The specialization must be declared before read_json_body<Greeting> is first instantiated, so it
// sits between two openings of the test namespace.
template <>
struct sentrel_client::codec::Record<sentrel::http::body_test::Greeting> {
    using R = sentrel::http::body_test::Greeting;
    static constexpr std::string_view name = "Greeting";
    static constexpr auto fields = std::tuple{field("name", &R::name), field("count", &R::count)};
};

namespace sentrel::http::body_test {
namespace {

Request with_body(std::optional<std::string> content_type, std::string body) {
    Request request;
    request.method = "POST";
    // Without a type the header is left out altogether, which is a different case from an empty
    // value.
    if (content_type) request.headers.add("Content-Type", *content_type);
    request.body = std::move(body);
    return request;
}

TEST(JsonBody, ReadsARecordFromADeclaredJsonBody) {
    for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                             "application/merge-patch+json"}) {
        const auto read = read_json_body<Greeting>(with_body(type, R"({"count":2,"name":"ann"})"));
        ASSERT_TRUE(read) << type;
        EXPECT_EQ(read->name, "ann");
        EXPECT_EQ(read->count, 2);
    }
}

TEST(JsonBody, RefusesUndeclaredUnreadableAndOversizedBodies) {
    const std::string valid = R"({"name":"ann","count":1})";
    for (const auto& type : {std::optional<std::string>(), std::optional<std::string>("text/plain"),
                             std::optional<std::string>("application/jsonx")}) {
        const auto read = read_json_body<Greeting>(with_body(type, valid));
        ASSERT_FALSE(read) << type.value_or("(none)");
        EXPECT_EQ(read.error().status, 400u);
    }

    const auto missing = read_json_body<Greeting>(with_body("application/json", R"({"name":"ann"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, 400u);
    // The text {"name":"ann"} is 14 characters long, so column 14 is the closing brace, where it
    // becomes certain that count does not come.
    EXPECT_EQ(missing.error().body, "Json deserialize error: missing field `count` at line 1 column 14");

    // valid is 24 bytes long, so the padding brings the body to exactly the limit. Trailing spaces
    // keep it valid JSON, and one more space gives 413.
    const std::string padding(default_body_limit - valid.size(), ' ');
    EXPECT_TRUE(read_json_body<Greeting>(with_body("application/json", valid + padding)));
    const auto oversized = read_json_body<Greeting>(with_body("application/json", valid + padding + " "));
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().status, 413u);
}

TEST(RawBody, TakesABodyUpToTheLimit) {
    Request request = with_body(std::nullopt, std::string(default_body_limit, 'x'));
    EXPECT_EQ(read_raw_body(request).value().size(), default_body_limit);
    request.body += "x";
    EXPECT_EQ(read_raw_body(request).error().status, 413u);
}

}  // namespace
}  // namespace sentrel::http::body_test
