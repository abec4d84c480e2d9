// mt19937_kernels.cpp - the generator's block work (twist, tempering, the
// masks of accepted and winning draws) with SSE2 as the baseline and AVX2
// where the processor and the system support it.
//
// The AVX2 functions run only after the CPU and system check of
// cpu_features.hpp.
#include "mt19937.hpp"

#include "cpu_features.hpp"

#if TOVREK_X86
#if defined(_MSC_VER) && !defined(__clang__)
#define TOVREK_INLINE __forceinline
#else
#define TOVREK_INLINE inline __attribute__((always_inline))
#endif
#endif

namespace tovrek::mt {

namespace {

constexpr std::uint32_t upper_mask = 0x80000000u, lower_mask = 0x7fffffffu, matrix = 0x9908b0dfu;

std::uint32_t mix(std::uint32_t upper, std::uint32_t lower, std::uint32_t ahead) noexcept {
    const std::uint32_t y = (upper & upper_mask) | (lower & lower_mask);
    return ahead ^ (y >> 1) ^ ((0u - (y & 1u)) & matrix);
}

unsigned top_bits(std::uint32_t y) noexcept {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    return y >> 26;  // the last tempering step leaves the top bits as they are
}

// The words from `k` on, one at a time, up to `end` of the first stretch
// (k + M within the block) or of the second (k + M - N).
void twist_first(std::uint32_t *w, int k, int end) noexcept {
    for (; k < end; ++k) w[k] = mix(w[k], w[k + 1], w[k + M]);
}
void twist_second(std::uint32_t *w, int k, int end) noexcept {
    for (; k < end; ++k) w[k] = mix(w[k], w[k + 1], w[k + M - N]);
}
void twist_last(std::uint32_t *w) noexcept { w[N - 1] = mix(w[N - 1], w[0], w[M - 1]); }

[[maybe_unused]] void twist_plain(std::uint32_t *w) noexcept {
    twist_first(w, 0, N - M);
    twist_second(w, N - M, N - 1);
    twist_last(w);
}

[[maybe_unused]] void scan_plain(const std::uint32_t *w, std::uint64_t *accepted,
                                 std::uint64_t *winning) noexcept {
    for (int g = 0; g < groups; ++g) {
        std::uint64_t a = 0, v = 0;
        for (int i = 0; i < 64 && 64 * g + i < N; ++i) {
            const unsigned top = top_bits(w[64 * g + i]);
            a |= static_cast<std::uint64_t>(top < 37) << i;
            v |= static_cast<std::uint64_t>(wins(top)) << i;
        }
        accepted[g] = a;
        winning[g] = v;
    }
}

#if TOVREK_X86

// The twist `width` words at a time with `mix(out, ahead)`, the rest one at a
// time. The words read from the start of the block in the second stretch are
// already the new ones.
template <int width, class Mix>
TOVREK_INLINE void twist_by(std::uint32_t *w, Mix mix) noexcept {
    int k = 0;
    for (; k + width <= N - M; k += width) mix(w + k, w + k + M);
    twist_first(w, k, N - M);
    for (k = N - M; k + width <= N - 1; k += width) mix(w + k, w + k + M - N);
    twist_second(w, k, N - 1);
    twist_last(w);
}

// ---- SSE2: four words at a time.

TOVREK_INLINE __m128i mix_sse2(__m128i upper, __m128i lower, __m128i ahead) noexcept {
    const __m128i y =
        _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi32(static_cast<int>(upper_mask))),
                     _mm_and_si128(lower, _mm_set1_epi32(static_cast<int>(lower_mask))));
    const __m128i odd = _mm_srai_epi32(_mm_slli_epi32(y, 31), 31);
    return _mm_xor_si128(_mm_xor_si128(ahead, _mm_srli_epi32(y, 1)),
                         _mm_and_si128(odd, _mm_set1_epi32(static_cast<int>(matrix))));
}

TOVREK_INLINE __m128i load4(const std::uint32_t *p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Stores `out` from the words at `upper`, `upper + 1` and `ahead`, four of each.
TOVREK_INLINE void mix4_sse2(std::uint32_t *out, const std::uint32_t *ahead) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     mix_sse2(load4(out), load4(out + 1), load4(ahead)));
}

void twist_sse2(std::uint32_t *w) noexcept { twist_by<4>(w, mix4_sse2); }

// The top 6 bits of four tempered words.
TOVREK_INLINE __m128i top_sse2(__m128i y) noexcept {
    y = _mm_xor_si128(y, _mm_srli_epi32(y, 11));
    y = _mm_xor_si128(
        y, _mm_and_si128(_mm_slli_epi32(y, 7), _mm_set1_epi32(static_cast<int>(0x9d2c5680u))));
    y = _mm_xor_si128(
        y, _mm_and_si128(_mm_slli_epi32(y, 15), _mm_set1_epi32(static_cast<int>(0xefc60000u))));
    return _mm_srli_epi32(y, 26);
}

// All ones where a pocket 0..63 (one per lane) wins: 1 to 36, not a multiple
// of 3 ((n * 43) >> 7 is n / 3 for n below 64).
TOVREK_INLINE __m128i winning_sse2(__m128i top) noexcept {
    const __m128i third = _mm_srli_epi32(_mm_mullo_epi16(top, _mm_set1_epi32(43)), 7);
    const __m128i multiple = _mm_cmpeq_epi32(_mm_mullo_epi16(third, _mm_set1_epi32(3)), top);
    const __m128i in_range = _mm_and_si128(_mm_cmpgt_epi32(top, _mm_setzero_si128()),
                                           _mm_cmplt_epi32(top, _mm_set1_epi32(37)));
    return _mm_andnot_si128(multiple, in_range);
}

// The bits of 16 words from `p`.
TOVREK_INLINE void scan16_sse2(const std::uint32_t *p, unsigned &accepted,
                               unsigned &winning) noexcept {
    __m128i a[4], v[4];
    for (int j = 0; j < 4; ++j) {
        const __m128i top = top_sse2(load4(p + 4 * j));
        a[j] = _mm_cmplt_epi32(top, _mm_set1_epi32(37));
        v[j] = winning_sse2(top);
    }
    const __m128i pa = _mm_packs_epi16(_mm_packs_epi32(a[0], a[1]), _mm_packs_epi32(a[2], a[3]));
    const __m128i pv = _mm_packs_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
    accepted = static_cast<unsigned>(_mm_movemask_epi8(pa));
    winning = static_cast<unsigned>(_mm_movemask_epi8(pv));
}

void scan_sse2(const std::uint32_t *w, std::uint64_t *accepted, std::uint64_t *winning) noexcept {
    for (int g = 0; g < groups; ++g) {
        std::uint64_t a = 0, v = 0;
        for (int q = 0; q < 4 && 64 * g + 16 * q < N; ++q) {
            unsigned qa, qv;
            scan16_sse2(w + 64 * g + 16 * q, qa, qv);
            a |= std::uint64_t{qa} << (16 * q);
            v |= std::uint64_t{qv} << (16 * q);
        }
        accepted[g] = a;
        winning[g] = v;
    }
}

// ---- AVX2: eight words at a time.

TOVREK_AVX2_TARGET TOVREK_INLINE __m256i load8(const std::uint32_t *p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

TOVREK_AVX2_TARGET TOVREK_INLINE __m256i mix_avx2(__m256i upper, __m256i lower,
                                                  __m256i ahead) noexcept {
    const __m256i y =
        _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi32(static_cast<int>(upper_mask))),
                        _mm256_and_si256(lower, _mm256_set1_epi32(static_cast<int>(lower_mask))));
    const __m256i odd = _mm256_srai_epi32(_mm256_slli_epi32(y, 31), 31);
    return _mm256_xor_si256(_mm256_xor_si256(ahead, _mm256_srli_epi32(y, 1)),
                            _mm256_and_si256(odd, _mm256_set1_epi32(static_cast<int>(matrix))));
}

TOVREK_AVX2_TARGET TOVREK_INLINE void mix8_avx2(std::uint32_t *out,
                                                const std::uint32_t *ahead) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        mix_avx2(load8(out), load8(out + 1), load8(ahead)));
}

TOVREK_AVX2_TARGET void twist_avx2(std::uint32_t *w) noexcept { twist_by<8>(w, mix8_avx2); }

TOVREK_AVX2_TARGET TOVREK_INLINE __m256i top_avx2(__m256i y) noexcept {
    y = _mm256_xor_si256(y, _mm256_srli_epi32(y, 11));
    y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi32(y, 7),
                                             _mm256_set1_epi32(static_cast<int>(0x9d2c5680u))));
    y = _mm256_xor_si256(y, _mm256_and_si256(_mm256_slli_epi32(y, 15),
                                             _mm256_set1_epi32(static_cast<int>(0xefc60000u))));
    return _mm256_srli_epi32(y, 26);
}

// All ones where the pocket wins: its bit in the winning set, shifted out of
// the low or the high half (shifts of 32 or more give 0).
TOVREK_AVX2_TARGET TOVREK_INLINE __m256i winning_avx2(__m256i top) noexcept {
    const __m256i low =
        _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(winning_pockets)));
    const __m256i high =
        _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(winning_pockets >> 32)));
    const __m256i bit =
        _mm256_or_si256(_mm256_srlv_epi32(low, top),
                        _mm256_srlv_epi32(high, _mm256_sub_epi32(top, _mm256_set1_epi32(32))));
    return _mm256_srai_epi32(_mm256_slli_epi32(bit, 31), 31);
}

// The bits of 32 words from `p`.
TOVREK_AVX2_TARGET TOVREK_INLINE void scan32_avx2(const std::uint32_t *p, std::uint32_t &accepted,
                                                  std::uint32_t &winning) noexcept {
    __m256i a[4], v[4];
    for (int j = 0; j < 4; ++j) {
        const __m256i top = top_avx2(load8(p + 8 * j));
        a[j] = _mm256_cmpgt_epi32(_mm256_set1_epi32(37), top);
        v[j] = winning_avx2(top);
    }
    // The packs work within each 128-bit lane; the permutation puts the
    // words back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i pa = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(a[0], a[1]), _mm256_packs_epi32(a[2], a[3])), order);
    const __m256i pv = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3])), order);
    accepted = static_cast<std::uint32_t>(_mm256_movemask_epi8(pa));
    winning = static_cast<std::uint32_t>(_mm256_movemask_epi8(pv));
}

TOVREK_AVX2_TARGET void scan_avx2(const std::uint32_t *w, std::uint64_t *accepted,
                                  std::uint64_t *winning) noexcept {
    constexpr int whole = N / 64;  // groups of two 32-word halves
    for (int g = 0; g < whole; ++g) {
        std::uint32_t a0, v0, a1, v1;
        scan32_avx2(w + 64 * g, a0, v0);
        scan32_avx2(w + 64 * g + 32, a1, v1);
        accepted[g] = a0 | std::uint64_t{a1} << 32;
        winning[g] = v0 | std::uint64_t{v1} << 32;
    }
    // The last 48 words: 32, then 16 the SSE2 way.
    std::uint32_t a0, v0;
    unsigned a1, v1;
    scan32_avx2(w + 64 * whole, a0, v0);
    scan16_sse2(w + 64 * whole + 32, a1, v1);
    accepted[whole] = a0 | std::uint64_t{a1} << 32;
    winning[whole] = v0 | std::uint64_t{v1} << 32;
}
static_assert(N - 64 * (N / 64) == 48 && groups == N / 64 + 1, "the AVX2 scan's last group");

// ---- Which one.

constexpr BlockKernels baseline{twist_sse2, scan_sse2, false, false};
constexpr BlockKernels avx2{twist_avx2, scan_avx2, true, true};
constexpr BlockKernels avx2_no_deposit{twist_avx2, scan_avx2, true, false};

#else

constexpr BlockKernels baseline{twist_plain, scan_plain, false, false};

#endif

}  // namespace

const BlockKernels &baseline_kernels() noexcept { return baseline; }

bool avx2_usable() noexcept {
#if TOVREK_X86
    static const bool supported = cpu::has(cpu::avx2 | cpu::bmi1 | cpu::bmi2);
    return supported;
#else
    return false;
#endif
}

const BlockKernels &best_kernels() noexcept {
#if TOVREK_X86
    if (avx2_usable() && !cpu::baseline_asked()) {
        static const bool fast = cpu::fast_bit_deposit();
        return fast && !cpu::simd_asked("avx2-no-pdep") ? avx2 : avx2_no_deposit;
    }
#endif
    return baseline;
}

}  // namespace tovrek::mt
