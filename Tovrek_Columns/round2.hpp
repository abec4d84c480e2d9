// round2.hpp - round(x, 2) for a float, bit for bit as the interpreter gives it.
//
// The interpreter rounds the exact binary value of x to two decimals (ties of
// the exact value go to the even digit) and returns the double nearest to that
// decimal. For |x| below 2^45 the same is done natively: x * 100 and its exact
// error (fma) tell on which side of a half the exact product lies; r / 100 is
// then the correctly rounded quotient. Larger finite values take the
// interpreter's own conversion, which is rare and exact.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>

namespace tovrek {

// Slow, exact path through the interpreter's decimal conversion.
inline double round2_by_decimal(double x) {
    char *text = PyOS_double_to_string(x, 'f', 2, 0, nullptr);
    if (text == nullptr) return x;  // out of memory: keep the value (an error is set)
    double value = PyOS_string_to_double(text, nullptr, nullptr);
    PyMem_Free(text);
    return value;
}

inline double round2(double x) {
    const double magnitude = std::fabs(x);
    if (!(magnitude < 35184372088832.0)) {  // 2^45, NaN and infinities included
        if (!std::isfinite(x) || magnitude >= 9007199254740992.0) return x;  // 2^53: integral
        return round2_by_decimal(x);
    }
    if (magnitude < 1e-10) return std::copysign(0.0, x);
    const double scaled = x * 100.0;
    const double error = std::fma(x, 100.0, -scaled);  // exact: x*100 == scaled + error
    double nearest = std::nearbyint(scaled);          // ties of `scaled` go to even
    const double offset = scaled - nearest;            // exact
    if (offset == 0.5 && error > 0.0) {
        nearest += 1.0;
    } else if (offset == -0.5 && error < 0.0) {
        nearest -= 1.0;
    }
    return nearest / 100.0;
}

}  // namespace tovrek
