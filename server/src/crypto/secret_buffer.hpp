#pragma once
// A fixed-size byte buffer for secrets (passwords, decoded keys): its memory is overwritten with
// zeros when the buffer is released, and it never reallocates, so no stale copy is left behind.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sentrel::crypto {

class SecretBuffer {
public:
    SecretBuffer() = default;
    // `size` zero bytes.
    explicit SecretBuffer(std::size_t size);
    explicit SecretBuffer(std::span<const std::uint8_t> bytes);
    explicit SecretBuffer(std::string_view text);
    // Takes the text over and wipes the source string, which is left empty.
    static SecretBuffer take(std::string& text);

    SecretBuffer(const SecretBuffer& other);
    SecretBuffer& operator=(const SecretBuffer& other);
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    ~SecretBuffer();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    std::span<std::uint8_t> bytes() { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    // Shortens the buffer to `size` bytes (no-op when not smaller), wiping the dropped tail.
    void truncate(std::size_t size);

    // The bytes as text, e.g. for a password.
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace sentrel::crypto
