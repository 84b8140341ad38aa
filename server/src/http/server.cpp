#include "http/server.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>

#include "http/exchange.hpp"
#include "http/limits.hpp"
#include "http/peer_connections.hpp"
#include "http/router.hpp"
#include "runtime/usable_cores.hpp"
#include "vantor_logger/logger.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace sentrel::http {

namespace log = vantor_logger;

namespace {

constexpr std::string_view LOG_TARGET = "sentrel::http::server";
// Long enough not to spin on an error that persists (EMFILE), short enough to go unnoticed.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);
// After connections were closed for descriptors: time for their workers to close them, while
// the clients queued behind silent connections are taken soon.
constexpr auto accept_after_closing_pause = std::chrono::milliseconds(10);
// A connection accepted this recently has had no time to send its head: a shortage of
// descriptors leaves it open, or the quota shared by the workers could take a client that has
// just been let in on a worker that holds few older silent connections.
constexpr auto silent_after = std::chrono::milliseconds(250);
// Accepts that pass for this long end a shortage of descriptors.
constexpr auto shortage_quiet_time = std::chrono::seconds(1);
constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// ALPN wire form, in the server's order of preference.
constexpr unsigned char alpn_protocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned offered_length, void*) {
    unsigned char* selected = nullptr;
    // A client that offers only protocols the server does not speak is told so, rather than
    // talked to in one it did not ask for.
    if (SSL_select_next_proto(&selected, out_length, alpn_protocols, sizeof alpn_protocols, offered,
                              offered_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

bool negotiated_h2(TlsStream& stream) {
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
    return std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) == "h2";
}

// Reads until the bytes received either are the HTTP/2 preface or cannot become it.
asio::awaitable<bool> starts_with_h2_preface(PlainStream& stream, beast::flat_buffer& buffer) {
    while (true) {
        const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (received.size() >= h2_preface.size()) co_return received.starts_with(h2_preface);
        if (!h2_preface.starts_with(received)) co_return false;
        auto [error, count] = co_await stream.async_read_some(buffer.prepare(1024), use_tuple);
        if (error) co_return false;
        buffer.commit(count);
    }
}

// Only a closed listener ends accepting; anything else (descriptor limits, a connection
// aborted before it was taken, a firewall's EPERM, a network that went down) passes.
bool listener_closed(const boost::system::error_code& error) {
    return error == asio::error::operation_aborted || error == asio::error::bad_descriptor;
}

bool out_of_descriptors(const boost::system::error_code& error) {
    return error == boost::system::errc::too_many_files_open ||
           error == boost::system::errc::too_many_files_open_in_system;
}

std::pair<std::string, std::string> split_address(std::string_view address) {
    const auto colon = address.rfind(':');
    std::string_view host = address.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {std::string(host), std::string(port)};
}

}  // namespace

struct Server::Impl {
    struct Worker {
        // An event loop makes its reactor on the first socket or timer; made here, so that a
        // connection accepted when descriptors have run out cannot fail to make it.
        Worker() { asio::steady_timer make_reactor(context); }

        std::shared_ptr<const App> app;
        WorkerConnections connections;
        std::thread thread;
        asio::io_context context{1};
    };
    struct Listener {
        tcp::acceptor acceptor;
        std::shared_ptr<asio::ssl::context> tls;
    };

    Impl(AppFactory factory_in, ServerSettings settings_in)
        : factory(std::move(factory_in)), settings(settings_in) {
        const unsigned count = settings.workers ? settings.workers : runtime::usable_cores();
        for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());
    }

    std::error_code bind(std::string_view address, std::shared_ptr<asio::ssl::context> tls) {
        const auto [host, port] = split_address(address);
        boost::system::error_code error;
        tcp::resolver resolver(control);
        const auto endpoints = resolver.resolve(host, port, error);
        if (error) return error;
        for (const auto& entry : endpoints) {
            tcp::acceptor acceptor(control);
            const tcp::endpoint endpoint = entry.endpoint();
            acceptor.open(endpoint.protocol(), error);
            if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
            if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
            if (!error) acceptor.bind(endpoint, error);
            if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
            if (error) return error;
            listeners.push_back(std::make_unique<Listener>(Listener{std::move(acceptor), tls}));
        }
        return {};
    }

    void start() {
        for (auto& worker : workers) {
            worker->thread = std::thread([this, &worker = *worker] {
                auto guard = asio::make_work_guard(worker.context);
                worker.app = factory();
                worker.context.run();
            });
        }
        signals.async_wait([this](const boost::system::error_code& error, int signal) {
            if (error) return;
            if (signal == SIGTERM)
                begin_graceful_stop();
            else
                finish({});
        });
        for (auto& listener : listeners) asio::co_spawn(control, accept_loop(*listener), asio::detached);
        control_thread = std::thread([this] {
            auto guard = asio::make_work_guard(control);
            control.run();
        });
        started = true;
    }

    // A lack of descriptors, from the first accept that failed for it until accepts have passed
    // for a while: while closing connections frees one descriptor after another, accepts pass
    // and fail in turn, and that is one episode, logged once.
    struct DescriptorShortage {
        explicit DescriptorShortage(asio::io_context& control) : quiet(control) {}
        std::size_t failed = 0;
        asio::steady_timer quiet;
    };

    void end_when_quiet(const std::shared_ptr<DescriptorShortage>& shortage) {
        shortage->quiet.expires_after(shortage_quiet_time);
        shortage->quiet.async_wait([this, shortage](const boost::system::error_code& error) {
            if (error || shortage->failed == 0) return;
            log::warn(LOG_TARGET, "accept_loop", {},
                      "accepting connections again after {} failed for lack of descriptors; {} idle connections closed",
                      std::exchange(shortage->failed, 0), closed_for_descriptors.load());
        });
    }

    asio::awaitable<void> accept_loop(Listener& listener) {
        std::size_t next = 0;
        asio::steady_timer pause(control);
        const auto shortage = std::make_shared<DescriptorShortage>(control);
        // The last failure had connections closed.
        bool freeing_descriptors = false;
        while (!stopping) {
            Worker& worker = *workers[next++ % workers.size()];
            auto [error, socket] = co_await listener.acceptor.async_accept(worker.context, use_tuple);
            control_loop.check();
            if (stopping || listener_closed(error)) co_return;
            if (error && out_of_descriptors(error)) {
                shortage->quiet.cancel();
                if (shortage->failed++ == 0) {
                    closed_for_descriptors = 0;
                    log::warn(LOG_TARGET, "accept_loop", {},
                              "accepting connections failed: {}; closing idle connections to free descriptors",
                              error.message());
                }
                freeing_descriptors = close_idle_connections();
            } else if (error) {
                log::warn(LOG_TARGET, "accept_loop", {}, "accepting a connection failed, retrying: {}",
                          error.message());
            }
            if (error) {
                pause.expires_after(std::exchange(freeing_descriptors, false) ? accept_after_closing_pause : accept_retry_pause);
                co_await pause.async_wait(use_tuple);
                continue;
            }
            if (shortage->failed > 0) end_when_quiet(shortage);
            boost::system::error_code no_peer;
            const auto peer = socket.remote_endpoint(no_peer);
            // A connection that ended before it was taken has no peer to count, and nothing to serve.
            if (no_peer) continue;
            std::string peer_ip = peer.address().to_string();
            const auto address = base::IpAddress::from_socket_address(peer.data(), peer.size());
            const bool from_trusted_proxy = address && settings.trusted_proxies.contains(*address);
            // Counted by client: an IPv6 peer by its /64, which one host may fill with addresses.
            std::string client = address ? address->client_text() : peer_ip;
            if (!from_trusted_proxy && !peer_connections.admit(client)) continue;
            ++open_connections;
            asio::co_spawn(worker.context,
                           run_connection(worker, listener.tls, std::move(socket), peer_ip, from_trusted_proxy),
                           [this, client = std::move(client), from_trusted_proxy](std::exception_ptr) {
                               if (!from_trusted_proxy) peer_connections.release(client);
                               connection_ended();
                           });
        }
    }

    asio::awaitable<void> run_connection(Worker& worker, std::shared_ptr<asio::ssl::context> tls, tcp::socket socket,
                                         std::string peer_ip, bool from_trusted_proxy) {
        auto env = std::make_shared<ConnectionEnv>(ConnectionEnv{*worker.app, settings, draining, body_budget,
                                                                 send_budget, std::move(peer_ip), tls != nullptr,
                                                                 from_trusted_proxy, {}});
        beast::flat_buffer buffer;
        if (!tls) {
            // Answers are first written without waiting (http1_connection.cpp); a socket that
            // cannot be made non-blocking would stall its worker there, so it is not served.
            boost::system::error_code blocking;
            socket.non_blocking(true, blocking);
            if (blocking) co_return;
            PlainStream stream(std::move(socket));
            stream.expires_after(settings.request_head_timeout);
            bool h2 = false;
            {
                // Until its protocol is known, a connection has sent no request: a drain or a
                // shortage of descriptors closes it.
                const ConnectionRegistration silent(worker.connections, [&] { stream.cancel(); }, [&] { stream.close(); },
                                                    ConnectionHold::partial_head, env->accepted_at);
                h2 = co_await starts_with_h2_preface(stream, buffer);
            }
            if (h2)
                co_await serve_http2(std::move(stream), std::move(buffer), env, worker.connections);
            else
                co_await serve_http1(stream, buffer, *env, worker.connections);
            co_return;
        }
        TlsStream stream(std::move(socket), *tls);
        beast::get_lowest_layer(stream).expires_after(settings.request_head_timeout);
        {
            auto& lowest = beast::get_lowest_layer(stream);
            const ConnectionRegistration silent(worker.connections, [&] { lowest.cancel(); }, [&] { lowest.close(); },
                                                ConnectionHold::partial_head, env->accepted_at);
            auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
            if (handshake_error) co_return;
        }
        if (hook) hook(stream.native_handle(), env->data);
        if (negotiated_h2(stream))
            co_await serve_http2(std::move(stream), std::move(buffer), env, worker.connections);
        else
            co_await serve_http1(stream, buffer, *env, worker.connections);
    }

    // Runs on the worker whose connection ended.
    void connection_ended() {
        if (--open_connections == 0 && draining) asio::post(control, [this] { finish({}); });
    }

    void begin_graceful_stop() {
        control_loop.check();
        if (draining || finished) return;
        draining = true;
        close_listeners();
        for (auto& worker : workers) {
            asio::post(worker->context, [&worker = *worker] {
                worker.connections.loop.check();
                std::vector<std::function<void()>> drains;
                for (const auto& connection : worker.connections.open) drains.push_back(connection.drain);
                for (const auto& drain : drains) drain();
            });
        }
        shutdown_deadline.expires_after(settings.shutdown_timeout);
        shutdown_deadline.async_wait([this](const boost::system::error_code& error) {
            if (!error) finish({});
        });
        if (open_connections == 0) finish({});
    }

    // A tenth of the connections that hold no request (at least one) close, so that the next
    // accept finds a descriptor: those without a whole request head first, then idle ones,
    // each worker's longest held first. Whether there were any to close.
    bool close_idle_connections() {
        control_loop.check();
        std::size_t partial_heads = 0;
        std::size_t idle = 0;
        for (const auto& worker : workers) {
            partial_heads += worker->connections.partial_head_count.load();
            idle += worker->connections.idle_count.load();
        }
        const std::size_t quota = std::max<std::size_t>(1, (partial_heads + idle) / 10);
        partial_head_quota = std::min(quota, partial_heads);
        idle_quota = quota - partial_head_quota;
        const auto silent_since = std::chrono::steady_clock::now() - silent_after;
        for (auto& worker : workers)
            asio::post(worker->context, [this, &worker = *worker, silent_since] {
                closed_for_descriptors +=
                    close_longest_held(worker.connections, ConnectionHold::partial_head, partial_head_quota, silent_since) +
                    close_longest_held(worker.connections, ConnectionHold::nothing, idle_quota,
                                       std::chrono::steady_clock::time_point::max());
            });
        return partial_heads + idle > 0;
    }

    void close_listeners() {
        stopping = true;
        boost::system::error_code ignored;
        for (auto& listener : listeners) listener->acceptor.close(ignored);
    }

    // Runs on the control thread.
    void finish(boost::system::error_code error) {
        control_loop.check();
        if (finished) return;
        finished = true;
        close_listeners();
        signals.cancel();
        shutdown_deadline.cancel();
        for (auto& worker : workers) worker->context.stop();
        for (auto& worker : workers)
            if (worker->thread.joinable()) worker->thread.join();
        done.try_send(error);
        control.stop();
    }

    AppFactory factory;
    ServerSettings settings;
    ConnectionHook hook;
    std::atomic<bool> draining{false};
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> open_connections{0};
    std::atomic<std::size_t> closed_for_descriptors{0};
    std::atomic<std::size_t> partial_head_quota{0};
    std::atomic<std::size_t> idle_quota{0};
    BodyBudget body_budget{settings.body_budget_bytes};
    SendBudget send_budget{max_process_queued_bytes};
    PeerConnections peer_connections{settings.max_connections_per_peer};
    // The control loop's own: `finished`, the listeners once started, the signals and the
    // shutdown deadline.
    runtime::LoopChecker control_loop{"http::Server control loop"};
    bool finished = false;
    bool started = false;
    std::vector<std::unique_ptr<Worker>> workers;
    std::thread control_thread;
    // Declared last: destroying the loops destroys the coroutines that use the members above.
    asio::io_context control{1};
    std::vector<std::unique_ptr<Listener>> listeners;
    asio::signal_set signals{control, SIGTERM, SIGINT, SIGQUIT};
    asio::steady_timer shutdown_deadline{control};
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done{control, 1};
};

Server::Server(AppFactory factory, ServerSettings settings)
    : impl_(std::make_shared<Impl>(std::move(factory), settings)) {}

Server::~Server() {
    if (!impl_->started) return;
    stop(false);
    if (impl_->control_thread.joinable()) impl_->control_thread.join();
}

void Server::set_connection_hook(ConnectionHook hook) { impl_->hook = std::move(hook); }

std::error_code Server::bind(std::string_view address) { return impl_->bind(address, nullptr); }

std::error_code Server::bind_tls(std::string_view address, std::shared_ptr<asio::ssl::context> tls) {
    SSL_CTX_set_alpn_select_cb(tls->native_handle(), &select_alpn, nullptr);
    return impl_->bind(address, std::move(tls));
}

std::vector<tcp::endpoint> Server::local_endpoints() const {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& listener : impl_->listeners) {
        boost::system::error_code error;
        const tcp::endpoint endpoint = listener->acceptor.local_endpoint(error);
        if (!error) endpoints.push_back(endpoint);
    }
    return endpoints;
}

void Server::start() { impl_->start(); }

void Server::stop(bool graceful) {
    Impl* impl = impl_.get();
    asio::post(impl->control, [impl, graceful] {
        if (graceful)
            impl->begin_graceful_stop();
        else
            impl->finish({});
    });
}

asio::awaitable<std::error_code> Server::wait() {
    auto impl = impl_;
    auto [error] = co_await impl->done.async_receive(use_tuple);
    co_return error;
}

}  // namespace sentrel::http
