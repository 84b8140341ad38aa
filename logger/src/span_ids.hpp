#pragma once
// Random trace and span ids.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>

namespace vantor_logger {

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::array<std::uint8_t, N> id{};
    do {
        for (std::size_t i = 0; i < N; i += 8) {
            const std::uint64_t bits = generator();
            for (std::size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<std::uint8_t>(bits >> (8 * j));
        }
    } while (id == std::array<std::uint8_t, N>{});  // all zeroes is no valid id
    return id;
}

}  // namespace vantor_logger
