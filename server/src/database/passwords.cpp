/*
 * Makes Argon2 PHC strings from passwords and checks passwords against stored ones. A stored
 * string goes through parse_phc and read_costs before the argon2 wrapper recomputes its output; a
 * new hash enters the same wrapper with the preset constants, and the dummy check follows the
 * verification path with a fixed string. The blocking functions do the work, and the coroutines
 * hand them to the pool. The variant with a deadline shares one BoundedCheck between the timer,
 * the pool job and the waiting coroutine: whichever of the first two settles it first resumes the
 * third.
 */
#include "database/passwords.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <string>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <argon2.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/huge_page_memory.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/secret_buffer.hpp"
#include "runtime/thread_annotations.hpp"
#include "sentrel_client/error/expected_macros.hpp"

namespace sentrel::database {
namespace {

using sentrel_client::error::AuthError;
using crypto::SecretBuffer;

// m is the memory in KiB, t the number of passes over it and p the number of lanes, so m=65536
// stands for 64 MiB.
struct Argon2Costs {
    std::uint32_t m;
    std::uint32_t t;
    std::uint32_t p;
};

constexpr std::string_view preset_algorithm = "argon2id";
// The constant is 0x13, which the PHC strings show in decimal as v=19.
constexpr std::uint32_t preset_version = ARGON2_VERSION_13;
// A change here makes validate_argon2_phc_string refuse strings with the old costs, while
// verification still accepts them because it takes the costs from the stored string.
constexpr Argon2Costs preset{65536, 3, 4};
constexpr std::size_t preset_output_length = 32;
constexpr std::size_t salt_length = 16;

// ---- PHC strings: $id[$v=version][$name=value,...][$salt[$hash]], salt and hash in unpadded Base64.

struct PhcString {
    // This and the parameter names and values are views into the parsed text, which must outlive
    // the struct; salt and hash are decoded into buffers of their own.
    std::string_view algorithm;
    // Empty when the string has no version field: verification then computes with the preset
    // version, whereas validate_argon2_phc_string refuses the string.
    std::optional<std::uint32_t> version;
    std::vector<std::pair<std::string_view, std::string_view>> parameters;
    std::optional<SecretBuffer> salt;
    std::optional<SecretBuffer> hash;
};

// An empty text passes, so callers must rule that out themselves.
bool all_of_chars(std::string_view text, std::string_view allowed_extra, bool upper_allowed) {
    return std::ranges::all_of(text, [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (upper_allowed && c >= 'A' && c <= 'Z') ||
               allowed_extra.find(c) != std::string_view::npos;
    });
}

std::optional<std::uint32_t> read_decimal(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end test is what refuses
    // "3x". A sign is refused too, and 4294967296 fails as out of range instead of wrapping to 0.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::expected<SecretBuffer, std::string> decode_b64(std::string_view field) {
    // One Base64 character carries 6 bits, less than a byte, so a remainder of 1 cannot come from
    // whole bytes.
    if (field.find('=') != std::string_view::npos || field.size() % 4 == 1) return std::unexpected("invalid Base64 length");
    // The shared decoder reads the padded form.
    std::string padded(field);
    // A 16-byte salt has 22 characters and gets two '=', a 32-byte hash has 43 and gets one. The
    // outer % 4 turns 4 into 0 for a field that is already a multiple of four.
    padded.append((4 - field.size() % 4) % 4, '=');
    SecretBuffer decoded(crypto::base64_max_decoded_size(padded.size()));
    ASSIGN_OR_RETURN(auto written, crypto::decode_base64_into(padded, crypto::Base64Variant::Standard, decoded.data()));
    // The buffer was sized for the longest possible result. Its size must end up exact, because
    // Argon2 takes the salt length and the output length as inputs.
    decoded.truncate(written);
    return decoded;
}

void append_b64(std::string& out, std::span<const std::uint8_t> bytes) {
    crypto::append_base64(out, bytes, crypto::Base64Variant::Standard);
    while (!out.empty() && out.back() == '=') out.pop_back();
}

std::expected<void, std::string> read_parameters(std::string_view field, PhcString& phc) {
    while (!field.empty()) {
        const auto comma = field.find(',');
        const std::string_view pair = field.substr(0, comma);
        // Without a comma the whole field is consumed, which ends the loop. From "m=65536,t=3,p=4"
        // the first round takes "m=65536" and leaves "t=3,p=4".
        field.remove_prefix(comma == std::string_view::npos ? field.size() : comma + 1);
        const auto equals = pair.find('=');
        const std::string_view name = pair.substr(0, equals);
        // The split is at the first '=', and the value may not contain another, so "m=1=2" is
        // refused; a pair without '=' gets an empty value and is refused as well.
        const std::string_view value = equals == std::string_view::npos ? "" : pair.substr(equals + 1);
        if (name.empty() || name.size() > 32 || !all_of_chars(name, "-", false) || value.empty() ||
            !all_of_chars(value, "/+.-", true)) {
            return std::unexpected(fmt::format("invalid parameter `{}`", pair));
        }
        // Without this test read_costs would silently let the last of two equal names win.
        if (std::ranges::any_of(phc.parameters, [&](const auto& seen) { return seen.first == name; })) {
            return std::unexpected(fmt::format("duplicate parameter `{}`", name));
        }
        phc.parameters.emplace_back(name, value);
    }
    return {};
}

std::expected<PhcString, std::string> parse_phc(std::string_view text) {
    if (!text.starts_with('$')) return std::unexpected("the string does not start with `$`");
    std::vector<std::string_view> fields;
    // Dropping the leading '$' makes the algorithm the first field. The loop pushes at least one
    // field, so reading the first one below is valid even for the text "$", which the empty-field
    // test refuses.
    for (std::string_view rest = text.substr(1);;) {
        const auto dollar = rest.find('$');
        fields.push_back(rest.substr(0, dollar));
        if (dollar == std::string_view::npos) break;
        rest.remove_prefix(dollar + 1);
    }
    if (std::ranges::any_of(fields, &std::string_view::empty)) return std::unexpected("empty field");

    PhcString phc;
    auto field = fields.begin();
    phc.algorithm = *field++;
    if (phc.algorithm.size() > 32 || !all_of_chars(phc.algorithm, "-", false)) {
        return std::unexpected(fmt::format("invalid algorithm identifier `{}`", phc.algorithm));
    }
    // The optional fields are told apart by their content, in fixed order: the "v=" prefix must be
    // tried first, since the parameter test below would also match it.
    if (field != fields.end() && field->starts_with("v=")) {
        phc.version = read_decimal(field->substr(2));
        if (!phc.version) return std::unexpected(fmt::format("invalid version `{}`", *field));
        ++field;
    }
    // Unpadded Base64 has no '=', so a field that contains one cannot be a salt.
    if (field != fields.end() && field->find('=') != std::string_view::npos) {
        RETURN_IF_ERROR(read_parameters(*field, phc));
        ++field;
    }
    // From here position alone decides: the first remaining field is the salt and the second the
    // hash, so a hash never appears without a salt.
    if (field != fields.end()) {
        auto salt = decode_b64(*field++);
        if (!salt) return std::unexpected("invalid salt: " + salt.error());
        phc.salt = std::move(*salt);
    }
    if (field != fields.end()) {
        auto hash = decode_b64(*field++);
        if (!hash) return std::unexpected("invalid hash: " + hash.error());
        phc.hash = std::move(*hash);
    }
    if (field != fields.end()) return std::unexpected("unexpected data after the hash");
    return phc;
}

// ---- Argon2

std::expected<Argon2Costs, std::string> read_costs(const PhcString& phc) {
    std::optional<std::uint32_t> m, t, p;
    for (const auto& [name, value] : phc.parameters) {
        std::optional<std::uint32_t>* slot = name == "m" ? &m : name == "t" ? &t : name == "p" ? &p : nullptr;
        // An unknown name is an error, not skipped, because its setting would not reach the
        // computation.
        if (slot == nullptr) return std::unexpected(fmt::format("unknown parameter `{}`", name));
        *slot = read_decimal(value);
        if (!*slot) return std::unexpected(fmt::format("parameter `{}` is not a 32-bit unsigned number: `{}`", name, value));
    }
    for (const auto& [name, slot] : {std::pair{"m", &m}, {"t", &t}, {"p", &p}}) {
        if (!*slot) return std::unexpected(fmt::format("missing parameter `{}`", name));
    }
    const Argon2Costs costs{*m, *t, *p};
    // The lane bounds must come before the memory test: they keep 8 * p within 32 bits. With
    // p=536870912 the product would wrap to 0 and any m would pass. For p=4 the least m is 32.
    if (costs.p < ARGON2_MIN_LANES) return std::unexpected(argon2_error_message(ARGON2_LANES_TOO_FEW));
    if (costs.p > ARGON2_MAX_LANES) return std::unexpected(argon2_error_message(ARGON2_LANES_TOO_MANY));
    if (costs.t < ARGON2_MIN_TIME) return std::unexpected(argon2_error_message(ARGON2_TIME_TOO_SMALL));
    if (costs.m < 8 * costs.p) return std::unexpected(argon2_error_message(ARGON2_MEMORY_TOO_LITTLE));
    return costs;
}

// Verification takes all three variants, matched in exact lower case; validate_argon2_phc_string
// narrows new strings to argon2id.
std::optional<argon2_type> argon2_type_of(std::string_view algorithm) {
    if (algorithm == "argon2id") return Argon2_id;
    if (algorithm == "argon2i") return Argon2_i;
    if (algorithm == "argon2d") return Argon2_d;
    return std::nullopt;
}

// Argon2's memory: a hash reads its blocks at random, which on small pages is mostly TLB misses
// (huge pages make a preset hash about three times faster).
int allocate_argon2_memory(std::uint8_t** memory, std::size_t bytes) {
    *memory = base::map_huge_page_memory(bytes);
    return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}
// Argon2 calls this in place of free, with the byte count it asked for, so it must stay the
// counterpart of allocate_argon2_memory.
void free_argon2_memory(std::uint8_t* memory, std::size_t bytes) { base::unmap_huge_page_memory(memory, bytes); }

// Fills `out` with the Argon2 output, or answers Argon2's error code. Lanes are computed one after
// another on this thread: the pool already runs one computation per core.
std::expected<void, int> argon2(argon2_type type, std::uint32_t version, Argon2Costs costs,
                                        std::string_view password, const SecretBuffer& salt, SecretBuffer& out) {
    // The context wants a non-const pointer, so the library gets a copy of the password instead of
    // the caller's view.
    SecretBuffer password_bytes(password);
    // Zeroing leaves the optional secret and associated data absent: null pointers with zero
    // lengths.
    argon2_context context{};
    context.out = out.data();
    context.outlen = static_cast<std::uint32_t>(out.size());
    context.pwd = password_bytes.data();
    context.pwdlen = static_cast<std::uint32_t>(password_bytes.size());
    // Argon2 only reads the salt, so dropping const here leads to no write.
    context.salt = const_cast<std::uint8_t*>(salt.data());
    context.saltlen = static_cast<std::uint32_t>(salt.size());
    context.t_cost = costs.t;
    context.m_cost = costs.m;
    // The lane count is part of what is hashed, the thread count below is not: four lanes on one
    // thread give the same output as on four.
    context.lanes = costs.p;
    context.threads = 1;
    context.version = version;
    context.flags = ARGON2_DEFAULT_FLAGS;
    context.allocate_cbk = allocate_argon2_memory;
    context.free_cbk = free_argon2_memory;
    if (const int result = argon2_ctx(&context, type); result != ARGON2_OK) return std::unexpected(result);
    return {};
}

std::expected<std::string, AuthError> hash_blocking(std::string_view password) {
    const auto failed = [](std::string_view reason) {
        return std::unexpected(AuthError::Unexpected(fmt::format("Failed to hash password with Argon2: {}", reason)));
    };
    SecretBuffer salt(salt_length);
    // A failed fill has to stop here, or the hash would be stored with a salt that is not random.
    if (auto filled = crypto::fill_random(salt.bytes()); !filled) return failed(filled.error());
    SecretBuffer output(preset_output_length);
    if (auto hashed = argon2(Argon2_id, preset_version, preset, password, salt, output); !hashed) {
        return failed(argon2_error_message(hashed.error()));
    }
    // Gives "$argon2id$v=19$m=65536,t=3,p=4$"; with 22 characters of salt, a '$' and 43 of output
    // the string is 97 characters long, and parse_phc reads it back.
    std::string phc = fmt::format("${}$v={}$m={},t={},p={}$", preset_algorithm, preset_version, preset.m, preset.t,
                                  preset.p);
    append_b64(phc, salt.bytes());
    phc += '$';
    append_b64(phc, output.bytes());
    return phc;
}

std::expected<void, AuthError> verify_blocking(std::string_view stored_hash, std::string_view password) {
    auto phc = parse_phc(stored_hash);
    if (!phc) return std::unexpected(AuthError::Unexpected("Invalid stored password hash: " + phc.error()));

    const auto type = argon2_type_of(phc->algorithm);
    const std::uint32_t version = phc->version.value_or(preset_version);
    const auto costs = read_costs(*phc);
    // A string that parses but cannot be computed, such as one with another algorithm or without a
    // hash, ends in the same refusal as a wrong password. The block below dereferences these
    // optionals, so each must be tested here.
    const bool computable = type && (version == ARGON2_VERSION_10 || version == ARGON2_VERSION_13) && costs &&
                            phc->salt && phc->hash;
    if (computable) {
        // The output length feeds into Argon2's result, so the stored hash's own length is used: a
        // 16-byte hash is not the start of the 32-byte one.
        SecretBuffer computed(phc->hash->size());
        const auto result = argon2(*type, version, *costs, password, *phc->salt, computed);
        // The result is tested first, since a failed computation leaves nothing to compare.
        // CRYPTO_memcmp takes the same time wherever the first difference lies.
        if (result && CRYPTO_memcmp(computed.data(), phc->hash->data(), computed.size()) == 0) return {};
        // Short of memory for what the preset needs, the server cannot tell; a stored string
        // that asks for more than the preset is the string's fault.
        if (!result && result.error() == ARGON2_MEMORY_ALLOCATION_ERROR && costs->m <= preset.m) {
            return std::unexpected(AuthError::ServiceUnavailable(std::string(password_check_unavailable)));
        }
    }
    return std::unexpected(AuthError::Session("invalid credentials"));
}

// A hash under the preset that no password is expected to match (salt and output all zero).
const std::string& dummy_hash() {
    // Built once, on the first call; the language makes that initialization safe when several pool
    // threads arrive together.
    static const std::string hash = [] {
        std::string phc = fmt::format("${}$v={}$m={},t={},p={}$", preset_algorithm, preset_version, preset.m,
                                      preset.t, preset.p);
        append_b64(phc, std::vector<std::uint8_t>(salt_length));
        phc += '$';
        append_b64(phc, std::vector<std::uint8_t>(preset_output_length));
        return phc;
    }();
    return hash;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, AuthError>> hash_password_with_argon2(runtime::BlockingPool& cpu,
                                                                                         std::string_view password) {
    co_return co_await cpu.run([password] { return hash_blocking(password); });
}

boost::asio::awaitable<std::expected<void, AuthError>> verify_password_argon2(runtime::BlockingPool& cpu,
                                                                              std::string_view stored_hash,
                                                                              std::string_view password) {
    // Only the views are captured, so the text behind both must stay alive until the await ends.
    co_return co_await cpu.run([stored_hash, password] { return verify_blocking(stored_hash, password); });
}

namespace {

// A check that its caller stops awaiting at a deadline: settled once, by the check or the deadline.
struct BoundedCheck {
    runtime::Mutex mutex;
    bool settled GUARDED_BY(mutex) = false;
    // Still empty after resumption when the deadline won. The coroutine reads it without the lock
    // because it is written before resume is called and not touched by a later settle.
    std::optional<std::expected<void, AuthError>> outcome;
    // Must be set before the timer or the job starts, since either may call it.
    std::move_only_function<void()> resume;

    void settle(std::optional<std::expected<void, AuthError>> value) {
        {
            const runtime::MutexLock lock(mutex);
            // The loser of the race leaves here, so the outcome stays as it was and resume, which
            // gives its handler away, runs only once.
            if (settled) return;
            settled = true;
            outcome = std::move(value);
        }
        resume();
    }
    // The job asks this before it settles anything itself, so true tells it that the deadline has
    // passed.
    bool given_up() {
        const runtime::MutexLock lock(mutex);
        return settled;
    }
};

}  // namespace

boost::asio::awaitable<std::optional<std::expected<void, AuthError>>> verify_password_argon2_by(
    runtime::BlockingPool& cpu, std::string_view stored_hash, std::string_view password, std::chrono::steady_clock::time_point end) {
    namespace asio = boost::asio;
    // Shared ownership, because the job may still run after this coroutine has finished.
    const auto check = std::make_shared<BoundedCheck>();
    asio::steady_timer deadline(co_await asio::this_coro::executor, end);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            // Tracked outstanding work keeps the event loop from running out of work while the
            // handler waits to be posted.
            auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            // Settling may happen on a pool thread; posting brings the coroutine back to its own
            // executor and never continues it inside settle.
            check->resume = [home, handler = std::move(handler)]() mutable { asio::post(home, std::move(handler)); };
            deadline.async_wait([check](boost::system::error_code error) {
                // A cancelled wait arrives here with an error and must not settle the check; only
                // a real expiry does.
                if (!error) check->settle(std::nullopt);
            });
            // The job owns what it reads: its caller may be gone when it runs.
            cpu.post(
                [check, stored = std::string(stored_hash), secret = SecretBuffer(password)]() mutable noexcept {
                    // A job that was still queued at the deadline ends here without spending
                    // Argon2's memory and time.
                    if (check->given_up()) return;
                    check->settle(verify_blocking(stored, secret.view()));
                });
        },
        asio::use_awaitable);
    // Ends the wait when the check won. If the timer had already expired and its handler was
    // queued, that handler finds the check settled and does nothing.
    deadline.cancel();
    co_return std::move(check->outcome);
}

boost::asio::awaitable<std::expected<void, AuthError>> spend_dummy_verification(runtime::BlockingPool& cpu,
                                                                                std::string_view password) {
    co_return co_await cpu.run([password]() -> std::expected<void, AuthError> {
        auto verified = verify_blocking(dummy_hash(), password);
        // A mismatch is the normal end and counts as success. Lack of memory always comes back as
        // ServiceUnavailable here, since the dummy string's m equals the preset's.
        if (!verified && verified.error().kind() == AuthError::Kind::ServiceUnavailable) return verified;
        return {};
    });
}

std::expected<void, AuthError> validate_argon2_phc_string(std::string_view phc_text) {
    const auto refuse = [](std::string text) { return std::unexpected(AuthError::BadRequest(std::move(text))); };
    auto phc = parse_phc(phc_text);
    if (!phc) return refuse("not a valid Argon2 PHC string: " + phc.error());
    if (phc->algorithm != preset_algorithm) {
        return refuse(fmt::format("unsupported password hash algorithm '{}': only {} is accepted", phc->algorithm,
                                  preset_algorithm));
    }
    // An absent version compares unequal to the preset, so it is refused too and reported as
    // "none".
    if (phc->version != preset_version) {
        return refuse(fmt::format("unsupported Argon2 version {}: only version {} is accepted",
                                  phc->version ? std::to_string(*phc->version) : "none", preset_version));
    }
    const auto costs = read_costs(*phc);
    if (!costs) return refuse("unreadable Argon2 parameters: " + costs.error());
    // All three must be equal, not merely at least as high: m=131072 is refused just as m=32768
    // is.
    if (costs->m != preset.m || costs->t != preset.t || costs->p != preset.p) {
        return refuse(fmt::format("Argon2 parameters must match this server's own preset (m={}, t={}, p={}); "
                                  "got m={}, t={}, p={}",
                                  preset.m, preset.t, preset.p, costs->m, costs->t, costs->p));
    }
    return {};
}

}  // namespace sentrel::database
