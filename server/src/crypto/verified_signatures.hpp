#pragma once
// What one key has verified already: a bounded, thread-safe memory of the SHA-256 digests of
// signed texts (signing input and signature, exactly as received). An ES256 verification costs
// tens of microseconds, and a client presents the same token on every request. Only the digest
// of bytes that verified is kept, so a hit needs those very bytes: a changed payload or
// signature misses and is verified in full. When its set is full, a digest replaces the oldest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto/hash.hpp"

namespace sentrel::crypto {

class VerifiedSignatures {
public:
    static constexpr std::size_t default_capacity = 16384;

    // Holds at least `capacity` digests (at least one set). Untouched sets take no memory.
    explicit VerifiedSignatures(std::size_t capacity = default_capacity);

    bool contains(const Sha256Digest& digest) const;
    void remember(const Sha256Digest& digest);

private:
    static constexpr std::size_t ways = 4;
    // All zero is an empty set, so the table can come from calloc.
    struct Set {
        std::array<Sha256Digest, ways> digests;
        std::uint8_t used;
        std::uint8_t oldest;
    };
    struct Free {
        void operator()(Set* sets) const;
    };

    std::size_t set_index(const Sha256Digest& digest) const;
    std::mutex& lock_of(std::size_t set_index) const { return locks_[set_index % locks_.size()]; }
    static bool holds(const Set& set, const Sha256Digest& digest);

    std::size_t set_mask_;
    std::unique_ptr<Set[], Free> sets_;
    mutable std::array<std::mutex, 64> locks_;
};

}  // namespace sentrel::crypto
