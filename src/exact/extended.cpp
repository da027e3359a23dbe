#include "exact/extended.h"

#include <bit>
#include <cmath>
#include <utility>  // std::swap

namespace qdp::exact {
namespace {

constexpr std::uint64_t kTop = 1ULL << 63;

// hi * 2^64 + lo.
struct Wide {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
};

// a * b exactly, from 32-bit halves (no 128-bit type on every target).
Wide wide_product(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xFFFFFFFFu)};
}

// (w + sticky) * 2^exponent rounded to 64 bits, where sticky stands for a
// nonzero part below w's last bit. w is nonzero.
Extended round_wide(Wide w, int exponent, bool sticky, bool negative) {
    if (w.hi == 0) {
        w = {w.lo, 0};
        exponent -= 64;
    }
    // A part below the last bit stays below the rounding bit through this
    // shift: the shift is at most 1 where there is one (see add).
    if (const int zeros = std::countl_zero(w.hi); zeros > 0) {
        w = {(w.hi << zeros) | (w.lo >> (64 - zeros)), w.lo << zeros};
        exponent -= zeros;
    }
    const bool up = w.lo > kTop || (w.lo == kTop && (sticky || (w.hi & 1) != 0));
    std::uint64_t significand = w.hi;
    exponent += 64;
    if (up && ++significand == 0) {
        significand = kTop;
        ++exponent;
    }
    return {significand, exponent, negative};
}

// Shifts w right by `count`, setting sticky for every 1 shifted out.
Wide shift_right(Wide w, int count, bool& sticky) {
    if (count == 0) return w;
    if (count >= 128) {
        sticky = sticky || w.hi != 0 || w.lo != 0;
        return {};
    }
    if (count >= 64) {
        sticky = sticky || w.lo != 0 || (count > 64 && (w.hi << (128 - count)) != 0);
        return {0, count == 64 ? w.hi : w.hi >> (count - 64)};
    }
    sticky = sticky || (w.lo << (64 - count)) != 0;
    return {w.hi >> count, (w.lo >> count) | (w.hi << (64 - count))};
}

// |a| < |b|, both nonzero.
bool smaller(Extended a, Extended b) {
    return a.exponent < b.exponent || (a.exponent == b.exponent && a.significand < b.significand);
}

}  // namespace

Extended extended(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t m = bits & 0x000FFFFFFFFFFFFFULL;
    int exponent = -1074;
    if (biased != 0) {
        m |= 1ULL << 52;
        exponent = biased - 1075;
    }
    const bool negative = (bits >> 63) != 0;
    if (m == 0) return {0, 0, negative};
    const int zeros = std::countl_zero(m);
    return {m << zeros, exponent - zeros, negative};
}

double to_double(Extended x) {
    if (x.significand == 0) return x.negative ? -0.0 : 0.0;
    // Keep 53 bits, or fewer where the result is subnormal (its last unit
    // is 2^-1074).
    const int top = x.exponent + 63;
    int drop = top >= -1022 ? 11 : -1074 - x.exponent;
    if (drop > 65) drop = 65;  // below half the least subnormal: zero
    std::uint64_t kept = 0;
    bool up = false;
    if (drop < 64) {
        kept = x.significand >> drop;
        const std::uint64_t rest = x.significand & ((1ULL << drop) - 1);
        const std::uint64_t half = 1ULL << (drop - 1);
        up = rest > half || (rest == half && (kept & 1) != 0);
    } else if (drop == 64) {
        up = x.significand > kTop;  // exactly half ties to zero (even)
    }
    kept += up ? 1 : 0;
    // kept <= 2^53 is exact as a double, and so is the scaling unless the
    // result overflows (infinity, as the rounding asks).
    const double magnitude = std::ldexp(static_cast<double>(kept), x.exponent + drop);
    return x.negative ? -magnitude : magnitude;
}

Extended multiply(Extended a, Extended b) {
    const bool negative = a.negative != b.negative;
    if (a.significand == 0 || b.significand == 0) return {0, 0, negative};
    const Wide p = wide_product(a.significand, b.significand);
    return round_wide({p.hi, p.lo}, a.exponent + b.exponent, false, negative);
}

Extended add(Extended a, Extended b) {
    if (b.significand == 0) return a.significand == 0 ? Extended{0, 0, a.negative && b.negative} : a;
    if (a.significand == 0) return b;
    if (smaller(a, b)) std::swap(a, b);
    // a's significand above 64 guard bits; b's aligned to it.
    bool sticky = false;
    const Wide big{a.significand, 0};
    const Wide small = shift_right({b.significand, 0}, a.exponent - b.exponent, sticky);
    const int exponent = a.exponent - 64;
    if (a.negative == b.negative) {
        Wide sum{big.hi + small.hi, big.lo + small.lo};
        if (sum.lo < big.lo) ++sum.hi;
        if (sum.hi < big.hi) {  // a carry out of 128 bits
            sum = shift_right(sum, 1, sticky);
            sum.hi |= kTop;
            return round_wide(sum, exponent + 1, sticky, a.negative);
        }
        return round_wide(sum, exponent, sticky, a.negative);
    }
    // a - (small + f) with 0 < f < 1 (sticky) is (a - small - 1) + (1 - f).
    Wide difference{big.hi - small.hi, big.lo - small.lo};
    if (big.lo < small.lo) --difference.hi;
    if (sticky) {
        if (difference.lo == 0) --difference.hi;
        --difference.lo;
    }
    if (difference.hi == 0 && difference.lo == 0 && !sticky) return {0, 0, false};
    return round_wide(difference, exponent, sticky, a.negative);
}

Extended divide(Extended a, Extended b) {
    const bool negative = a.negative != b.negative;
    if (a.significand == 0) return {0, 0, negative};
    // floor(a * 2^65 / b) bit by bit: 2^64 < it < 2^66, and the remainder
    // says whether anything is left below.
    Wide quotient;
    std::uint64_t remainder = a.significand;
    bool carry = false;
    for (int bit = 0; bit <= 65; ++bit) {
        const bool take = carry || remainder >= b.significand;
        if (take) remainder -= b.significand;
        quotient = {(quotient.hi << 1) | (quotient.lo >> 63), (quotient.lo << 1) | (take ? 1 : 0)};
        if (bit < 65) {
            carry = (remainder & kTop) != 0;
            remainder <<= 1;
        }
    }
    return round_wide(quotient, a.exponent - b.exponent - 65, remainder != 0, negative);
}

int compare(Extended a, Extended b) {
    const bool a_zero = a.significand == 0, b_zero = b.significand == 0;
    if (a_zero && b_zero) return 0;
    const int a_sign = a_zero ? 0 : (a.negative ? -1 : 1);
    const int b_sign = b_zero ? 0 : (b.negative ? -1 : 1);
    if (a_sign != b_sign) return a_sign < b_sign ? -1 : 1;
    if (a.exponent == b.exponent && a.significand == b.significand) return 0;
    const bool magnitude_less = smaller(a, b);
    return (magnitude_less != a.negative) ? -1 : 1;
}

double product_twice_slow(double a, double b) {
    if (a == 0.0 || b == 0.0 || !std::isfinite(a) || !std::isfinite(b)) return a * b;
    return to_double(multiply(extended(a), extended(b)));
}

double add_square_slow(double sum, double x) {
    if (!std::isfinite(sum) || !std::isfinite(x) || x == 0.0) return sum + x * x;
    // RN64(0 + RN64(x*x)) is RN64(x*x).
    if (sum == 0.0) return product_twice(x, x);
    return to_double(add(extended(sum), multiply(extended(x), extended(x))));
}

double quotient_twice(double a, double b) {
    const double q = a / b;
    if (!in_product_range(a) || !in_product_range(b) || !in_product_range(q)) {
        if (a == 0.0 || !std::isfinite(a) || !std::isfinite(b) || b == 0.0) return q;
        return to_double(divide(extended(a), extended(b)));
    }
    // q = RN53(a/b); the remainder of a correctly rounded quotient is a
    // double, and here it comes out exactly.
    const double r = quotient_remainder(a, b, q);
    // An even q is the result whatever the 64-bit rounding gives (a tie at
    // the 53-bit midpoint goes to it); an odd one moves to its neighbour
    // only if the 64-bit rounding reaches the midpoint: |r/b| >= u * 2047/4096.
    if (r == 0.0 || (std::bit_cast<std::uint64_t>(q) & 1) == 0) return q;
    const double u = binade(q) * 0x1p-52;
    const Pair bound = two_product(2047.0, u * std::fabs(b));
    const double scaled = 4096.0 * std::fabs(r);
    const bool reaches = scaled > bound.hi || (scaled == bound.hi && bound.lo <= 0.0);
    if (!reaches) return q;
    const bool upward = (r > 0.0) == (b > 0.0);
    return q + (upward ? u : -u);
}

}  // namespace qdp::exact
