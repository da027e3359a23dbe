// Passes split over time: their pieces run side by side and are joined to
// the pass's own results, bit for bit where every sum is exact, and to its
// decisions and sizes, within its bound, where sums round.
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
// With `run`, in pieces side by side: the same sums.
SampleSums sample_sums(const Input& input, const RunItems& run = {});
// Whether the pass at `gains` (a group measure_optimal_group takes) splits
// so: each gain a power of two at which every noise and the signal stay
// exact below those bounds, with room to spare.
bool splits_over_time(const SampleSums& sums, std::span<const double> gains);
// Where the pieces of a pass of `samples` for `threads` threads begin (a
// multiple of kTraceBlock each; the first is 0).
std::vector<std::int32_t> time_pieces(std::int32_t samples, unsigned threads);

// A rough pass whose sums round splits too, its pieces floating: each but
// the first begins from zeros at every level and carries a floor
// (TrellisTask::floor), a bound on every noise of the whole pass, so that
// what it finds certain is certain of the true pass as well, whenever its
// survivors are a rough pass's of the true one's shifted by a constant: the
// difference of any two within their radii of the exact one. The join runs
// the true pass from the piece's start for a window of samples, by which
// their paths have met, and checks just that there: the piece's radii
// must cover how far its differences lie from the true pass's, and the
// true pass's radii besides. The rest of the piece is then taken shifted,
// each radius widened by the shift's rounding; else the true pass goes on
// through the piece. Decisions, sizes and checkpoints are the pass's own;
// the SNR is a rough pass's, within a bound widened by what the shifts add.
//
// Whether the pass at `gain` floats so: a gain that is not within a few
// units of a power of two (which the true pass's exact sums decide at
// onsets), on a fast kernel's trellis, every noise far below where the
// survivors' convexity ends, and not one that ties silence.
bool floats_over_time(Kernel kernel, const SampleSums& sums, double gain);
// Whether `gain` lies within a few units of a power of two (m of its binary
// significand within 2^-40 of 1/2 or 1), a power of two included.
bool near_power_of_two(double gain);
// A bound on every noise of the pass at `gain`: a floating piece's floor.
double pass_floor(const SampleSums& sums, double gain);
// The samples a floating piece's join runs the true pass on (within a
// checkpoint block).
inline constexpr std::int32_t kFloatWindow = 4096;
struct TimePiece {
    // After each kAgreeStep samples at first; a floating piece's after its
    // window, alone.
    std::vector<std::vector<TrellisState>> early;
    std::vector<TrellisState> last;                 // after the piece
    std::vector<double> signals;                    // its own signal energies
    std::vector<std::vector<TrellisState>> points;  // per gain, before each later kTraceBlock-th sample
    RoughOutcome outcome;                           // a floating piece's: after its window
    bool floating = false;
    // A floating piece's: for each stretch after its window, up to each
    // state in `points` and the last, the gains it was unsure of there.
    std::vector<unsigned> unsure;
};
// The piece of the pass at `gains` over samples [begin, end); with
// `floors` (pass_floor of each gain), a floating one.
void run_time_piece(Kernel kernel, const Input& input, std::span<const double> gains, std::int32_t begin,
                    std::int32_t end, TimePiece& piece, std::span<const double> floors = {});
// The pieces (begun at `begins`) joined: measure_optimal_group's results
// and checkpoints (where given), of a rough pass. Returns the samples the
// join ran the true pass on (the rest were taken from the pieces).
std::int64_t join_time_pieces(Kernel kernel, const Input& input, std::span<const double> gains,
                              std::span<const std::int32_t> begins, std::span<TimePiece> pieces,
                              std::span<Measure> results, std::span<TrellisCheckpoints> checkpoints);

}  // namespace qdp
