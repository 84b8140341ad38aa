/*
 * Keeps digests in a table of small sets: one part of a digest picks the set, another part is
 * compared with the entries there. Lookups and insertions both work out the set index first, then
 * take the lock for that set, and only then touch it.
 */
#include "crypto/verified_signatures.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sentrel::crypto {

void VerifiedSignatures::Free::operator()(Set* sets) const { std::free(sets); }

// Capacity is rounded up to whole sets and their number to a power of two, so a mask can select
// one: 10 digests need 3 sets, which become 4 with mask 3. The mask is declared before the table
// and so is ready when the table is sized.
VerifiedSignatures::VerifiedSignatures(std::size_t capacity)
    : set_mask_(std::bit_ceil(std::max<std::size_t>(1, (capacity + ways - 1) / ways)) - 1),
      sets_(static_cast<Set*>(std::calloc(set_mask_ + 1, sizeof(Set)))) {
    if (!sets_) throw std::bad_alloc();
}

std::size_t VerifiedSignatures::set_index(const Sha256Digest& digest) const {
    std::uint64_t bits;
    std::memcpy(&bits, digest.data(), sizeof bits);  // a digest's bytes are already uniform
    return bits & set_mask_;
}

VerifiedSignatures::Kept VerifiedSignatures::kept_part(const Sha256Digest& digest) {
    Kept kept;
    // The bytes after those of the set index.
    std::memcpy(kept.data(), digest.data() + sizeof(std::uint64_t), kept.size());
    return kept;
}

bool VerifiedSignatures::holds(const Set& set, const Kept& kept) {
    const auto end = set.digests.begin() + set.used;
    return std::find(set.digests.begin(), end, kept) != end;
}

bool VerifiedSignatures::contains(const Sha256Digest& digest) const {
    const std::size_t index = set_index(digest);
    const runtime::MutexLock lock(lock_of(index));
    return holds(sets_[index], kept_part(digest));
}

void VerifiedSignatures::remember(const Sha256Digest& digest) {
    const std::size_t index = set_index(digest);
    const runtime::MutexLock lock(lock_of(index));
    Set& set = sets_[index];
    const Kept kept = kept_part(digest);
    // Two threads may both miss and verify the same token, so the second one must not store it
    // again.
    if (holds(set, kept)) return;
    if (set.used < ways) {
        set.digests[set.used++] = kept;
        return;
    }
    // Slots fill from 0 upwards, so in a full set `oldest` starts at the earliest entry and cycles
    // 0, 1, 2, 3, 0.
    set.digests[set.oldest] = kept;
    set.oldest = static_cast<std::uint8_t>((set.oldest + 1) % ways);
}

}  // namespace sentrel::crypto
