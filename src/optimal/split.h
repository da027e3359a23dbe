// Passes split over time: where every sum of a pass is exact, its pieces
// run side by side and are joined to the pass's own results, bit for bit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "optimal/trellis.h"

namespace qdp {

// A pass split over time. Where every sum of a pass is exact (at a gain
// that is a power of two, far enough below 2^53 of its unit), the trellis
// is the same shifted by any constant noise and bits: a block run from any
// start, once its survivors differ from the true pass's by one constant
// noise and one constant count of bits, goes on differing by just those.
// So the pieces of such a pass run side by side, each but the first from a
// start of its own (every level reached, with nothing counted), and are
// joined in order: from the end of the piece before, the pass runs on
// until the two agree but for the constants, a few samples after their
// paths meet, and the rest of the piece is taken shifted. Results and
// checkpoints are measure_optimal_group's, bit for bit.
//
// The sums over an input's offset samples a that bound every energy of a
// pass. The path that keeps to level 8, whose value is 0, has the noise
// sum(c^2) = gain^2 sum(a^2) for c = gain * a, so the least noise is at
// most that at every sample; any level is five moves from any other, so
// every survivor's noise is within five of the largest squares, and every
// sum the pass makes within six: (34816 gain + 32768)^2 each.
struct SampleSums {
    double square = 0.0;  // sum a^2, rounded up
};
SampleSums sample_sums(const Input& input);
// Whether the pass at `gains` (a group measure_optimal_group takes) splits
// so: each gain a power of two at which every noise and the signal stay
// exact below those bounds, with room to spare.
bool splits_over_time(const SampleSums& sums, std::span<const double> gains);
// Where the pieces of a pass of `samples` for `threads` threads begin (a
// multiple of kTraceBlock each; the first is 0).
std::vector<std::int32_t> time_pieces(std::int32_t samples, unsigned threads);
struct TimePiece {
    std::vector<std::vector<TrellisState>> early;  // after each kAgreeStep samples, at first
    std::vector<TrellisState> last;                // after the piece
    std::vector<double> signals;                   // its own signal energies
    std::vector<std::vector<TrellisState>> points;  // per gain, before each later kTraceBlock-th sample
    RoughOutcome outcome;
};
// The piece of the pass at `gains` over samples [begin, end).
void run_time_piece(Kernel kernel, const Input& input, std::span<const double> gains, std::int32_t begin,
                    std::int32_t end, TimePiece& piece);
// The pieces (begun at `begins`) joined: measure_optimal_group's results
// and checkpoints (where given), of a rough pass.
void join_time_pieces(Kernel kernel, const Input& input, std::span<const double> gains,
                      std::span<const std::int32_t> begins, std::span<TimePiece> pieces, std::span<Measure> results,
                      std::span<TrellisCheckpoints> checkpoints);

}  // namespace qdp
