// The boundary between the plain code and the kernels that are compiled for
// particular instruction sets (FMA, AVX2, AVX-512 on x86; NEON on AArch64).
//
// Each kernel lives in a file of its own that is compiled with that set's
// flags. Such a file must not emit any function that plain code could end up
// calling: an inline function or template with external linkage compiled
// there (std:: helpers included) may be the copy the linker keeps, and would
// then run with instructions the machine may lack. So this header holds only
// plain data and declarations, and the kernel files use nothing but
// intrinsics and functions of their own with internal linkage.
#pragma once

#include <cstdint>

#include "exact/exact_fp.h"

namespace qdp::lanes {

// The most gains a kernel measures in one pass over the samples.
inline constexpr int kMaxWidth = 8;

// What a pass computes. The signal energy does not depend on the levels, so
// a gain's pass can be split in two that run on different threads: the
// signal energy alone, and the levels with their codes and the noise energy.
// A bounded pass tracks the levels and counts the codes exactly but adds to
// the two energies only approximately, in plain double arithmetic and in any
// order (see bounded.h); it may start at any level and be cut anywhere.
enum class Part { all, signal, levels, bounded };

// The decisions a trellis kernel made at one gain, kept short: at a step
// that followed a single level of least noise m, every survivor at L came
// from clamp(m, L - 3, L + 3) (see TrellisLane), so m says it all; the rare
// other steps keep their 16 priors here, in sample order, through
// trellis_keep_priors (trellis_lanes.cpp), which stops keeping them past
// `limit`.
inline constexpr std::uint8_t kPlainStep = 0xFF;
struct TrellisPriors;

// One pass of a kernel over `count` samples at `width` gains side by side.
// The state arrays, one entry per gain, hold the start of the pass on entry
// (0, 0 and 9 for a whole pass) and its end on return.
struct Task {
    const std::uint8_t* samples = nullptr;  // the first sample's two bytes
    std::int32_t count = 0;
    const double* gains = nullptr;  // `width` gains, each in [kMinGain, kMaxGain]
    double* signal = nullptr;
    double* noise = nullptr;
    std::int32_t* level = nullptr;
    // Added to: the number of escaped (4-bit) codes; all others have 2 bits.
    std::int64_t* escapes = nullptr;
    // Added to: the sums that were too close to a rounding boundary for the
    // fast arithmetic to be sure and were redone with the 64-bit
    // significand (for tests and benchmarks).
    std::int64_t slow_steps = 0;
    Part part = Part::all;  // what is left untouched keeps its start
};

// Gains for which every intermediate of the fast pass stays a normal double
// far from overflow, and the scaled samples fit a 32-bit integer. The search
// tries gains between 2^-9 and 2^8; anything outside goes to the plain pass.
inline constexpr double kMinGain = 0x1p-32;
inline constexpr double kMaxGain = 0x1p15;

// The slow step of a sum, sum + x*x with a 64-bit significand rounded to
// double, compiled with the plain flags (defined in fastpass.cpp).
double add_square_exact(double sum, double x);

// The kernels. Each measures exactly its width of gains; the table in
// kernels.cpp names them and says which machines run them.
void measure_fma(Task& task);     // width 1, scalar with fused multiply-add
void measure_avx2(Task& task);    // width 4
void measure_avx512(Task& task);  // width 8
void measure_scalar(Task& task);  // width 1, portable C++ over std::fma
void measure_neon(Task& task);    // width 2
void measure_wasm(Task& task);    // width 4, without fused multiply-add

// The optimal pass's survivors (see trellis.h) at `width` gains side by
// side: for each of the 16 levels and each lane, the noise and the code
// bits of the best path that ends there. The arrays hold the survivors
// before the first of the `count` samples on entry and after the last on
// return; entry [level * width + lane].
inline constexpr int kTrellisLevels = 16;

struct TrellisTask {
    const std::uint8_t* samples = nullptr;  // the first sample's two bytes
    std::int32_t count = 0;
    const double* gains = nullptr;  // `width` gains, each in [kMinGain, kMaxGain]
    double* signal = nullptr;       // `width` signal energies, added to
    double* noise = nullptr;        // kTrellisLevels * width
    std::int64_t* bits = nullptr;   // kTrellisLevels * width
    // Null, or the level each survivor came from, for every sample: entry
    // [(i * kTrellisLevels + level) * width + lane].
    std::uint8_t* from = nullptr;
    // Null, or the path's decisions in short, lane 0 only (see
    // TrellisPriors): for every sample, the level of least noise before it,
    // or kPlainStep where the step was the plain trellis's own.
    std::uint8_t* before = nullptr;
    TrellisPriors* priors = nullptr;  // with `before`
    // A search's pass: both energies in plain double arithmetic, one fused
    // multiply-add a square (see TrellisLane on what stays exact). Not with
    // `from`.
    bool rough = false;
    // With `rough`: kTrellisLevels * width radii of the survivors (see
    // TrellisLane), in and out like `noise`.
    double* radius = nullptr;
    // With `rough`: set, bit g for lane g, where some decision could have
    // gone another way in the pass's own arithmetic; that lane's results
    // then mean nothing, and its gain must be measured exactly.
    unsigned unsure = 0;
    // With `rough`: set, bit g for lane g, where some sum may have been
    // rounded (see exact_block in trellis_kernel.h); elsewhere the rough
    // noise is the exact one.
    unsigned rounded = 0;
    // Null, or with `rough`: for each lane, a bound on what every
    // survivor's exact noise carries beyond the noise here, for a piece of a
    // pass begun from zeros at some sample (see split.h). Every bound on a
    // sum then takes it in, and the lanes follow no exact sums (see
    // TrellisLane::anchored), whose values the piece does not know.
    const double* floor = nullptr;
    // Added to: the sums redone with the 64-bit significand, as in Task.
    std::int64_t slow_steps = 0;
};

// How the trellis kernels keep a lane's survivors. Where every sum stays
// far below 2^74, the survivors' noises, as the pass rounds them, are a
// strictly convex function of the level: a level error's square rises by
// 2 * 4096^2 from level to level, and no rounding can take away that much.
// So the least noise of a level's priors is that of the prior nearest the
// level of least noise m (a prior is within 3 levels), whatever the bits:
// the survivor at L comes from clamp(m, L - 3, L + 3). The next m is then
// the level nearest the scaled sample, as long as that is within 3 of m and
// far enough from halfway to a neighbour that no rounding can tie them. A
// simple step of a kernel is just that: the new m, its noise and its bits.
// The other levels are rebuilt only when needed (a step that is not simple,
// the end of a block of samples), by tracing each one's path back to where
// it joins m's, and adding its squares again from there in order: the same
// sums, with the same roundings, as the plain trellis makes.
//
// A rough pass (TrellisTask::rough) makes the same decisions, and so the
// same path and bits, from sums in plain double arithmetic, or says that it
// cannot. Its survivors' noises each drift from the exact ones by up to a
// few units in the last place a sample, but two survivors' paths part only
// a few samples back, and their difference is that of their own few last
// squares: each survivor carries a radius, such that for any two levels a
// and b, noise[a] - noise[b] lies within radius[a] + radius[b] of the exact
// difference. A comparison whose gap is wider is certain; one that is not
// marks the lane unsure. The simple steps need no comparison: their margin
// (see kMarginPerNoise) covers the rough sums as well.
//
// A step that is not simple because the scaled sample lies too near
// halfway between two levels for the margin is still made in closed form
// where the sums are exact (an exact pass, or a block of a rough one where
// nothing is rounded) and the pass keeps no decisions: by the convexity
// only those two can have the least noise, so their two sums decide. Where
// they are equal (silence at a gain that scales it to halfway, or so
// nearly that the sums round alike), the lane goes on from the tie itself,
// as long as the two tied levels have equal bits: every level's prior is
// then fixed (tied_prior), and a step from the tie is decided as a step
// from m is, from the levels within reach of the two. The block's history
// holds such a tie as kTiedBest + a (a and a + 1 tied), which no level is
// within 3 of, so that the kernels never take the next step for a simple
// one.
inline constexpr double kTiedBest = 1000.0;

// One lane's survivors, whole only at a snapshot: after sample `at` of the
// kernel's block (-1: before the block's first sample).
struct TrellisLane {
    double noise[kTrellisLevels];
    std::int64_t bits[kTrellisLevels];
    double radius[kTrellisLevels];  // a rough pass's (0 in an exact one)
    // A rough pass's: same[L] where noise[L] is certainly that of L - 1,
    // in the exact sums as well.
    bool same[kTrellisLevels];
    int at = -1;
    // The one level of least noise there; -1 where it is not alone (a tie,
    // which the bits decide), some level is unreached yet, or the sums are
    // too large for the argument above.
    int best = -1;
    // Where best is -1 only because two neighbours a and a + 1 share the
    // least noise exactly (as in silence at a gain that scales it to halfway
    // between two levels): a, else -1.
    int tied = -1;
    bool unsure = false;  // a rough pass's decision was not certain
    // A rough pass's exact sums since its last plain steps began (see
    // anchored_order in trellis_lanes.cpp): for each level, the level it
    // descends from at their start (-1: none), that level's rough noise
    // there, and the exact sums from there under each parity of that noise's
    // last unit. Valid while `anchored`, which only such steps set.
    bool anchored = false;
    bool anchor_spent = false;  // kept their while; until the next rebuild
    int anchor_age = 0;         // plain steps since it was anchored
    int anchor[kTrellisLevels];
    double anchor_noise[kTrellisLevels];
    double exact[2][kTrellisLevels];
};

// A block's simple steps in one lane: its samples (the first one's two
// bytes) at `gain`, and after sample i, entry [i * stride] holds the level of
// least noise with its noise and code bits (whatever they hold after a step
// that was not simple).
struct TrellisHistory {
    const std::uint8_t* samples = nullptr;
    double gain = 0.0;
    const double* best = nullptr;
    const double* noise = nullptr;
    const double* bits = nullptr;
    int stride = 1;
    // A rough pass's: what one sample's rounding may move a survivor's noise
    // from the exact one at most, in the rough sum or the exact one (0: an
    // exact pass, or a block of a rough one where no sum is rounded).
    double drift = 0.0;
    bool rough = false;  // the sums in plain double arithmetic
    bool floating = false;  // TrellisTask::floor is set: no exact sums followed
    // A rough sum as the kernel takes it: fused, or the square rounded first
    // (a kernel without fused multiply-add; see KernelEntry::rough_extra).
    bool fused = true;
};

// Compiled with the plain flags (trellis_lanes.cpp). trellis_lane_best: the level
// that becomes `best` (in a rough pass, marking the lane unsure where that
// is not certain). trellis_lane_rebuild: the snapshot moved on to after
// sample i (> at), every step between simple. trellis_lane_step: the step
// of sample i (> at) that was not simple, made as the plain trellis makes
// it, which leaves the snapshot after it; with `from`, from[level * stride]
// gets each survivor's prior.
int trellis_lane_best(TrellisLane& lane, bool rough);
// These use the fused multiply-add where the kernel fuses
// (TrellisHistory::fused): on x86 they are built for it (QDP_TARGET_FMA);
// elsewhere a processor whose kernels fuse has it in hardware.
#if defined(__x86_64__) || defined(__i386__)
#define QDP_TARGET_FMA [[gnu::target("fma")]]
#else
#define QDP_TARGET_FMA
#endif
QDP_TARGET_FMA void trellis_lane_rebuild(TrellisLane& lane, const TrellisHistory& history, int i);
// trellis_lane_step returns the level of least noise the step followed, or
// -1 where it was the plain trellis's.
QDP_TARGET_FMA int trellis_lane_step(TrellisLane& lane, const TrellisHistory& history, int i,
                                             std::uint8_t* from, int stride);
// trellis_lane_near: the step of sample i in closed form (see kTiedBest)
// from m (`from`), or from the tie of levels `from` and `from` + 1 where
// `tied`, whose noise and bits come in; `level` is the level nearest the
// scaled sample and `neighbour` the next nearest where both are
// candidates, else -1. Returns the new m, with its noise and bits; or
// kTiedBest + a where levels a and a + 1 now tie with equal bits, with
// theirs; or -1 where the two tie with unequal bits, which the plain step
// must take (noise and bits then unchanged).
QDP_TARGET_FMA double trellis_lane_near(const TrellisHistory& history, int i, int from, bool tied, int level,
                                      int neighbour, double& noise, double& bits);
void trellis_keep_priors(TrellisPriors& priors, std::int64_t sample, const std::uint8_t* from, int stride);

// The trellis kernels, one per lane type; each advances exactly its width
// of gains.
void trellis_fma(TrellisTask& task);       // width 1
void trellis_fma_pair(TrellisTask& task);  // width 2, the fma kernel's instructions
void trellis_avx2(TrellisTask& task);       // width 4
void trellis_avx512(TrellisTask& task);     // width 8
void trellis_scalar(TrellisTask& task);     // width 1
void trellis_neon(TrellisTask& task);       // width 2
void trellis_wasm(TrellisTask& task);       // width 4

// The exact energies along a path of levels (0..15 each) at one gain, as
// the plain pass sums them: each of the `chains` (1 or 2) signal sums and
// as many noise sums goes on from its value on entry, all side by side.
struct PathSumsTask {
    const std::uint8_t* samples = nullptr;  // the first sample's two bytes
    const std::uint8_t* levels = nullptr;   // the first sample's level
    std::int32_t count = 0;
    double gain = 0.0;  // in [kMinGain, kMaxGain]
    int chains = 1;
    double signal[2] = {0.0, 0.0};
    double noise[2] = {0.0, 0.0};
};
void path_sums_avx2(PathSumsTask& task);  // four lanes: both chains of both sums
void path_sums_wasm(PathSumsTask& task);

// The level differences (-3..+3) of `count` samples at one gain, starting
// from `level`; returns the level after the last sample. The final pass
// turns them into codes.
int differences_fma(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int8_t* out);

// The same level track without the differences: returns the level after the
// last sample and adds the number of escaped (4-bit) codes to `escapes`.
int levels_fma(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int64_t* escapes);

// The same two in portable C++ (the scalar kernel's).
int differences_scalar(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int8_t* out);
int levels_scalar(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int64_t* escapes);

// The same two in WebAssembly's SIMD128 (the wasm kernel's).
int differences_wasm(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int8_t* out);
int levels_wasm(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int64_t* escapes);

}  // namespace qdp::lanes
