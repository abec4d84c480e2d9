// money.hpp - numbers with the interpreter's semantics: native int64 and
// double where the values allow, the interpreter's own operations otherwise.
//
// A `Money` holds an exact int that fits in 64 bits, an exact float, or any
// other object. Arithmetic and comparisons on native values give the results
// the interpreter would (int stays int, int op float is float, int-float
// comparisons are exact, int overflow continues as a Python int); as soon as
// an object of another type takes part, the operation goes through PyNumber_*
// / PyObject_RichCompare in the same operand order as the Python expression,
// so the same methods run and the same errors are raised. Rounding is
// round(x, 2) (for objects through the built-in `round`, see round_source).
#pragma once

#include "globals.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "round2.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>

namespace tovrek {

class Money {
public:
    enum class Kind : unsigned char { Int, Float, Object };

    Money() noexcept = default;
    static Money integer(long long value) noexcept {
        Money m;
        m.kind_ = Kind::Int;
        m.integer_ = value;
        return m;
    }
    static Money real(double value) noexcept {
        Money m;
        m.kind_ = Kind::Float;
        m.real_ = value;
        return m;
    }
    // Takes a borrowed object: exact int (64-bit) or exact float become native.
    static Money from(PyObject *value) {
        if (PyLong_CheckExact(value)) {
            if (const std::optional<long long> number = pyext::exact_int64(value))
                return integer(*number);
        } else if (PyFloat_CheckExact(value)) {
            return real(PyFloat_AS_DOUBLE(value));
        }
        Money m;
        m.kind_ = Kind::Object;
        m.object_ = pyext::Ref::borrow(value);
        return m;
    }
    static Money steal(pyext::Ref value) { return from(value.get()); }

    Money(const Money &other)
        : kind_(other.kind_), integer_(other.integer_), real_(other.real_),
          object_(other.object_.copy()) {}
    Money &operator=(const Money &other) {
        if (this != &other) {
            kind_ = other.kind_;
            integer_ = other.integer_;
            real_ = other.real_;
            object_ = other.object_.copy();
        }
        return *this;
    }
    Money(Money &&) noexcept = default;
    Money &operator=(Money &&) noexcept = default;

    Kind kind() const noexcept { return kind_; }
    bool is_native() const noexcept { return kind_ != Kind::Object; }
    long long as_integer() const noexcept { return integer_; }
    double as_real() const noexcept { return real_; }
    // As a double (for native values only).
    double to_double() const noexcept {
        return kind_ == Kind::Int ? static_cast<double>(integer_) : real_;
    }

    // A new reference to the value as an interpreter object.
    pyext::Ref object() const {
        switch (kind_) {
            case Kind::Int: return pyext::new_int(integer_);
            case Kind::Float: return pyext::new_float(real_);
            default: return object_.copy();
        }
    }

private:
    Kind kind_ = Kind::Int;
    long long integer_ = 0;  // when Int
    double real_ = 0.0;      // when Float
    pyext::Ref object_;      // when Object
};

namespace money_detail {

enum class Op { Add, Subtract, Multiply, TrueDivide, Remainder };

inline Money generic(Op op, const Money &a, const Money &b) {
    pyext::Ref left = a.object();
    pyext::Ref right = b.object();
    PyObject *result = nullptr;
    switch (op) {
        case Op::Add: result = PyNumber_Add(left.get(), right.get()); break;
        case Op::Subtract: result = PyNumber_Subtract(left.get(), right.get()); break;
        case Op::Multiply: result = PyNumber_Multiply(left.get(), right.get()); break;
        case Op::TrueDivide: result = PyNumber_TrueDivide(left.get(), right.get()); break;
        case Op::Remainder: result = PyNumber_Remainder(left.get(), right.get()); break;
    }
    return Money::steal(pyext::Ref::steal(result));
}

inline bool both_int(const Money &a, const Money &b) {
    return a.kind() == Money::Kind::Int && b.kind() == Money::Kind::Int;
}
inline bool both_native(const Money &a, const Money &b) { return a.is_native() && b.is_native(); }

// Exact comparison of an int64 with a double, as the interpreter compares
// int and float: -1, 0, 1, or 2 when unordered (NaN).
inline int compare_int_real(long long i, double d) {
    if (std::isnan(d)) return 2;
    if (i > -9007199254740992LL && i < 9007199254740992LL) {  // 2^53: converts exactly
        double x = static_cast<double>(i);
        return x < d ? -1 : (x > d ? 1 : 0);
    }
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    double whole = std::trunc(d);
    long long t = static_cast<long long>(whole);
    if (i != t) return i < t ? -1 : 1;
    double fraction = d - whole;
    return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

// -1, 0, 1 or 2 (unordered) for native values.
inline int compare_native(const Money &a, const Money &b) {
    using K = Money::Kind;
    if (a.kind() == K::Int && b.kind() == K::Int) {
        long long x = a.as_integer(), y = b.as_integer();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.kind() == K::Int) return compare_int_real(a.as_integer(), b.as_real());
    if (b.kind() == K::Int) {
        int c = compare_int_real(b.as_integer(), a.as_real());
        return c == 2 ? 2 : -c;
    }
    double x = a.as_real(), y = b.as_real();
    if (std::isnan(x) || std::isnan(y)) return 2;
    return x < y ? -1 : (x > y ? 1 : 0);
}

inline bool checked_add(long long a, long long b, long long &out) {
    if ((b > 0 && a > LLONG_MAX - b) || (b < 0 && a < LLONG_MIN - b)) return false;
    out = a + b;
    return true;
}
inline bool checked_subtract(long long a, long long b, long long &out) {
    if ((b < 0 && a > LLONG_MAX + b) || (b > 0 && a < LLONG_MIN + b)) return false;
    out = a - b;
    return true;
}
inline bool checked_multiply(long long a, long long b, long long &out) {
    if (a == 0 || b == 0) {
        out = 0;
        return true;
    }
    if ((a == -1 && b == LLONG_MIN) || (b == -1 && a == LLONG_MIN)) return false;
    long long product = static_cast<long long>(static_cast<unsigned long long>(a) *
                                               static_cast<unsigned long long>(b));
    if (product / b != a) return false;
    out = product;
    return true;
}

}  // namespace money_detail

inline Money operator+(const Money &a, const Money &b) {
    using namespace money_detail;
    if (both_int(a, b)) {
        long long r;
        if (checked_add(a.as_integer(), b.as_integer(), r)) return Money::integer(r);
    } else if (both_native(a, b)) {
        return Money::real(a.to_double() + b.to_double());
    }
    return generic(Op::Add, a, b);
}

inline Money operator-(const Money &a, const Money &b) {
    using namespace money_detail;
    if (both_int(a, b)) {
        long long r;
        if (checked_subtract(a.as_integer(), b.as_integer(), r)) return Money::integer(r);
    } else if (both_native(a, b)) {
        return Money::real(a.to_double() - b.to_double());
    }
    return generic(Op::Subtract, a, b);
}

inline Money operator*(const Money &a, const Money &b) {
    using namespace money_detail;
    if (both_int(a, b)) {
        long long r;
        if (checked_multiply(a.as_integer(), b.as_integer(), r)) return Money::integer(r);
    } else if (both_native(a, b)) {
        return Money::real(a.to_double() * b.to_double());
    }
    return generic(Op::Multiply, a, b);
}

// True division: always a float for native operands.
inline Money operator/(const Money &a, const Money &b) {
    using namespace money_detail;
    if (both_native(a, b)) {
        const bool divisor_zero =
            b.kind() == Money::Kind::Int ? b.as_integer() == 0 : b.as_real() == 0.0;
        if (!divisor_zero) {
            if (both_int(a, b)) {
                // Both operands exact as doubles: one correctly rounded division.
                const long long exact = 9007199254740992LL;
                long long x = a.as_integer(), y = b.as_integer();
                if (x > -exact && x < exact && y > -exact && y < exact)
                    return Money::real(static_cast<double>(x) / static_cast<double>(y));
            } else {
                return Money::real(a.to_double() / b.to_double());
            }
        }
    }
    return generic(Op::TrueDivide, a, b);
}

// The interpreter's % (the result takes the divisor's sign).
inline Money operator%(const Money &a, const Money &b) {
    using namespace money_detail;
    if (both_int(a, b) && b.as_integer() != 0 && b.as_integer() != -1) {
        long long r = a.as_integer() % b.as_integer();
        if (r != 0 && ((r < 0) != (b.as_integer() < 0))) r += b.as_integer();
        return Money::integer(r);
    }
    if (both_native(a, b) && !both_int(a, b) && b.to_double() != 0.0) {
        double x = a.to_double(), y = b.to_double();
        double mod = std::fmod(x, y);
        if (mod != 0.0) {
            if ((y < 0) != (mod < 0)) mod += y;
        } else {
            mod = std::copysign(0.0, y);
        }
        return Money::real(mod);
    }
    return generic(Op::Remainder, a, b);
}

// The truth of `a <op> b` as an `if` would take it.
inline bool compare(const Money &a, const Money &b, int op) {
    if (a.is_native() && b.is_native()) {
        int c = money_detail::compare_native(a, b);
        switch (op) {
            case Py_LT: return c == -1;
            case Py_LE: return c == -1 || c == 0;
            case Py_EQ: return c == 0;
            case Py_NE: return c != 0;
            case Py_GT: return c == 1;
            default: return c == 1 || c == 0;  // Py_GE
        }
    }
    pyext::Ref left = a.object();
    pyext::Ref right = b.object();
    pyext::Ref result = pyext::Ref::steal(PyObject_RichCompare(left.get(), right.get(), op));
    return pyext::truth(result.get());
}

inline bool operator<(const Money &a, const Money &b) { return compare(a, b, Py_LT); }
inline bool operator<=(const Money &a, const Money &b) { return compare(a, b, Py_LE); }
inline bool operator>(const Money &a, const Money &b) { return compare(a, b, Py_GT); }
inline bool operator>=(const Money &a, const Money &b) { return compare(a, b, Py_GE); }

// `a == b` in a list membership test: identity first, then ==.
inline bool equal_in_membership(const Money &element, const Money &value) {
    if (element.is_native() && value.is_native()) return compare(element, value, Py_EQ);
    pyext::Ref left = element.object();
    pyext::Ref right = value.object();
    int equal = PyObject_RichCompareBool(left.get(), right.get(), Py_EQ);
    pyext::check(equal);
    return equal != 0;
}

// Where the built-in `round` that money objects are rounded with comes from:
// looked up at each use, unless the module points it at the one it resolved
// while loading (the strategy module does).
using RoundSource = pyext::Ref (*)();

inline pyext::Ref round_at_use() {
    static const pyext::Name round_name("round");
    return pyext::load_builtin(round_name);
}

inline RoundSource &round_source() noexcept {
    static RoundSource source = round_at_use;
    return source;
}

// round(x, 2).
inline Money rounded(const Money &value) {
    switch (value.kind()) {
        case Money::Kind::Int: return value;
        case Money::Kind::Float: return Money::real(round2(value.as_real()));
        default: {
            pyext::Ref object = value.object();
            pyext::Ref digits = pyext::new_int(2);
            pyext::Ref round = round_source()();
            return Money::steal(pyext::call(round.get(), object.get(), digits.get()));
        }
    }
}

}  // namespace tovrek
