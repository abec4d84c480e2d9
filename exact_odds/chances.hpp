// chances.hpp - the chances of a spin, as every solver multiplies by them.
#pragma once

namespace tovrek {
namespace exact {

// A chance as the sum of two doubles, so that 24/37 and 13/37 carry no
// rounding of their own into a long chain of spins (a double's 24/37 and
// 13/37 sum to more than 1, which a chain of thousands of spins amplifies).
struct Chance {
    double high, low;
    double times(double v) const noexcept { return high * v + low * v; }
};

// 24 of the 37 pockets lie in the two covered columns.
constexpr Chance win_share{0.6486486486486487, -3.600723323108616e-17};
constexpr Chance lose_share{0.35135135135135137, -1.950391800017167e-17};

}  // namespace exact
}  // namespace tovrek
