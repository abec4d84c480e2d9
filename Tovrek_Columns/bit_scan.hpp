// bit_scan.hpp - the lowest and the highest set bit of a 64-bit word, with
// the compiler's own instruction (C++17 has no <bit>), and the count of set bits.
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace tovrek {

// Index of the lowest and of the highest set bit; `word` must not be 0.
#if defined(_MSC_VER) && !defined(__clang__)
inline int lowest_bit(std::uint64_t word) noexcept {
    unsigned long index;
    _BitScanForward64(&index, word);
    return static_cast<int>(index);
}

inline int highest_bit(std::uint64_t word) noexcept {
    unsigned long index;
    _BitScanReverse64(&index, word);
    return static_cast<int>(index);
}
#else
inline int lowest_bit(std::uint64_t word) noexcept { return __builtin_ctzll(word); }

inline int highest_bit(std::uint64_t word) noexcept { return 63 - __builtin_clzll(word); }
#endif

// Number of set bits (the instruction is not in every x86-64 processor).
inline int bit_count(std::uint64_t word) noexcept {
    word -= (word >> 1) & 0x5555555555555555u;
    word = (word & 0x3333333333333333u) + ((word >> 2) & 0x3333333333333333u);
    word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return static_cast<int>((word * 0x0101010101010101u) >> 56);
}

}  // namespace tovrek
