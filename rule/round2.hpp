// round2.hpp - round(x, 2) for a float, bit for bit as the interpreter gives it.
//
// The interpreter rounds the exact binary value of x to two decimals (an exact
// half goes to the even digit) and returns the double nearest to that decimal,
// keeping the sign of a zero. Done natively here, without a decimal string:
//  - |x| < 2^44: n = x * 100 rounded to an integer. The product is inexact, but
//    its rounding can only matter when the computed product is exactly a half;
//    then the product's exact error (fma) says on which side the true value
//    lies. n / 100 is the correctly rounded quotient, which is the double
//    nearest to the decimal n / 100.
//  - 2^44 <= |x| < 2^53: x = h + l with h = trunc(x) and the exact fraction l
//    (a multiple of 2^-8, so 100 * l is exact). 100 * h is even, so rounding
//    100 * x is 100 * h plus rounding 100 * l to c; h + c / 100 is then formed
//    in two roundings that cannot both err, as c / 100 lies at least 2e-5 away
//    from any half-way point between neighbouring doubles of that size.
//  - Larger values are integral, and NaN and infinities round to themselves.
#pragma once

#include <cmath>

namespace tovrek {

namespace round2_detail {

// Nearest integer, exact halves to even, for |value| < 2^51 (the addition of
// 1.5 * 2^52 leaves no fraction bits; the default rounding mode does the rest).
inline double nearest_integer(double value) noexcept {
    const double shift = 6755399441055744.0;  // 1.5 * 2^52
    return std::copysign((value + shift) - shift, value);
}

}  // namespace round2_detail

inline double round2(double x) noexcept {
    const double magnitude = std::fabs(x);
    if (magnitude < 17592186044416.0) {  // 2^44
        const double scaled = x * 100.0;
        double nearest = round2_detail::nearest_integer(scaled);
        const double offset = scaled - nearest;  // exact
        if (offset == 0.5 || offset == -0.5) {
            // A computed half: the exact product decides, an exact half stays even.
            const double error = std::fma(x, 100.0, -scaled);
            if (offset == 0.5 && error > 0.0) {
                nearest += 1.0;
            } else if (offset == -0.5 && error < 0.0) {
                nearest -= 1.0;
            }
        }
        return nearest / 100.0;
    }
    if (!(magnitude < 9007199254740992.0)) return x;  // 2^53 and above, NaN, infinities
    const double whole = std::trunc(x);
    const double cents = round2_detail::nearest_integer((x - whole) * 100.0);
    return whole + cents / 100.0;
}

}  // namespace tovrek
