// Bounded passes: the exact levels and payload size of a pass, and its SNR to
// within a proven bound, at a fraction of an exact pass's cost and cut into
// pieces that run side by side.
//
// A search uses a pass's SNR only to print it with a few decimals and to
// compare it with others. The energy sums are the expensive, sequential part
// of an exact pass: each square is rounded with a 64-bit significand and
// each new sum rounded twice, in sample order. Summed in plain double
// arithmetic instead, in any order, each sum stays within a relative bound of
// the exact one (both are within about n units in the last place of the true
// sum, for n samples), and so does the SNR derived from it. Where the bound
// leaves a printed digit or a decision open, the search asks for the exact
// pass (see search in search.h): rarely, but always when two gains a unit in
// the last place apart are compared, since their SNRs differ only in the
// last digits. The level track, and with it the payload size, is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "standard/fastpass.h"

namespace qdp {

// How far the SNR of a pass over `samples` samples may lie from the bounded
// pass's finite result `snr`.
//
// Each energy, against the true sum T of the true squares (both passes use
// the same scaled samples and levels): in the exact pass each of the n steps
// rounds twice (at most 1.0005 units of 2^-53 of the new sum) and each square
// carries at most 2.002 units, so it is within 1.0005 (n + 3) units of T. In
// the bounded pass a square passes through at most n + 2 roundings however
// the samples are cut (its accumulator's chain, the two that join the four,
// and the sum of the pieces) and carries 2 units of its own: within
// (n + 4) units. So the two differ by 2.001 (n + 3.5) units of T at most;
// delta below is more than twice that. The ratios of the energies then
// differ by less than delta, relative, and ten times the logarithm over
// ln 10 by less than 4.2 delta, here 9 delta. The roundings of the ratio, of
// its logarithm and of the final product and quotient add at most
// 9 units of 2^-53 plus 4 units of |snr| in both; 10^-14 (1 + |snr|) covers
// them, and the search's own arithmetic on the bounds besides.
// A pass whose own roundings go beyond those (a rough trellis pass's, say,
// or a kernel's that rounds each square before adding it: a unit of T more,
// see KernelEntry::rough_extra) counts them as `extra` samples more.
double bounded_snr_error(std::int32_t samples, double snr, double extra = 0.0);

// What measure_bounded did, for tests.
struct BoundedCounts {
    std::int64_t pieces = 0;
    std::int64_t retracked = 0;  // pieces whose guessed start level was wrong
};

// Measures every gain of `gains` (each a fast_gain()) with bounded passes:
// results[i].sizeout is exactly measure(input, gains[i]).sizeout, and
// results[i].snr lies within results[i].error of its SNR. A non-finite SNR
// is exact, with error 0.
//
// The gains go in groups of the kernel's width, the samples of each group in
// `pieces` runs measured side by side through `run` (one after another when
// it is empty); the sizes do not depend on the number of pieces.
//
// `extra` items (if any) run through `run` in the same batch, before the
// pieces: other work that should proceed side by side with them.
struct ExtraItems {
    std::size_t count = 0;
    std::function<void(std::size_t)> item;
};

void measure_bounded(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                     std::size_t pieces, const RunItems& run, BoundedCounts* counts = nullptr,
                     const ExtraItems& extra = {});

}  // namespace qdp
