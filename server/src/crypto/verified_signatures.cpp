#include "crypto/verified_signatures.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace sentrel::crypto {

void VerifiedSignatures::Free::operator()(Set* sets) const { std::free(sets); }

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

bool VerifiedSignatures::holds(const Set& set, const Sha256Digest& digest) {
    return std::find(set.digests.begin(), set.digests.begin() + set.used, digest) != set.digests.begin() + set.used;
}

bool VerifiedSignatures::contains(const Sha256Digest& digest) const {
    const std::size_t index = set_index(digest);
    const std::lock_guard lock(lock_of(index));
    return holds(sets_[index], digest);
}

void VerifiedSignatures::remember(const Sha256Digest& digest) {
    const std::size_t index = set_index(digest);
    const std::lock_guard lock(lock_of(index));
    Set& set = sets_[index];
    if (holds(set, digest)) return;
    if (set.used < ways) {
        set.digests[set.used++] = digest;
        return;
    }
    set.digests[set.oldest] = digest;
    set.oldest = static_cast<std::uint8_t>((set.oldest + 1) % ways);
}

}  // namespace sentrel::crypto
