// The hot path of cookie authentication: the session id from the cookie value, one read-and-slide
// of the stored session, and the check of its token; and issuing a token at login.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "benchmark_main.hpp"
#include "crypto/hash.hpp"
#include "session/impls/sqlite_session_store.hpp"
#include "session/jwt.hpp"
#include "session/published_key_sets.hpp"

namespace {

namespace asio = boost::asio;
using namespace sentrel;
using namespace sentrel::session;

// The writer is a parameter so that the private and the public key share the buffer handling;
// OpenSSL's PEM writers return 1 on success.
template <class Write>
std::string pem_of(EVP_PKEY* key, Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get(), key) != 1) throw std::runtime_error("cannot write PEM");
    char* data = nullptr;
    // data points into the BIO's own buffer, which has no terminating zero and goes with the BIO,
    // so the text is copied out by size before returning.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Built once, on the first call, and shared by all the benchmarks, so a token from session_token
// validates against the same key pair. Callers fetch it before their timed loop, which keeps key
// generation out of the figures.
const JwtTokenConfig& token_config() {
    static const JwtTokenConfig config = [] {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        const auto private_pem = pem_of(key.get(), [](BIO* bio, EVP_PKEY* k) {
            return PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
        });
        const auto public_pem = pem_of(key.get(), [](BIO* bio, EVP_PKEY* k) { return PEM_write_bio_PUBKEY(bio, k); });
        std::vector<crypto::VerificationKey> keys;
        // The key id is derived from the same public PEM as the decoding key, so both describe one
        // key.
        keys.emplace_back(crypto::JwsAlgorithm::ES256, session::published_key_from_pem(public_pem)->kid,
                          *crypto::DecodingKey::from_ec_pem(public_pem));
        return JwtTokenConfig{.encoding_key = *crypto::EncodingKey::from_ec_pem(private_pem),
                              .verification_keys = std::move(keys)};
    }();
    return config;
}

std::string session_token() {
    return *issue_token("alice", AuthScheme::UsernamePassword, "realm-1", {"user", "admin"},
                        {{"department", "operations"}}, token_config(), 3600);
}

// Drives one coroutine to its end on the calling thread and hands back its value, so that the
// benchmarks can call asynchronous code in a plain loop. The restart clears the stopped state that
// an earlier call may have left in the context.
template <class T>
T run(asio::io_context& context, asio::awaitable<T> task) {
    // The optional spares T a default constructor and also serves as the sign that the task is
    // done.
    std::optional<T> result;
    // The coroutine reaches result and task through this closure, so the closure has to be a named
    // local that outlives the loop below, not a temporary.
    auto store_result = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); };
    // Rethrowing here sends a failure of the task out of run_one and so to the caller; otherwise
    // the loop would go on waiting for a result that never comes.
    asio::co_spawn(context, store_result(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    // The pool's upkeep keeps the loop busy for as long as the pool lives.
    context.restart();
    while (!result) context.run_one();
    return std::move(*result);
}

void BM_SessionIdFromCookie(benchmark::State& state) {
    // Made before the loop, so only the hash is timed, not the signing.
    const std::string token = session_token();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256_hex(token));
}
BENCHMARK(BM_SessionIdFromCookie);

void BM_ValidateToken(benchmark::State& state) {
    const std::string token = session_token();
    const auto& config = token_config();
    // DoNotOptimize keeps the compiler from dropping a result that nothing reads.
    for (auto _ : state) benchmark::DoNotOptimize(validate_token(token, config.algorithm, config.verification_keys));
}
BENCHMARK(BM_ValidateToken);

void BM_IssueToken(benchmark::State& state) {
    const auto& config = token_config();
    for (auto _ : state) {
        benchmark::DoNotOptimize(issue_token("alice", AuthScheme::UsernamePassword, "realm-1", {"user"}, {}, config, 3600));
    }
}
BENCHMARK(BM_IssueToken);

// One lookup and one update of the idle deadline, on an SQLite database in memory.
void BM_SqliteGetSession(benchmark::State& state) {
    // Declared first and so destroyed last, after the pool and the store that were opened on it.
    asio::io_context context;
    drivers::SqliteConnectOptions options;
    options.filename = "session-bench";
    options.in_memory = true;
    auto pool = *run(context, drivers::open_sqlite_pool(options, drivers::PoolSettings{}));
    (void)run(context, open_sqlite_session_schema(pool, drivers::OlderSchema::Upgrade));
    {
        SqliteSessionStore store(pool);
        Realm realm;
        realm.id = "realm-1";
        // A million seconds is over eleven days, so neither age limit is reached while the loop
        // runs.
        realm.session_max_age_seconds = 1'000'000;
        realm.session_max_stale_age_seconds = 1'000'000;
        const AuthenticatedClientScheme client{"alice", AuthScheme::UsernamePassword};
        // The id is the token's SHA-256 in hex, as in BM_SessionIdFromCookie. The session is
        // stored under it once, and each pass then reads that same id.
        const std::string id = crypto::sha256_hex(session_token());
        (void)run(context, store.upsert_session(id, realm, client, "_ea_=token"));
        // The time includes starting the coroutine and turning the event loop in run, not the
        // database work alone.
        for (auto _ : state) benchmark::DoNotOptimize(run(context, store.get_session(id)));
    }
}
BENCHMARK(BM_SqliteGetSession);

}  // namespace

// The BENCHMARK lines above have registered their functions during static initialisation, before
// main starts.
int main(int argc, char** argv) { return sentrel::bench::benchmark_main(argc, argv); }
