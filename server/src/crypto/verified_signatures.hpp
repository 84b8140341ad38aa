#pragma once
// What one key has verified already: a bounded, thread-safe memory of the SHA-256 digests of
// signed texts (signing input and signature, exactly as received). An ES256 verification costs
// tens of microseconds, and a client presents the same token on every request. Only the digest
// of bytes that verified is kept, so a hit needs those very bytes: a changed payload or
// signature misses and is verified in full. When its set is full, a digest replaces the oldest.
//
// 128 bits of each digest are kept, besides those that choose its set. Matching them takes a
// second preimage of a token that verified: a forger cannot pick a colliding pair ahead of time,
// because the server's signature, made with a fresh random nonce, is part of the digested text.
// Half the bytes hold twice the tokens.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/hash.hpp"
#include "runtime/thread_annotations.hpp"

namespace sentrel::crypto {

class VerifiedSignatures {
public:
    static constexpr std::size_t default_capacity = 32768;

    // Holds at least `capacity` digests (at least one set). Untouched sets take no memory.
    explicit VerifiedSignatures(std::size_t capacity = default_capacity);

    // Each takes the stripe of the digest's set; the analysis cannot tie a set to its stripe.
    bool contains(const Sha256Digest& digest) const NO_THREAD_SAFETY_ANALYSIS;
    void remember(const Sha256Digest& digest) NO_THREAD_SAFETY_ANALYSIS;

private:
    static constexpr std::size_t ways = 4;
    using Kept = std::array<std::uint8_t, 16>;
    // All zero is an empty set, so the table can come from calloc.
    struct Set {
        std::array<Kept, ways> digests;
        std::uint8_t used;
        std::uint8_t oldest;
    };
    struct Free {
        void operator()(Set* sets) const;
    };

    std::size_t set_index(const Sha256Digest& digest) const;
    runtime::Mutex& lock_of(std::size_t set_index) const { return locks_[set_index % locks_.size()]; }
    static Kept kept_part(const Sha256Digest& digest);
    static bool holds(const Set& set, const Kept& kept);

    std::size_t set_mask_;
    // Set i is touched only with lock_of(i) held.
    std::unique_ptr<Set[], Free> sets_;
    mutable std::array<runtime::Mutex, 64> locks_;
};

}  // namespace sentrel::crypto
