// The optimal pass: of every level path the format can express (from level
// 9, within 0..15, at most 3 steps a sample), the one with the least noise
// against the standard pass's scaled samples, found by dynamic programming
// over the 16 levels, and its SNR and payload.
//
// The arithmetic is the standard pass's: the same scaled samples, the same
// signal energy, and each level's error and square added with the same
// rounding points. So the standard pass's own path, one of the candidates,
// has here exactly the noise the standard pass reports, and the optimum is
// never worse than it at any gain, to the last bit.
//
// The tie rule, applied where paths meet (the same level at the same
// sample): the one with less noise so far survives; of equal noise so far,
// the one with fewer code bits so far; of those, the one from the lower
// level. The path written ends at the level of least noise, then fewest
// bits, then the lowest level. Where every sum is exact (integral scaled
// samples, say), that is: least noise, then the smallest payload, then the
// path whose level is lower at the last sample where two paths differ.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "standard/encoder.h"
#include "standard/fastpass.h"
#include "kernels/kernels.h"
#include "qdpformat/qdpformat.h"

namespace qdp {

namespace lanes {

// The priors of the plain steps of a trellis kernel's pass (see lanes.h).
struct PlainStepPriors {
    std::int64_t sample = 0;
    std::array<std::uint8_t, kLevels> from{};
};

struct TrellisPriors {
    std::vector<PlainStepPriors> steps;
    std::size_t limit = 0;
    bool overflow = false;  // more than `limit` were made: steps is not whole
};

}  // namespace lanes

// The survivors after some samples: for each level, the noise and the code
// bits of the best path that ends there. A level no path reaches yet has
// infinite noise. A rough pass's survivors carry radii (see TrellisLane in
// lanes.h); an exact pass's are 0.
struct TrellisState {
    std::array<double, kLevels> noise{};
    std::array<std::int64_t, kLevels> bits{};
    std::array<double, kLevels> radius{};
};

// Whether the path (noise, bits) beats the best so far: the tie rule's
// first two keys. The third, the lower level, comes from trying the levels
// upward and keeping the first of equals.
inline bool beats(double noise, std::int64_t bits, double best_noise, std::int64_t best_bits) {
    return noise < best_noise || (noise == best_noise && bits < best_bits);
}

// The prior whose path survives at `level` by the tie rule, of the
// survivors `noise` and `bits`; `compared(a, b)` sees each two priors whose
// noises the rule compares.
template <class Compared>
int surviving_prior(const double* noise, const std::int64_t* bits, int level, Compared&& compared) {
    const int lowest = level - kMaxStep < 0 ? 0 : level - kMaxStep;
    const int highest = level + kMaxStep > kLevels - 1 ? kLevels - 1 : level + kMaxStep;
    int best = lowest;
    std::int64_t best_bits = bits[lowest] + delta_code(level - lowest).bits();
    for (int prior = lowest + 1; prior <= highest; ++prior) {
        const std::int64_t with = bits[prior] + delta_code(level - prior).bits();
        compared(prior, best);
        if (beats(noise[prior], with, noise[best], best_bits)) {
            best = prior;
            best_bits = with;
        }
    }
    return best;
}

// The level where the path written ends, by the same rule; `compared` as
// above.
template <class Compared>
int trellis_end(const TrellisState& state, Compared&& compared) {
    int best = 0;
    for (int level = 1; level < kLevels; ++level) {
        const auto l = static_cast<std::size_t>(level);
        const auto b = static_cast<std::size_t>(best);
        compared(level, best);
        if (beats(state.noise[l], state.bits[l], state.noise[b], state.bits[b])) best = level;
    }
    return best;
}

// Whether a rough pass's noises a and b (radii ra and rb) certainly compare
// as the exact ones do, equal included: both exact (no radius), or farther
// apart than the radii. An unreached level's is infinite in both; the
// gap's own rounding is far below the slack.
inline bool certainly_apart(double a, double ra, double b, double rb) {
    if (a > 0x1p1023 || b > 0x1p1023 || ra + rb == 0.0) return true;
    const double gap = a > b ? a - b : b - a;
    return gap > ra + rb + 0x1p-50 * (a > b ? a : b);
}

// Before the first sample: only the start level, with nothing counted.
TrellisState trellis_start();

// Advances the survivors by one sample whose scaled sample is c. With
// `from`, from[L] gets the level that the survivor at L came from.
void trellis_step(TrellisState& state, double c, std::uint8_t* from = nullptr);

// The level where the path written ends: least noise, then fewest bits,
// then the lowest level.
int trellis_end(const TrellisState& state);

// The optimal pass's result at `factor` if it is known without one: when
// every scaled sample lies within 1024 of the zero level (the samples lie in
// [lowest, highest]), that level is the nearest by far at every sample, the
// path drops to it at the first and stays, and its noise is the signal bit
// for bit: the standard pass's shortcut (measure_without_pass), with a
// narrower range.
std::optional<Measure> quiet_optimal(std::int32_t samples, std::int16_t lowest, std::int16_t highest, double factor);

// The optimal pass's SNR and payload length at gain `factor` (> 0).
Measure measure_optimal(const Input& input, double factor);

// Advances the survivors states[g] at gains[g] (at most the kernel's width
// of them) over `count` samples from `samples`, adding their squares to
// signals[g] (or to none, where `signals` is empty): one pass of the trellis of the narrowest row of the kernel
// table, up to the kernel's, that takes that many gains (the scalar one for
// a single gain), or the plain trellis gain by gain for the plain kernel
// and for gains outside the fast kernels' range. With `from`,
// from[i * kLevels + level] gets the level that the survivor of gains[0]
// at `level` came from at sample i. Every kernel gives the plain trellis's
// survivors and decisions, bit for bit. With `rough` (and no `from`), a
// fast kernel's pass is a rough one (see TrellisTask::rough); what it found
// out about the gains comes back, bit g for gains[g]. A rough pass's
// `floors`, one for each gain, are TrellisTask::floor's (a piece of a pass
// begun from zeros, see split.h), for gains that trellis_floats only.
struct RoughOutcome {
    unsigned unsure = 0;   // some decision was not certain
    unsigned rounded = 0;  // some sum may have been rounded
};
RoughOutcome trellis_advance(Kernel kernel, const std::uint8_t* samples, std::int32_t count,
                             std::span<const double> gains, std::span<TrellisState> states, std::span<double> signals,
                             std::uint8_t* from = nullptr, bool rough = false,
                             std::span<const double> floors = {});

// Whether `gain` runs on a fast kernel's trellis (and so can take a floor,
// see trellis_advance).
bool trellis_floats(Kernel kernel, double gain);

// Samples a block of optimal_levels holds the decisions of. Every gain of a
// stage keeps its survivors at each block's start while its pass runs (384
// bytes a block), and a stage runs many at once: long blocks keep that
// small (under 1 MB a gain for ten minutes of sound), and still leave a
// minute's final pass some 160 blocks to share out.
inline constexpr std::int32_t kTraceBlock = 16384;

// The survivors of a pass at `gain` before every kTraceBlock-th sample: the
// pass's final pass can start a block anywhere from them.
struct TrellisCheckpoints {
    double gain = 0.0;
    std::vector<TrellisState> starts;
};

// measure_optimal at each of `gains` (at most the kernel's width), in one
// pass of the kernel's trellis; the results are measure_optimal's. With
// `checkpoints` (one for each gain), the pass's checkpoints go there. With
// `rough`, the pass is a search's (see TrellisTask::rough): a finite SNR
// lies within results[g].error (rough_optimal_snr_error) of
// measure_optimal's, the size is exact, and a gain where the rough pass
// could not be sure is measured again exactly.
// With `stop`, a pass that keeps checkpoints looks at it before each
// checkpoint's block, and once it is set ends there, its results spoiled.
// With `signals_of`, an exact pass sums no signal energy: once it is done,
// signals_of fills in each gain's (the standard pass's is the same, bit for
// bit, and can be summed meanwhile elsewhere).
using SignalsOf = std::function<void(std::span<double>)>;
void measure_optimal_group(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                           std::span<TrellisCheckpoints> checkpoints = {}, bool rough = false,
                           const std::atomic<bool>* stop = nullptr, const SignalsOf& signals_of = {});
// measure_optimal_group's results from a pass's end: its survivors, its
// signal energies and what it found out (each gain it was not sure of
// measured again exactly, with its checkpoints, where given).
void finish_group(Kernel kernel, const Input& input, std::span<const double> gains, std::span<const TrellisState> states,
                  std::span<const double> signals, RoughOutcome outcome, std::span<Measure> results,
                  std::span<TrellisCheckpoints> checkpoints, bool rough);
// Whether a pass's signal energy at `gain` is exact: at a power of two 2^k,
// every scaled sample is a multiple of 2^k, and every sum of their squares
// below 2^(53 + 2k) exact.
bool exact_signal(double gain, double signal);

// Whether measure_optimal_group runs two gains with `kernel` in one pass of
// a pair trellis, which costs about what one gain's does.
bool pair_trellis(Kernel kernel);

// Whether measure_optimal_group measures `gain` exactly at once, even in a
// rough pass: a gain a unit or so from 1 (but not 1).
bool rough_pass_unsure(double gain);
// Whether digital silence at `gain` (an odd integer) scales to halfway
// between two levels, where the pass ties two levels at every silent
// sample: a step in closed form, but not in the kernel's loop, and several
// times a simple one's cost, which a pass of more gains would share.
bool silence_ties(double gain);
// `extra`: the kernel's KernelEntry::rough_extra.
double rough_optimal_snr_error(std::int32_t samples, double snr, double extra = 0.0);

// The levels of the optimal path at `factor`, one per sample, into
// `levels` (input.samples() entries), with the kernel's trellis. A fast
// kernel keeps its decisions short, a byte a sample in `levels` itself
// (see TrellisTask::before), in one pass, or, from the `checkpoints` of
// this gain's search pass, in blocks run side by side through `run`. The
// plain trellis, and a fast one whose exact ties are too many to keep
// short, keep no more than a block of decisions at a time: the survivors
// are saved at the start of every block, and each block is run again, the
// last first, to trace its part of the path back.
void optimal_levels(const Input& input, double factor, std::span<std::uint8_t> levels, Kernel kernel = Kernel::plain,
                    const TrellisCheckpoints* checkpoints = nullptr, const RunItems& run = {});

// The exact SNR at `factor` of the path `levels` (one per sample): its
// energies summed along it. With `run`, in pieces side by side, and with a
// kernel's path sums, the same bits.
double path_snr(const Input& input, double factor, std::span<const std::uint8_t> levels, const RunItems& run = {},
                Kernel kernel = Kernel::plain);

// The final pass of the optimal mode: the payload of the optimal path at
// `factor` into emitter.output (samples/2 + 1 bytes); that path is `path`
// where it has a level for each sample (optimal_levels found it already),
// else optimal_levels's; its codes are written in `chunks` side by side
// (encode_path). Returns its SNR (path_snr) where `measured`, a NaN
// otherwise.
double compress_optimal(const Input& input, Emitter& emitter, double factor, Kernel kernel = Kernel::plain,
                        bool measured = true, const TrellisCheckpoints* checkpoints = nullptr,
                        const RunItems& run = {}, std::span<const std::uint8_t> path = {}, std::size_t chunks = 1);

}  // namespace qdp
