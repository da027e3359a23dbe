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

// A rough pass at one gain whose sums round, split over time. Its pieces
// each begin from zeros at every level and carry a floor (TrellisTask::
// floor): a bound on every noise of the whole pass, so that what the piece
// finds certain is certain of the true pass too, once the two follow the
// same paths. The join runs the true pass from the piece's start for a
// window of samples, keeping both's decisions in short: where, back from
// the window's end, every survivor of the true pass descends from one, and
// every decision since then is the piece's, the survivors are those of the
// piece, and every later decision the piece made certainly is the true
// pass's. The rest of the piece is then taken shifted by the two's
// difference, its radii widened by the shift's rounding; else the true
// pass goes on through the piece. The decisions, the size and the
// checkpoints are the pass's own; the SNR is a rough pass's, within a bound
// widened by what the shifts add.
//
// Whether the pass at `gain` is split so: a gain that is not a power of
// two, on a fast kernel's trellis, with every sum far enough from where the
// survivors' convexity ends.
bool floats_over_time(Kernel kernel, const SampleSums& sums, double gain);
// The samples the join runs the true pass on (within a checkpoint block).
inline constexpr std::int32_t kFloatWindow = 4096;
struct FloatingPiece {
    std::vector<std::uint8_t> before;  // the window's decisions in short
    lanes::TrellisPriors priors;
    TrellisState window;               // after the window
    std::vector<TrellisState> points;  // before each later kTraceBlock-th sample
    TrellisState last;                 // after the piece
    double signal = 0.0;               // its own signal energy
    RoughOutcome outcome;              // after the window
};
void run_floating_piece(Kernel kernel, const Input& input, const SampleSums& sums, double gain, std::int32_t begin,
                        std::int32_t end, FloatingPiece& piece);
// The pieces joined: measure_optimal_group's result and checkpoints (where
// given) of a rough pass at `gain`. Returns how many pieces after the first
// were taken shifted; the others ran in turn.
std::size_t join_floating_pieces(Kernel kernel, const Input& input, double gain, std::span<const std::int32_t> begins,
                          std::span<FloatingPiece> pieces, Measure& result, TrellisCheckpoints* checkpoints);

}  // namespace qdp
