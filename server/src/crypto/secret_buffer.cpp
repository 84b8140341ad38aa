/*
 * Owns a heap array that is overwritten before it is freed. Copies allocate an array of their own,
 * while moves hand the array over and leave the source null with size zero, so each array has a
 * single owner to wipe it.
 */
#include "crypto/secret_buffer.hpp"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace sentrel::crypto {

SecretBuffer::SecretBuffer(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) : SecretBuffer(bytes.size()) {
    if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
}

SecretBuffer::SecretBuffer(std::string_view text)
    : SecretBuffer(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

SecretBuffer SecretBuffer::take(std::string& text) {
    SecretBuffer secret{std::string_view(text)};
    // Wipe the whole allocation, not only the used part: earlier contents may linger past size().
    text.resize(text.capacity());
    // A plain memset could be optimised away here, since the string is cleared straight after;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    return secret;
}

SecretBuffer::SecretBuffer(const SecretBuffer& other) : SecretBuffer(other.bytes()) {}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
    // The copy is made before the old contents are released, so a failed allocation leaves this
    // buffer unchanged.
    if (this != &other) *this = SecretBuffer(other);
    return *this;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecretBuffer::truncate(std::size_t size) {
    if (size >= size_) return;
    // The tail must be wiped now, because release() clears only the first size_ bytes and would
    // miss it.
    OPENSSL_cleanse(data_ + size, size_ - size);
    size_ = size;
}

SecretBuffer::~SecretBuffer() { release(); }

void SecretBuffer::release() noexcept {
    if (data_ != nullptr) {
        OPENSSL_cleanse(data_, size_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}

}  // namespace sentrel::crypto
