#pragma once
// Endpoints as the router takes them: a function or a method of an endpoint group that answers
// a request with a response, or with what it failed with, which becomes the response. An
// endpoint that takes a body after the request gets it read: `std::string_view` the raw body, a
// type with a static `read(Request&)` by that, any other type as a JSON record; an unreadable
// body is refused before the endpoint runs.

#include <concepts>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/handler.hpp"
#include "http/json_body.hpp"
#include "sentrel_client/error/auth_error.hpp"

namespace sentrel::http {

inline Response to_response(Response answer) { return answer; }

inline Response to_response(std::expected<Response, Response> answer) {
    return answer ? std::move(*answer) : std::move(answer.error());
}

inline Response to_response(std::expected<Response, sentrel_client::error::AuthError> answer) {
    return answer ? std::move(*answer) : Response::from_error(answer.error());
}

template <class Answer>
concept EndpointAnswer = requires(Answer answer) {
    { to_response(std::move(answer)) } -> std::same_as<Response>;
};

namespace endpoint_detail {

template <class Body>
using BodyRead = std::expected<Body, Response>;

template <class Body>
BodyRead<Body> read_body(Request& request) {
    if constexpr (std::is_same_v<Body, std::string_view>) {
        return read_raw_body(request);
    } else if constexpr (requires { { Body::read(request) } -> std::same_as<BodyRead<Body>>; }) {
        return Body::read(request);
    } else {
        return read_json_body<Body>(request);
    }
}

// Calls `call(request)` or `call(request, body)` and turns what it answers into the response.
template <class Body, class Call>
boost::asio::awaitable<Response> answer(Request& request, const Call& call) {
    if constexpr (std::is_void_v<Body>) {
        co_return to_response(co_await call(request));
    } else {
        auto body = read_body<Body>(request);
        if (!body) co_return std::move(body.error());
        co_return to_response(co_await call(request, std::move(*body)));
    }
}

template <class... Body>
struct OptionalBody {
    using type = void;
};
template <class Body>
struct OptionalBody<Body> {
    using type = std::remove_cvref_t<Body>;
};

}  // namespace endpoint_detail

// An endpoint that answers with a response and takes no body is called as it is; any other gets
// one coroutine around it.
template <EndpointAnswer Answer, class... Body>
    requires(sizeof...(Body) <= 1)
Handler endpoint(boost::asio::awaitable<Answer> (*function)(Request&, Body...)) {
    using Read = typename endpoint_detail::OptionalBody<Body...>::type;
    if constexpr (std::is_same_v<Answer, Response> && std::is_void_v<Read>) {
        return function;
    } else {
        return [function](Request& request) { return endpoint_detail::answer<Read>(request, function); };
    }
}

// `group` must outlive the handler: the application that routes to it owns both.
template <class Group, EndpointAnswer Answer, class... Body>
    requires(sizeof...(Body) <= 1)
Handler endpoint(const Group& group, boost::asio::awaitable<Answer> (Group::*method)(Request&, Body...) const) {
    using Read = typename endpoint_detail::OptionalBody<Body...>::type;
    const auto call = [&group, method](Request& request, auto&&... body) {
        return (group.*method)(request, std::forward<decltype(body)>(body)...);
    };
    if constexpr (std::is_same_v<Answer, Response> && std::is_void_v<Read>) {
        return call;
    } else {
        return [call](Request& request) { return endpoint_detail::answer<Read>(request, call); };
    }
}

}  // namespace sentrel::http
