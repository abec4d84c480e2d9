// dense_kernels.cpp - the level kernels: SSE2 (the x86-64 baseline), AVX2, and
// the plain loop elsewhere. The AVX2 function runs only after the check of
// cpu_features.hpp.
#include "dense_kernels.hpp"

#include "cpu_features.hpp"

namespace tovrek {
namespace exact {
namespace {

#if !TOVREK_X86
// Forwards to level_plain, which walks one cell at a time and so gives the figures the vector
// kernels must match bit for bit.
void level_plain_kernel(double *a, double *b, std::ptrdiff_t top, std::ptrdiff_t h, double *lanes,
                        std::ptrdiff_t first_end, double *ends, LevelCells &cells) {
    level_plain(a, b, top, h, lanes, first_end, ends, cells);
}
#else

// Below this value a double loses bits of precision, so a visit count under it is the sign that a
// chance is nearing underflow.
constexpr double smallest_normal = std::numeric_limits<double>::min();

// The sum of the two 64-bit lanes.
inline std::ptrdiff_t lane_sum(__m128i x) noexcept {
    // The aligned store needs a 16-byte boundary, hence the alignas.
    alignas(16) long long parts[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(parts), x);
    return static_cast<std::ptrdiff_t>(parts[0] + parts[1]);
}

// Eight cells a step, from the top block down; the blocks start at 1 mod 8.
// Unless `checked`, the cells are taken to be zero or far above the smallest
// double, and only those above zero are counted (as both counts).
template <bool checked>
void level_sse2_by(double *a, double *b, std::ptrdiff_t top, std::ptrdiff_t h, double *lanes,
                   std::ptrdiff_t first_end, double *ends, LevelCells &cells) {
    // Each chance keeps its two parts: the products with high and low are added separately, as in
    // level_plain, and folding them into one factor would change the last bits.
    const __m128d wh = _mm_set1_pd(win_share.high), wl = _mm_set1_pd(win_share.low);
    const __m128d lh = _mm_set1_pd(lose_share.high), ll = _mm_set1_pd(lose_share.low);
    const __m128d none = _mm_setzero_pd(), least = _mm_set1_pd(smallest_normal);
    __m128d s0 = none, s1 = none, s2 = none, s3 = none;
    // Per lane, minus the cells counted (a true comparison is all ones, -1).
    __m128i reached = _mm_setzero_si128(), normal = _mm_setzero_si128();
    // With top = 20 the first block starts at 1 + (19 & ~7) = 17 and covers 17 to 24, then come 9
    // and 1. Cells 21 to 24 lie above top and read zero, so they add nothing to the sums or the
    // counts.
    for (std::ptrdiff_t d = 1 + ((top - 1) & ~std::ptrdiff_t{7}); d >= 1; d -= 8) {
        double *cell = a + d, *next = b + d + 2 * h;
        const double *won = a + d + h;
        __m128d v[4];
        for (int i = 0; i < 4; ++i) {
            // The wins come from h cells higher, which must hold finished visits. With h = 8 the
            // block at 1 reads 9 to 16, just stored; with h = 7 it would read cell 8 of its own
            // block, still bare inflow.
            const __m128d w = _mm_loadu_pd(won + 2 * i);
            // The low part is added before the high one, in level_plain's order; floating-point
            // addition is not associative, so another order could round differently.
            v[i] = _mm_add_pd(_mm_add_pd(_mm_loadu_pd(cell + 2 * i), _mm_mul_pd(wl, w)),
                              _mm_mul_pd(wh, w));
        }
        for (int i = 0; i < 4; ++i) {
            _mm_storeu_pd(cell + 2 * i, v[i]);
            _mm_storeu_pd(next + 2 * i, _mm_add_pd(_mm_mul_pd(lh, v[i]), _mm_mul_pd(ll, v[i])));
            reached = _mm_add_epi64(reached, _mm_castpd_si128(_mm_cmpgt_pd(v[i], none)));
            if (checked)
                normal = _mm_add_epi64(normal, _mm_castpd_si128(_mm_cmpge_pd(v[i], least)));
        }
        // Blocks start at 1 mod 8, so v[0] holds lanes 0 and 1 and v[3] lanes 6 and 7: cell 17
        // falls in lane (17 - 1) % 8 = 0. Each lane thus adds its cells from the largest deficit
        // down, as the plain loop does.
        s0 = _mm_add_pd(s0, v[0]);
        s1 = _mm_add_pd(s1, v[1]);
        s2 = _mm_add_pd(s2, v[2]);
        s3 = _mm_add_pd(s3, v[3]);
    }
    _mm_storeu_pd(lanes, s0);
    _mm_storeu_pd(lanes + 2, s1);
    _mm_storeu_pd(lanes + 4, s2);
    _mm_storeu_pd(lanes + 6, s3);
    // Five reached cells leave -5 across the two lanes, so subtracting adds 5.
    cells.reached -= lane_sum(reached);
    // Unchecked, both counts grow by the same number, so the caller never sees them differ.
    cells.normal -= lane_sum(checked ? normal : reached);
    // With h = 10 and top = 20, deficits 1 to 9 win past the peak and land at a[-9] to a[-1],
    // rises 9 to 1. Deficit h would land on a[0], which is left to the caller.
    const std::ptrdiff_t last_win = top < h - 1 ? top : h - 1;
    std::ptrdiff_t d = 1;
    for (; d + 1 <= last_win; d += 2) {
        const __m128d v = _mm_loadu_pd(a + d);
        _mm_storeu_pd(a + d - h, _mm_add_pd(_mm_loadu_pd(a + d - h),
                                            _mm_add_pd(_mm_mul_pd(wh, v), _mm_mul_pd(wl, v))));
    }
    for (; d <= last_win; ++d) a[d - h] += win_share.times(a[d]);
    const __m128d zero = _mm_setzero_pd();
    // Zeroing b here keeps ended losses out of the next level's inflow. When first_end lies above
    // top + 2h, no loss ends the run and neither loop does anything.
    std::ptrdiff_t x = first_end;
    for (; x + 1 <= top + 2 * h; x += 2) {
        _mm_storeu_pd(ends + x, _mm_add_pd(_mm_loadu_pd(ends + x), _mm_loadu_pd(b + x)));
        _mm_storeu_pd(b + x, zero);
    }
    for (; x <= top + 2 * h; ++x) {
        ends[x] += b[x];
        b[x] = 0.0;
    }
}

// Four cells from p, an even stride above cells that the level pass has just
// stored, four to a store: read as the two halves that each lie within one
// store, so that the processor forwards them from its store queue instead of
// waiting for the stores to reach the cache (an odd stride leaves a part
// across two stores whichever way it is read).
template <bool halves>
TOVREK_AVX2_TARGET inline __m256d load_above(const double *p) noexcept {
    // Both forms load the same four values; the choice affects speed, not figures.
    if (!halves) return _mm256_loadu_pd(p);
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p)), _mm_loadu_pd(p + 2), 1);
}

// The same steps as level_sse2_by with two vectors of four in place of four of two. A change to
// the arithmetic or its order in one has to be made in the other and in level_plain.
template <bool halves, bool checked>
TOVREK_AVX2_TARGET void level_avx2_by(double *a, double *b, std::ptrdiff_t top, std::ptrdiff_t h,
                                      double *lanes, std::ptrdiff_t first_end, double *ends,
                                      LevelCells &cells) {
    const __m256d wh = _mm256_set1_pd(win_share.high), wl = _mm256_set1_pd(win_share.low);
    const __m256d lh = _mm256_set1_pd(lose_share.high), ll = _mm256_set1_pd(lose_share.low);
    const __m256d none = _mm256_setzero_pd(), least = _mm256_set1_pd(smallest_normal);
    __m256d s0 = none, s1 = none;
    __m256i reached = _mm256_setzero_si256(), normal = _mm256_setzero_si256();
    for (std::ptrdiff_t d = 1 + ((top - 1) & ~std::ptrdiff_t{7}); d >= 1; d -= 8) {
        double *cell = a + d, *next = b + d + 2 * h;
        const double *won = a + d + h;
        // Both win loads precede the stores, and h >= 8 puts them wholly in blocks already
        // finished.
        const __m256d w0 = load_above<halves>(won), w1 = load_above<halves>(won + 4);
        const __m256d v0 = _mm256_add_pd(
            _mm256_add_pd(_mm256_loadu_pd(cell), _mm256_mul_pd(wl, w0)), _mm256_mul_pd(wh, w0));
        const __m256d v1 = _mm256_add_pd(
            _mm256_add_pd(_mm256_loadu_pd(cell + 4), _mm256_mul_pd(wl, w1)), _mm256_mul_pd(wh, w1));
        _mm256_storeu_pd(cell, v0);
        _mm256_storeu_pd(cell + 4, v1);
        _mm256_storeu_pd(next, _mm256_add_pd(_mm256_mul_pd(lh, v0), _mm256_mul_pd(ll, v0)));
        _mm256_storeu_pd(next + 4, _mm256_add_pd(_mm256_mul_pd(lh, v1), _mm256_mul_pd(ll, v1)));
        // s0 holds lanes 0 to 3 and s1 lanes 4 to 7.
        s0 = _mm256_add_pd(s0, v0);
        s1 = _mm256_add_pd(s1, v1);
        reached = _mm256_add_epi64(
            reached, _mm256_add_epi64(_mm256_castpd_si256(_mm256_cmp_pd(v0, none, _CMP_GT_OQ)),
                                      _mm256_castpd_si256(_mm256_cmp_pd(v1, none, _CMP_GT_OQ))));
        if (checked) {
            normal = _mm256_add_epi64(
                normal,
                _mm256_add_epi64(_mm256_castpd_si256(_mm256_cmp_pd(v0, least, _CMP_GE_OQ)),
                                 _mm256_castpd_si256(_mm256_cmp_pd(v1, least, _CMP_GE_OQ))));
        }
    }
    _mm256_storeu_pd(lanes, s0);
    _mm256_storeu_pd(lanes + 4, s1);
    // The upper two counters are folded onto the lower two, then lane_sum adds the remaining pair.
    cells.reached -= lane_sum(
        _mm_add_epi64(_mm256_castsi256_si128(reached), _mm256_extracti128_si256(reached, 1)));
    if (!checked) normal = reached;
    cells.normal -= lane_sum(
        _mm_add_epi64(_mm256_castsi256_si128(normal), _mm256_extracti128_si256(normal, 1)));
    const std::ptrdiff_t last_win = top < h - 1 ? top : h - 1;
    std::ptrdiff_t d = 1;
    // With last_win = 11 this takes 1 to 4 and 5 to 8, and the loop after it 9 to 11. Reads start
    // at a[1] and writes end at a[-1], so they cannot overlap.
    for (; d + 3 <= last_win; d += 4) {
        const __m256d v = _mm256_loadu_pd(a + d);
        _mm256_storeu_pd(a + d - h,
                         _mm256_add_pd(_mm256_loadu_pd(a + d - h),
                                       _mm256_add_pd(_mm256_mul_pd(wh, v), _mm256_mul_pd(wl, v))));
    }
    for (; d <= last_win; ++d) a[d - h] += win_share.times(a[d]);
    const __m256d zero = _mm256_setzero_pd();
    std::ptrdiff_t x = first_end;
    for (; x + 3 <= top + 2 * h; x += 4) {
        _mm256_storeu_pd(ends + x,
                         _mm256_add_pd(_mm256_loadu_pd(ends + x), _mm256_loadu_pd(b + x)));
        _mm256_storeu_pd(b + x, zero);
    }
    for (; x <= top + 2 * h; ++x) {
        ends[x] += b[x];
        b[x] = 0.0;
    }
}

template <bool checked>
TOVREK_AVX2_TARGET void level_avx2(double *a, double *b, std::ptrdiff_t top, std::ptrdiff_t h,
                                   double *lanes, std::ptrdiff_t first_end, double *ends,
                                   LevelCells &cells) {
    // With h = 10 the four cells from d + 10 straddle the stores at d + 8 and d + 12, but each
    // half lies within one of them. An odd h has no such split, so it takes the single load.
    if (h & 1) {
        level_avx2_by<false, checked>(a, b, top, h, lanes, first_end, ends, cells);
    } else {
        level_avx2_by<true, checked>(a, b, top, h, lanes, first_end, ends, cells);
    }
}

template <bool checked>
void level_sse2(double *a, double *b, std::ptrdiff_t top, std::ptrdiff_t h, double *lanes,
                std::ptrdiff_t first_end, double *ends, LevelCells &cells) {
    level_sse2_by<checked>(a, b, top, h, lanes, first_end, ends, cells);
}

#endif

}  // namespace

LevelKernel best_level_kernel(bool checked) noexcept {
#if TOVREK_X86
    // Tested once, on the first call, and kept for the later ones.
    static const bool supported = cpu::has(cpu::avx2);
    // An AVX2 kernel on a processor without it would fault on an illegal instruction, so support
    // is required even when the baseline was not asked for.
    if (supported && !cpu::baseline_asked()) return checked ? level_avx2<true> : level_avx2<false>;
    return checked ? level_sse2<true> : level_sse2<false>;
#else
    (void)checked;
    // The plain kernel counts reached and normal cells separately whatever `checked` says.
    return level_plain_kernel;
#endif
}

}  // namespace exact
}  // namespace tovrek
