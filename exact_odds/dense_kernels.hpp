// dense_kernels.hpp - one stake level of a stretch over dense arrays, the
// inner loop of the dense solver, with SSE2 as the baseline and AVX2 where
// the processor and the system support it.
//
// Within a level of stake 2h units the visits obey V[d] = E[d] + p_win V[d + h]
// (d the deficit below the peak, E the loss inflow), worked from the largest
// deficit down, in place; the next level's inflow is one write per cell,
// E'[d + 2h] = p_loss V[d]. Every path does the same operations per cell in
// the same order (no fused multiply-add), and sums a level in eight lanes by
// (d - 1) mod 8, so the figures are the same bits on every processor.
#pragma once

#include "chances.hpp"

#include <cstddef>
#include <limits>

namespace tovrek {
namespace exact {

// One level of a stretch, cells [1, top]: `a` holds the inflow and gets the
// visits, `b[d + 2h]` the next level's inflow and `lanes[(d - 1) % 8]` (zeros
// on the call) the visits. Then the exits: the wins from deficits d < h pass the peak and are
// added to a[d - h] (a[-rise] keeps the flow by rise over the levels), and
// the losses that land at x >= `first_end` end the run: they move from b[x]
// to ends[x]. `a` reads zero from top + 1 to top + h + 7; b takes writes to
// top + 2h + 7. `cells` counts the level's cells whose visits are above zero
// and those of them at least the smallest normal double: while they agree, a
// cell is reached exactly when it carries visits (no chance has underflowed).
struct LevelCells {
    std::ptrdiff_t reached = 0, normal = 0;
};
using LevelKernel = void (*)(double *a, double *b, std::ptrdiff_t top, std::ptrdiff_t h,
                             double *lanes, std::ptrdiff_t first_end, double *ends,
                             LevelCells &cells);

// The kernel for this processor: needs h >= 8 (the plain loop below takes
// smaller stakes, with the same figures). Unless `checked`, one that takes
// every cell to carry no visits or far more than the smallest double, and
// counts only those above zero (as both counts): the same figures, a
// comparison a cell fewer.
LevelKernel best_level_kernel(bool checked = true) noexcept;

inline void level_plain(double *a, double *b, std::ptrdiff_t top, std::ptrdiff_t h, double *lanes,
                        std::ptrdiff_t first_end, double *ends, LevelCells &cells) noexcept {
    for (std::ptrdiff_t d = top; d >= 1; --d) {
        const double w = a[d + h];
        const double v = (a[d] + win_share.low * w) + win_share.high * w;
        a[d] = v;
        lanes[(d - 1) & 7] += v;
        b[d + 2 * h] = lose_share.high * v + lose_share.low * v;
        cells.reached += v > 0.0;
        cells.normal += v >= std::numeric_limits<double>::min();
    }
    const std::ptrdiff_t last_win = top < h - 1 ? top : h - 1;
    for (std::ptrdiff_t d = 1; d <= last_win; ++d) a[d - h] += win_share.times(a[d]);
    for (std::ptrdiff_t x = first_end; x <= top + 2 * h; ++x) {
        ends[x] += b[x];
        b[x] = 0.0;
    }
}

}  // namespace exact
}  // namespace tovrek
