#include "http/router.hpp"

#include <algorithm>

#include "base/percent.hpp"
#include "http/request.hpp"
#include "sentrel_client/codec/utf8.hpp"

namespace sentrel::http {

namespace {

template <class Segment>
std::vector<Segment> split_segments(std::string_view path) {
    std::vector<Segment> segments;
    segments.reserve(static_cast<std::size_t>(std::ranges::count(path, '/')) + 1);
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        segments.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

bool is_parameter(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Handlers take path parameters as text: bytes that are not UTF-8, or a NUL that a store or a
// log would cut at, never reach them.
bool is_text(std::string_view value) {
    return value.find('\0') == std::string_view::npos && sentrel_client::codec::is_valid_utf8(value);
}

bool params_are_text(const std::vector<std::pair<std::string, std::string>>& params) {
    return std::ranges::all_of(params, [](const auto& param) { return is_text(param.second); });
}

// HEAD is answered wherever GET is: the same status and headers, the body left out by the
// connection that writes the answer.
bool takes_method(const Methods& methods, std::string_view method) {
    const auto listed = [&methods](std::string_view name) { return std::ranges::find(methods, name) != methods.end(); };
    return listed(method) || (method == "HEAD" && listed("GET"));
}

boost::asio::awaitable<Response> run_chain(const std::vector<ChainLink>& chain, std::size_t index, Request& request,
                                           const Handler& endpoint);

// Runs the middleware at `index`, around the rest of the chain.
boost::asio::awaitable<Response> run_middleware(const std::vector<ChainLink>& chain, std::size_t index,
                                                Request& request, const Handler& endpoint) {
    // One pointer fits in the function's own storage: handing on costs no allocation.
    const struct {
        const std::vector<ChainLink>* chain;
        std::size_t index;
        const Handler* endpoint;
    } rest{&chain, index + 1, &endpoint};
    const Handler next = [&rest](Request& inner) { return run_chain(*rest.chain, rest.index, inner, *rest.endpoint); };
    co_return co_await chain[index].run(request, next);
}

// Runs `chain` from `index` on, the first middleware first, around `endpoint`. Only a
// middleware needs a coroutine of its own here: the endpoint's is awaited as it is, so that
// each layer of the application does not add a frame and a move of the response.
boost::asio::awaitable<Response> run_chain(const std::vector<ChainLink>& chain, std::size_t index, Request& request,
                                           const Handler& endpoint) {
    if (index == chain.size()) return endpoint(request);
    return run_middleware(chain, index, request, endpoint);
}

boost::asio::awaitable<Response> answered(Response response) { co_return response; }

}  // namespace

Scope& Scope::wrap(ChainLink link) {
    chain_.push_back(std::move(link));
    return *this;
}

Scope& Scope::route(Methods methods, std::string_view pattern, Handler handler, std::string name) {
    add_route(Route{std::move(methods), split_segments<std::string>(pattern), false, std::move(handler), std::move(name), {}});
    return *this;
}

Scope& Scope::route_rest(Methods methods, Handler handler) {
    add_route(Route{std::move(methods), {}, true, std::move(handler), {}, {}});
    return *this;
}

void Scope::add_route(Route route) {
    route.pattern = prefix_;
    if (route.any_rest) route.pattern += "/*";
    for (std::size_t i = 0; i < route.segments.size(); ++i) route.pattern += (i == 0 ? "" : "/") + route.segments[i];
    routes_.push_back(std::move(route));
}

bool Scope::takes(std::string_view path) const { return path_is_under(path, prefix_); }

const Scope::Route* Scope::match(Request& request, std::string_view rest) const {
    const auto segments = split_segments<std::string_view>(rest);
    const auto segment_matches = [](std::string_view expected, std::string_view given) {
        return is_parameter(expected) ? !given.empty() : expected == given;
    };
    for (const auto& route : routes_) {
        if (!takes_method(route.methods, request.method)) continue;
        if (route.any_rest) {
            request.path_params = {{"tail", std::string(rest)}};
            return &route;
        }
        if (!std::ranges::equal(route.segments, segments, segment_matches)) continue;
        // Parameters are decoded only for the route chosen.
        std::vector<std::pair<std::string, std::string>> params;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const auto& expected = route.segments[i];
            if (is_parameter(expected))
                params.emplace_back(expected.substr(1, expected.size() - 2), base::percent_decode(segments[i]));
        }
        request.path_params = std::move(params);
        return &route;
    }
    return nullptr;
}

boost::asio::awaitable<Response> Scope::serve(Request& request, const Handler& fallback) const {
    const Route* route = match(request, std::string_view(request.path).substr(prefix_.size()));
    if (route) request.route = route->pattern;
    if (route && !route->any_rest && !params_are_text(request.path_params))
        return answered(Response::text(400, "Bad Request: path parameter is not valid UTF-8 text"));
    return run_chain(chain_, 0, request, route ? route->handler : fallback);
}

Scope& App::scope(std::string prefix) { return scopes_.emplace_back(std::move(prefix)); }

const Scope* App::scope_for(std::string_view path) const {
    for (const auto& scope : scopes_)
        if (scope.takes(path)) return &scope;
    return nullptr;
}

boost::asio::awaitable<Response> App::dispatch(Request& request) const {
    if (const Scope* scope = scope_for(request.path)) return scope->serve(request, fallback_);
    return fallback_(request);
}

boost::asio::awaitable<Response> App::handle(Request& request) const {
    if (outer_.empty()) co_return co_await dispatch(request);
    const Handler inner = [this](Request& inner_request) { return dispatch(inner_request); };
    co_return co_await run_chain(outer_, 0, request, inner);
}

}  // namespace sentrel::http
