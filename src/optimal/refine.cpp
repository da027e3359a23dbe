#include "optimal/refine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace qdp {

namespace {

// The sums over samples [begin, end).
PathSums piece_sums(const Input& input, std::span<const std::uint8_t> levels, std::size_t begin, std::size_t end) {
    // An input holds under 2^30 samples and |a|, |v| <= 34815 < 2^15.1, so
    // each sum stays below 2^60.3: 64 bits hold it exactly, and the loop
    // runs in vector lanes.
    std::int64_t aa = 0;
    std::int64_t av = 0;
    std::int64_t vv = 0;
    const std::uint8_t* p = input.first_sample() + 2 * begin;
    for (std::size_t i = begin; i < end; ++i, p += 2) {
        const std::int64_t a = read_sample(p) + kOffset;
        const std::int64_t v = level_value(levels[i]);
        aa += a * a;
        av += a * v;
        vv += v * v;
    }
    return {aa, av, vv};
}

}  // namespace

PathSums path_sums(const Input& input, std::span<const std::uint8_t> levels, const RunItems& run) {
    // Integers, so the pieces' sums add up to the whole one's in any order.
    constexpr std::size_t kPiece = 1 << 16;
    const std::size_t n = levels.size();
    const std::size_t count = (n + kPiece - 1) / kPiece;
    if (!run || count < 2) return piece_sums(input, levels, 0, n);
    std::vector<PathSums> pieces(count);
    run(count, [&](std::size_t j) {
        pieces[j] = piece_sums(input, levels, j * kPiece, std::min(n, (j + 1) * kPiece));
    });
    PathSums sums;
    for (const PathSums& piece : pieces) {
        sums.aa += piece.aa;
        sums.av += piece.av;
        sums.vv += piece.vv;
    }
    return sums;
}

namespace {

int bit_length(std::uint64_t x) { return 64 - std::countl_zero(x); }

}  // namespace

double quotient_rounded(PathSums::Wide num, PathSums::Wide den) {
    const auto n = static_cast<std::uint64_t>(num);
    const auto d = static_cast<std::uint64_t>(den);
    // The quotient to 54 bits or more by long division, in 64-bit integers
    // on every platform: 53 for the double, one to round with, and the
    // remainder as the sticky bit. The remainder stays below d < 2^62, so
    // doubling it never overflows.
    std::uint64_t q = n / d;
    std::uint64_t r = n % d;
    int exponent = 0;
    while (bit_length(q) < 54) {
        r <<= 1;
        q <<= 1;
        if (r >= d) {
            r -= d;
            q |= 1u;
        }
        --exponent;
    }
    bool sticky = r != 0;
    while (q >> 54 != 0) {
        sticky = sticky || (q & 1u) != 0;
        q >>= 1;
        ++exponent;
    }
    const bool half = (q & 1u) != 0;
    q >>= 1;
    ++exponent;
    if (half && (sticky || (q & 1u) != 0)) ++q;
    return std::ldexp(static_cast<double>(q), exponent);
}

double fitted_gain(const PathSums& sums) {
    if (sums.av <= 0 || sums.vv <= 0) return 0.0;
    return quotient_rounded(sums.vv, sums.av);
}

}  // namespace qdp
