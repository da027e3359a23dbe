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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/fastpass.h"
#include "encoder/kernels.h"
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
// infinite noise.
struct TrellisState {
    std::array<double, kLevels> noise{};
    std::array<std::int64_t, kLevels> bits{};
};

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
// signals[g]: one pass of the trellis of the narrowest row of the kernel
// table, up to the kernel's, that takes that many gains (the scalar one for
// a single gain), or the plain trellis gain by gain for the plain kernel
// and for gains outside the fast kernels' range. With `from`, from[i * kLevels + level] gets the level that the
// survivor of gains[0] at `level` came from at sample i. Every kernel gives
// the plain trellis's survivors and decisions, bit for bit.
// With `rough_signal` (and no `from`), a fast kernel adds the signal energy
// roughly (see TrellisTask).
void trellis_advance(Kernel kernel, const std::uint8_t* samples, std::int32_t count, std::span<const double> gains,
                     std::span<TrellisState> states, std::span<double> signals, std::uint8_t* from = nullptr,
                     bool rough_signal = false);

// Samples a block of optimal_levels holds the decisions of.
inline constexpr std::int32_t kTraceBlock = 4096;

// The survivors of a pass at `gain` before every kTraceBlock-th sample: the
// pass's final pass can start a block anywhere from them.
struct TrellisCheckpoints {
    double gain = 0.0;
    std::vector<TrellisState> starts;
};

// measure_optimal at each of `gains` (at most the kernel's width), in one
// pass of the kernel's trellis; the results are measure_optimal's. With
// `checkpoints` (one for each gain), the pass's checkpoints go there. With
// `noises` (one for each gain), the pass is a search's: the optimal path's
// noise, exact, goes there, and the signal energy may be a rough one, so
// that a finite SNR lies within results[g].error (bounded.h) of
// measure_optimal's; the size is exact. optimal_from_noise gives the exact
// result from the exact noise: the signal energy alone summed again.
void measure_optimal_group(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                           std::span<TrellisCheckpoints> checkpoints = {}, std::span<double> noises = {});
Measure optimal_from_noise(Kernel kernel, const Input& input, double factor, double noise, std::int32_t sizeout);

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

// The final pass of the optimal mode: the payload of the optimal path at
// `factor` into emitter.output (samples/2 + 1 bytes). Returns its SNR,
// summed again along the path, where `measured` (the search has it
// already: the same sums; a NaN otherwise).
double compress_optimal(const Input& input, Emitter& emitter, double factor, Kernel kernel = Kernel::plain,
                        bool measured = true, const TrellisCheckpoints* checkpoints = nullptr,
                        const RunItems& run = {});

}  // namespace qdp
