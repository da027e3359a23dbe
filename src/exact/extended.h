// The pass's extended-precision roundings, in portable double and integer
// arithmetic: each result is the exact value rounded to a 64-bit significand
// (nearest, ties to even, with an exponent range far wider than double's)
// and then to double. The fast forms use error-free transformations; what
// they cannot settle goes to Extended, a software number with that 64-bit
// significand. docs/exactness.md gives the rules and why they hold.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "exact/exact_fp.h"

namespace qdp::exact {

// A finite number (-1)^negative * significand * 2^exponent, the significand
// 0 (zero) or at least 2^63: the 64-bit significand, with an int exponent.
struct Extended {
    std::uint64_t significand = 0;
    int exponent = 0;
    bool negative = false;
};

Extended extended(double x);  // exact; x finite
// Rounded to double (nearest, ties to even): to a subnormal or zero below
// double's range, to infinity above it.
double to_double(Extended x);
// Each rounded to the 64-bit significand.
Extended multiply(Extended a, Extended b);
Extended add(Extended a, Extended b);
Extended divide(Extended a, Extended b);  // b nonzero
// -1, 0 or 1 as a < b, a == b, a > b.
int compare(Extended a, Extended b);

// Where the processor fuses a product and a sum in one rounding, std::fma
// is that instruction; elsewhere (WebAssembly, x86 without FMA, which is
// how the library itself is built) it would be a slow software routine, so
// products are split instead. Decided at compile time.
#if defined(__FMA__) || defined(__aarch64__) || defined(_M_ARM64) || defined(__ARM_FEATURE_FMA)
inline constexpr bool kFusedProduct = true;
#else
inline constexpr bool kFusedProduct = false;
#endif

// hi + lo, exactly.
struct Pair {
    double hi;
    double lo;
};

inline Pair two_sum(double a, double b) {
    const double s = a + b;
    const double b_part = s - a;
    const double a_part = s - b_part;
    return {s, (a - a_part) + (b - b_part)};
}

// Veltkamp's split: hi holds the upper 26 bits of x, lo the rest. |x| < 2^995.
inline Pair split(double x) {
    const double c = 134217729.0 * x;  // 2^27 + 1
    const double hi = c - (c - x);
    return {hi, x - hi};
}

// a*b exactly, for a product and factors far from overflow and underflow
// (see in_product_range).
template <bool kFused = kFusedProduct>
inline Pair two_product(double a, double b) {
    const double p = a * b;
    if constexpr (kFused) {
        return {p, std::fma(a, b, -p)};
    } else {
        // Dekker's product from the halves.
        const Pair x = split(a);
        const Pair y = split(b);
        return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
    }
}

// a - q*b exactly, for q = RN(a/b) (the remainder of a correctly rounded
// quotient is a double): fused, or from Dekker's product, where q*b is
// within a unit of a, so a - hi is exact (Sterbenz).
inline double quotient_remainder(double a, double b, double q) {
    if constexpr (kFusedProduct) {
        return std::fma(-q, b, a);
    } else {
        const Pair p = two_product(q, b);
        return (a - p.hi) - p.lo;
    }
}

// a*b exactly, for an integer a of at most 26 bits (its own upper half),
// which saves a split.
template <bool kFused = kFusedProduct>
inline Pair two_product_short(double a, double b) {
    const double p = a * b;
    if constexpr (kFused) {
        return {p, std::fma(a, b, -p)};
    } else {
        const Pair y = split(b);
        return {p, (a * y.hi - p) + a * y.lo};
    }
}

// x*x exactly (Dekker's square: the two cross products are one).
template <bool kFused = kFusedProduct>
inline Pair two_square(double x) {
    const double p = x * x;
    if constexpr (kFused) {
        return {p, std::fma(x, x, -p)};
    } else {
        const Pair h = split(x);
        return {p, ((h.hi * h.hi - p) + 2.0 * (h.hi * h.lo)) + h.lo * h.lo};
    }
}

// Factors for which two_product is exact either way: every partial product
// and the error term stay normal doubles.
inline bool in_product_range(double x) {
    // One comparison of the biased exponent: 2^-450 <= |x| < 2^450.
    const auto biased = (std::bit_cast<std::uint64_t>(x) >> 52) & 0x7FF;
    return biased - (1023 - 450) < 900;
}

// The power of two of a finite x's binade (0 for zero and subnormals).
inline double binade(double x) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & 0x7FF0000000000000ULL);
}

// The two doubles of x's binade that stand for its last unit even and odd
// (x itself, and one unit above it), by that parity: the starts from which
// sums x + y^2 that stay in the binade add what they add to any start of
// the binade of the same parity. False where x is not a normal double well
// inside the range, or is the binade's last one.
inline bool parity_starts(double x, double (&by_parity)[2]) {
    if (!(x >= 0x1p-900 && x <= 0x1p900)) return false;
    const double low = binade(x);
    const double unit = low * 0x1p-52;
    if (!(x + unit < 2.0 * low)) return false;
    const int odd = static_cast<int>(std::bit_cast<std::uint64_t>(x) & 1u);
    by_parity[odd] = x;
    by_parity[1 - odd] = x + unit;
    return true;
}

// 1.5 * 2^-11: times binade(s), a constant whose last unit is the 64-bit
// grid step of s's binade (2^-63 of it).
inline constexpr double kGridRounder = 0x1.8p-11;

// RN53(RN64(s + t)) from an exact s + t with s = RN53(s + t), s finite.
// t rounded to s's 64-bit grid (the add and take-away of a constant whose
// last unit is that step) and added to s is the second rounding, ties to
// even included. Below a power of two the grid is finer, but there the
// result is s either way: s + t >= s - u/4 (u the unit of s), whose 64-bit
// rounding is at least that midpoint, which ties to s. Where the grid step
// is below double's least subnormal, the rounder is subnormal itself and t
// passes unchanged, as it does through the 64-bit rounding.
inline double round_twice(double s, double t) {
    const double rounder = binade(s) * kGridRounder;
    return s + ((t + rounder) - rounder);
}

// a*b rounded to 64 bits, then to double, where the product pair cannot be.
double product_twice_slow(double a, double b);

// a*b rounded to 64 bits, then to double.
inline double product_twice(double a, double b) {
    if (!in_product_range(a) || !in_product_range(b)) [[unlikely]]
        return product_twice_slow(a, b);
    const Pair p = two_product(a, b);
    return round_twice(p.hi, p.lo);
}

// The same for a nonzero integer a of at most 17 bits (a sample with its
// offset).
inline double product_twice_short(double a, double b) {
    if (!in_product_range(b) || a == 0.0) [[unlikely]]
        return product_twice_slow(a, b);
    const Pair p = two_product_short(a, b);
    return round_twice(p.hi, p.lo);
}

// a+b rounded to 64 bits, then to double.
inline double sum_twice(double a, double b) {
    const Pair s = two_sum(a, b);
    if (!std::isfinite(s.hi)) return a + b;
    return round_twice(s.hi, s.lo);
}

// The largest residual of an energy sum that is certainly rounded to s (in
// units of binade(s)): half a unit, less two 64-bit half units for the two
// 64-bit roundings and one more for the residual's own error. When s is a
// power of two, the interval below it is half as wide.
inline constexpr double kSafeResidual = 0x1p-53 - 0x1p-63 - 0x1p-64;
inline constexpr double kSafeResidualBelowPowerOfTwo = 0x1p-54 - 0x1p-63 - 0x1p-64;

// sum + x*x rounded to 64 bits, then to double (the square rounded to 64
// bits first: three roundings). sum >= 0 or not a number.
double add_square_slow(double sum, double x);
inline double add_square_twice(double sum, double x) {
    // sum positive and in [2^-900, 2^900): one comparison of sign and exponent.
    if (!in_product_range(x) || (std::bit_cast<std::uint64_t>(sum) >> 52) - (1023 - 900) >= 1800) [[unlikely]]
        return add_square_slow(sum, x);
    const double p = x * x;
    // TwoSum rather than Fast2Sum: no comparison on the chain from sum to sum.
    const Pair st = two_sum(sum, p);
    const double s = st.hi, t = st.lo;
    // sum + x*x = s + (t + e), e the square's error, at most half a unit of
    // p. Where that much cannot carry the residual past the limit (most
    // sums, once the sum is well above the square), e is not needed.
    const bool power_of_two = (std::bit_cast<std::uint64_t>(s) & 0x000FFFFFFFFFFFFFULL) == 0;
    const double limit = binade(s) * (power_of_two ? kSafeResidualBelowPowerOfTwo : kSafeResidual);
    if (std::fabs(t) + binade(p) * 0x1p-53 <= limit) [[likely]]
        return s;
    // The residual's own rounding is 2^-53 of it.
    const double residual = std::fabs(t + two_square(x).lo);
    if (residual > limit) [[unlikely]]
        return add_square_slow(sum, x);
    return s;
}

// a/b rounded to 64 bits, then to double. b nonzero.
double quotient_twice(double a, double b);

}  // namespace qdp::exact
