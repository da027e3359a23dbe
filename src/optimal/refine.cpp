#include "optimal/refine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace qdp {

namespace {

// The sums over samples [begin, end). A level's value is v = 4096 l, with
// l = L - 8 in -8..7, so Σav = 4096 Σal and Σv² = 4096² Σl². Each a·l is
// below 2^18.1 in magnitude, so a run of 4096 of them sums exactly in 32
// bits, in vector lanes. An input holds under 2^30 samples, so each sum
// stays below 2^60.3.
PathSums piece_sums(const Input& input, std::span<const std::uint8_t> levels, std::size_t begin, std::size_t end) {
    std::int64_t al = 0;
    std::int64_t ll = 0;
    in_runs<4096>(begin, end, [&](std::size_t first, std::size_t count) {
        const std::uint8_t* p = input.first_sample() + 2 * first;
        const std::uint8_t* l = levels.data() + first;
        std::int32_t run_al = 0;
        std::int32_t run_ll = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const std::int32_t a = read_sample(p + 2 * k) + kOffset;
            const std::int32_t centred = l[k] - 8;
            run_al += a * centred;
            run_ll += centred * centred;
        }
        al += run_al;
        ll += run_ll;
    });
    return {4096 * al, 4096 * 4096 * ll};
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
