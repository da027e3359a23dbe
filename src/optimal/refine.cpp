#include "optimal/refine.h"

#include <bit>
#include <cmath>

namespace qdp {

PathSums path_sums(const Input& input, std::span<const std::uint8_t> levels) {
    // An input holds under 2^30 samples and |a|, |v| <= 34815 < 2^15.1, so
    // each sum stays below 2^60.3: 64 bits hold it exactly, and the loop
    // runs in vector lanes.
    std::int64_t aa = 0;
    std::int64_t av = 0;
    std::int64_t vv = 0;
    const std::uint8_t* p = input.first_sample();
    for (std::size_t i = 0; i < levels.size(); ++i, p += 2) {
        const std::int64_t a = read_sample(p) + kOffset;
        const std::int64_t v = level_value(levels[i]);
        aa += a * a;
        av += a * v;
        vv += v * v;
    }
    return {aa, av, vv};
}

namespace {

__extension__ typedef unsigned __int128 Unsigned;

int bit_length(Unsigned x) {
    const auto high = static_cast<std::uint64_t>(x >> 64);
    if (high != 0) return 128 - std::countl_zero(high);
    return 64 - std::countl_zero(static_cast<std::uint64_t>(x));
}

}  // namespace

double quotient_rounded(PathSums::Wide num, PathSums::Wide den) {
    using U = Unsigned;
    const auto n = static_cast<U>(num);
    const auto d = static_cast<U>(den);
    // Scaled by 2^shift so that the integer quotient has 54 or 55 bits: 53
    // for the double, one to round with, and the remainder as the sticky
    // bit. Either operand is shifted, never past 128 bits, since both are
    // below 2^72 here.
    const int shift = 54 + bit_length(d) - bit_length(n);
    const U scaled_n = shift >= 0 ? n << shift : n;
    const U scaled_d = shift >= 0 ? d : d << -shift;
    U q = scaled_n / scaled_d;
    bool sticky = scaled_n % scaled_d != 0;
    int exponent = -shift;
    while (q >> 54 != 0) {
        sticky = sticky || (q & 1u) != 0;
        q >>= 1;
        ++exponent;
    }
    const bool half = (q & 1u) != 0;
    q >>= 1;
    ++exponent;
    if (half && (sticky || (q & 1u) != 0)) ++q;
    return std::ldexp(static_cast<double>(static_cast<std::uint64_t>(q)), exponent);
}

double fitted_gain(const PathSums& sums) {
    if (sums.av <= 0 || sums.vv <= 0) return 0.0;
    return quotient_rounded(sums.vv, sums.av);
}

}  // namespace qdp
