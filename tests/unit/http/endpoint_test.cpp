/*
 * Checks the adapter that turns a member function into a request handler. endpoint reads the body
 * in the form the method's last parameter asks for, a decoded Note or the raw text, and calls the
 * method only if that worked. An error, whether from reading or from the method, becomes an
 * ordinary response. The methods of Notes append to a vector owned by the test, so an empty vector
 * proves that no method body took anything. The last test goes through App to show that route
 * accepts the same object and method pair.
 */
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "sentrel_client/error/auth_error.hpp"
#include "support/run_coroutine.hpp"

namespace sentrel::http::endpoint_test {

struct Note {
    std::string text;
};

}  // namespace sentrel::http::endpoint_test

template <>
struct sentrel_client::codec::Record<sentrel::http::endpoint_test::Note> {
    using R = sentrel::http::endpoint_test::Note;
    static constexpr std::string_view name = "Note";
    static constexpr auto fields = std::tuple{field("text", &R::text)};
};

namespace sentrel::http::endpoint_test {
namespace {

using sentrel_client::error::AuthError;
using testing::run_coroutine;
using Answer = boost::asio::awaitable<std::expected<Response, AuthError>>;

// Records each body it was given, so a test sees whether it ran.
struct Notes {
    // Being a reference, it lets the const methods append, and the entries land in the test's own
    // vector.
    std::vector<std::string>& taken;

    // The error is returned as a value, not thrown, and endpoint makes the response from it.
    Answer refuse(Request&) const { co_return std::unexpected(AuthError::Forbidden("not yours")); }
    Answer take(Request&, Note note) const {
        taken.push_back(note.text);
        co_return Response::text(201, note.text);
    }
    // Returns a plain Response where the others return an expected, so endpoint has to accept both
    // forms.
    boost::asio::awaitable<Response> echo(Request&, std::string_view body) const {
        taken.emplace_back(body);
        co_return Response::text(200, std::string(body));
    }
};

Request posting(std::string body, std::string_view content_type = "application/json") {
    Request request;
    request.method = "POST";
    request.path = "/notes";
    request.headers.set("Content-Type", content_type);
    request.body = std::move(body);
    return request;
}

TEST(Endpoint, AnErrorAnswersAsItsResponse) {
    std::vector<std::string> taken;
    const Notes notes{taken};
    Request request = posting("");
    const Response answer = run_coroutine(endpoint(notes, &Notes::refuse)(request));
    EXPECT_EQ(answer.status, 403u);
    // The body is the error's text as a JSON string, so the quotes are part of it.
    EXPECT_EQ(answer.body, R"("Forbidden: not yours")");
}

TEST(Endpoint, AnUnreadableBodyIsRefusedBeforeTheEndpointRuns) {
    std::vector<std::string> taken;
    const Notes notes{taken};
    struct Case {
        Request request;
        unsigned status;
    };
    std::vector<Case> cases;
    cases.push_back({posting(R"({"text":)"), 400u});
    cases.push_back({posting(R"({"text":"hi"})", "text/plain"), 400u});
    // The JSON around the text takes 11 bytes, 9 before and 2 after, so this body is well formed
    // but 11 bytes over the limit.
    cases.push_back({posting(R"({"text":")" + std::string(default_body_limit, 'x') + R"("})"), 413u});
    for (Case& refused : cases) {
        EXPECT_EQ(run_coroutine(endpoint(notes, &Notes::take)(refused.request)).status, refused.status);
    }
    // A record given as an array would have its fields taken by position.
    Request by_position = posting(R"(["hi"])");
    const Response refused = run_coroutine(endpoint(notes, &Notes::take)(by_position));
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "Json deserialize error: invalid type: sequence, expected struct Note at line 1 column 0");
    // echo takes the raw body, so the status here comes from the one byte over the limit and not
    // from the content type.
    Request oversized = posting(std::string(default_body_limit + 1, 'x'), "text/plain");
    EXPECT_EQ(run_coroutine(endpoint(notes, &Notes::echo)(oversized)).status, 413u);
    EXPECT_TRUE(taken.empty());
}

TEST(Endpoint, ARouteHandsTheReadBodyToTheGroupsMethod) {
    std::vector<std::string> taken;
    const Notes notes{taken};
    App app;
    // Both routes share one path, so the method alone decides whether the body is decoded or
    // handed over as it came.
    app.scope("/notes").route({"POST"}, "", notes, &Notes::take).route({"PUT"}, "", notes, &Notes::echo);
    Request json = posting(R"({"text":"hi"})");
    const Response created = run_coroutine(app.handle(json));
    EXPECT_EQ(created.status, 201u);
    EXPECT_EQ(created.body, "hi");
    Request raw = posting("not json", "text/plain");
    raw.method = "PUT";
    EXPECT_EQ(run_coroutine(app.handle(raw)).body, "not json");
    EXPECT_EQ(taken, (std::vector<std::string>{"hi", "not json"}));
}

}  // namespace
}  // namespace sentrel::http::endpoint_test
