/*
 * Compares a hand-written HTTP/1.1 response head with what Beast writes for the same answer. For
 * ordinary answers, plain_http1_head followed by the body must equal Beast's output byte for byte,
 * with and without keep-alive. For answers whose framing or header text needs other handling it
 * must return nothing, which leaves them to Beast.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/beast/http.hpp>

#include "http/http1_answer_head.hpp"

namespace sentrel::http {
namespace {

namespace bhttp = boost::beast::http;

// What Beast's serializer writes for the answer, framed as the connection frames it.
std::string beast_bytes(const Response& response, bool keep_alive) {
    // The 11 is Beast's notation for HTTP/1.1.
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), 11};
    // insert adds a field beside an equal name where set would replace it, so both Set-Cookie
    // fields survive.
    for (const auto& [name, value] : response.headers.fields()) message.insert(name, value);
    message.body() = std::string(response.payload());
    message.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it has to come after the body is set.
    message.prepare_payload();
    std::ostringstream out;
    out << message;
    return out.str();
}

Response answer(unsigned status, std::initializer_list<Headers::Field> fields, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    for (const auto& [name, value] : fields) response.headers.add(name, value);
    return response;
}

TEST(PlainHttp1Head, WritesWhatBeastWrites) {
    const Response answers[] = {
        answer(200, {{"Content-Type", "application/json"}}, R"({"version":"1.0.0"})"),
        answer(200, {}, ""),
        answer(401, {{"content-type", "text/plain"}, {"Set-Cookie", "a=; Max-Age=0"}, {"Set-Cookie", "b=1"}}, "no"),
        answer(404, {{"X-Empty", ""}, {"Vary", "Origin"}}, std::string(5000, 'x')),
        answer(599, {{"Content-Type", "text/plain"}}, "unknown status"),
    };
    for (const Response& response : answers) {
        for (const bool keep_alive : {true, false}) {
            const auto head = plain_http1_head(response, response.body.size(), keep_alive);
            ASSERT_TRUE(head) << response.status;
            EXPECT_EQ(*head + response.body, beast_bytes(response, keep_alive)) << response.status;
        }
    }
}

TEST(PlainHttp1Head, LeavesToBeastWhatItsRulesFrame) {
    // The first three statuses carry no body. The next three set a header that framing itself
    // writes, in lower case once to show that names match in any case. Then come CR, LF or NUL in
    // a value or name, which could break the head apart, and two statuses that are not three
    // digits long.
    const Response answers[] = {
        answer(204, {}, ""),
        answer(304, {{"ETag", "\"1\""}}, ""),
        answer(101, {}, ""),
        answer(200, {{"connection", "keep-alive"}}, "x"),
        answer(200, {{"Content-Length", "7"}}, "x"),
        answer(200, {{"Transfer-Encoding", "chunked"}}, "x"),
        answer(200, {{"X-Reflected", "a\r\nSet-Cookie: b=1"}}, "x"),
        answer(200, {{"X-Nul", std::string("a\0b", 3)}}, "x"),
        answer(200, {{"X-Bad\n", "a"}}, "x"),
        answer(1000, {}, "x"),
        answer(99, {}, "x"),
    };
    for (const Response& response : answers) {
        EXPECT_FALSE(plain_http1_head(response, response.body.size(), true)) << response.status;
    }
}

}  // namespace
}  // namespace sentrel::http
