// The gain that best fits a level path: for a path found at one gain, the
// gain at which that same path has the highest SNR, from exact integer sums,
// so that it is the same on every kernel and thread count.
#pragma once

#include <cstdint>
#include <span>

#include "standard/fastpass.h"

namespace qdp {

// The sums along a path of the offset samples a (sample + 2048) and the
// level values v: Σav and Σv², exact (each below 2^61, see path_sums).
struct PathSums {
    using Wide = std::int64_t;
    Wide av = 0;
    Wide vv = 0;
};

// With `run`, in pieces side by side: the same sums.
PathSums path_sums(const Input& input, std::span<const std::uint8_t> levels, const RunItems& run = {});

// num / den (both positive) rounded once, to nearest, ties to even.
double quotient_rounded(PathSums::Wide num, PathSums::Wide den);

// The gain g that maximises Σ(g·a)² / Σ(v - g·a)² for the path: Σv² / Σav.
// 0 where there is none (no path, or Σav ≤ 0: the path runs against the
// sound, and no positive gain fits it).
double fitted_gain(const PathSums& sums);

}  // namespace qdp
