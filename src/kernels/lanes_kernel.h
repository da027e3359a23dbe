// The fast pass, written once for any lane type. Included only by the kernel
// files (lanes_*.cpp), each with its own instruction set; everything here has
// internal linkage so that no copy of it can leak into plain code.
//
// A lane type V provides, for V::D (one double per lane) and V::M (one flag
// per lane): set, load, store, add, sub, mul, fms and fma (a*b - c and
// a*b + c, fused; a type without them says `static constexpr bool fused =
// false` and gets the unfused forms below), min, max, abs, exponent (the
// power of two of a normal |x|, 0 for 0), mantissa_zero, the comparison
// gt, select (flag ? a : b) and bits (flag of lane i as bit i); for V::I
// (one 32-bit integer per lane): to_int (truncating), to_double, iset,
// iload, istore, iadd, isub, imin, imax, iabs, igt (all ones where
// greater), and ifirst (lane 0) where only lane 0 is read. V::width is the number of lanes.
//
// Why it is exact. The plain pass forms each product and sum with a 64-bit
// significand and rounds that to double: a double rounding. In doubles, an
// error-free transformation gives the exact result as s + t, where s is the
// result rounded once (s = RN53(s + t)) and |t| is at most half a unit of s.
// In s's binade the 64-bit grid is 2^-11 of the double grid, so rounding to
// 64 bits gives s + (t rounded to that grid), and rounding that sum to double
// is the second rounding, ties to even included. t is rounded to the grid by
// adding and taking away a constant whose last unit is the grid step (the
// "magic number" rounding). Below a power of two the grid is finer, but
// there the result is s either way (see round_twice). So a product or a
// difference rounded twice costs five lane operations and no branch.
//
// The two energies add a square rounded to 64 bits to the sum and round the
// result: three roundings in a row. There the fast result is s (sum + x*x
// rounded once) whenever the exact value lies so far inside s's rounding
// interval that the two 64-bit roundings (each at most half a 64-bit unit of
// s) cannot carry it out; otherwise (about once in 10,000 sums of a song)
// that one sum is redone with the 64-bit significand (add_square_exact). The decision needs
// only the residual t + e of the exact value, to far better than a 64-bit
// unit, so it is certain, never a guess.
//
// Gains are limited to [kMinGain, kMaxGain] so that every value involved is
// a normal double: no underflow spoils the error-free transformations and no
// scaled sample leaves the 32-bit range that the level rule truncates to.
#pragma once

#include "kernels/lanes.h"
#include "kernels/traced.h"

namespace qdp::lanes {
namespace {

// 1.5 * 2^-11: times the power of two of s, a constant whose last unit is
// the 64-bit grid step in s's binade (2^-63 of it), and in whose binade
// s's residual stays.
constexpr double kGridRounder = 0x1.8p-11;
// The largest residual of an energy sum that is certainly rounded to s: half
// a unit, less two 64-bit half units for the two 64-bit roundings and a
// 64-bit half unit more for the (far smaller) error of the residual itself.
// When s is a power of two, the interval below it is half as wide.
constexpr double kSafeResidual = 0x1p-53 - 0x1p-63 - 0x1p-64;
constexpr double kSafeResidualBelowPowerOfTwo = 0x1p-54 - 0x1p-63 - 0x1p-64;

// Whether V fuses a product and a sum in one rounding (see fused above).
template <class V>
constexpr bool fuses() {
    if constexpr (requires { V::fused; })
        return V::fused;
    else
        return true;
}

// Veltkamp's split: x = hi + lo, each half of at most 26 bits, for |x| far
// below overflow.
template <class V>
[[gnu::always_inline]] inline void split(typename V::D x, typename V::D& hi, typename V::D& lo) {
    const typename V::D c = V::mul(V::set(134217729.0), x);  // 2^27 + 1
    hi = V::sub(c, V::sub(c, x));
    lo = V::sub(x, hi);
}

// The error of p = a*b rounded: a*b - p exactly, for a sample (an integer
// of at most 26 bits, its own upper half) times a gain. Unfused, Dekker's
// product with one split.
template <class V>
[[gnu::always_inline]] inline typename V::D product_error(typename V::D a, typename V::D b, typename V::D p) {
    if constexpr (fuses<V>()) {
        return V::fms(a, b, p);
    } else {
        typename V::D hi, lo;
        split<V>(b, hi, lo);
        return V::add(V::sub(V::mul(a, hi), p), V::mul(a, lo));
    }
}

// The error of p = x*x rounded: x*x - p exactly. Unfused, Dekker's square.
template <class V>
[[gnu::always_inline]] inline typename V::D square_error(typename V::D x, typename V::D p) {
    if constexpr (fuses<V>()) {
        return V::fms(x, x, p);
    } else {
        typename V::D hi, lo;
        split<V>(x, hi, lo);
        const typename V::D cross = V::mul(V::set(2.0), V::mul(hi, lo));
        return V::add(V::add(V::sub(V::mul(hi, hi), p), cross), V::mul(lo, lo));
    }
}

// a*b + c where the product a*b is exact (b a power of two): the same with
// or without fusing.
template <class V>
[[gnu::always_inline]] inline typename V::D mul_add_exact(typename V::D a, typename V::D b, typename V::D c) {
    if constexpr (fuses<V>())
        return V::fma(a, b, c);
    else
        return V::add(V::mul(a, b), c);
}

// A rough sum: sum + x*x rounded once (fused), or the square rounded
// first, a unit of it more, which the rough passes' bounds count
// (KernelEntry::rough_extra; docs/speed.md).
template <class V>
[[gnu::always_inline]] inline typename V::D add_square_roughly(typename V::D sum, typename V::D x) {
    if constexpr (fuses<V>())
        return V::fma(x, x, sum);
    else
        return V::add(sum, V::mul(x, x));
}

// Samples converted to doubles at a time; a block's values for every lane
// stay in the first-level cache.
constexpr int kBlock = 256;

// RN53(RN64(s + t)) from an exact s + t with s = RN53(s + t).
//
// When s is a power of two and t < 0, s + t lies in the binade below, where
// the 64-bit grid is twice as fine, and rounding t to s's grid is not what
// the 64-bit rounding does. It does not matter: there s + t >= s - u/4 (u the
// unit of s), the 64-bit result is at least that midpoint, which ties to s
// (even), and t rounded to s's grid stays at or above -u/4 as well.
template <class V>
typename V::D round_twice(typename V::D s, typename V::D t) {
    const typename V::D rounder = V::mul(V::exponent(s), V::set(kGridRounder));
    return V::add(s, V::sub(V::add(t, rounder), rounder));
}

// sum + x*x rounded once, from p = x*x rounded and its error e (x*x = p + e
// exactly); `unsure` flags the lanes where the plain pass's three roundings
// might give another result. sum >= 0.
template <class V>
typename V::D add_square_parts(typename V::D sum, typename V::D p, typename V::D e, typename V::M& unsure) {
    // sum + p = s + t exactly (Fast2Sum: both are >= 0, so the larger one
    // has the larger exponent; the ordering stays off the chain of sums).
    const typename V::D s = V::add(sum, p);
    const typename V::D t = V::sub(V::min(sum, p), V::sub(s, V::max(sum, p)));
    // sum + x*x = s + (t + e); the residual's own rounding is 2^-53 of it.
    const typename V::D residual = V::abs(V::add(t, e));
    const typename V::D limit = V::mul(
        V::exponent(s), V::select(V::mantissa_zero(s), V::set(kSafeResidualBelowPowerOfTwo), V::set(kSafeResidual)));
    unsure = V::gt(residual, limit);
    return s;
}

template <class V>
typename V::D add_square(typename V::D sum, typename V::D x, typename V::M& unsure) {
    const typename V::D p = V::mul(x, x);
    return add_square_parts<V>(sum, p, square_error<V>(x, p), unsure);
}

// The scaled sample: x*f with a 64-bit significand, rounded to double.
template <class V>
typename V::D scaled(typename V::D x, typename V::D gain) {
    const typename V::D p = V::mul(x, gain);
    return round_twice<V>(p, product_error<V>(x, gain, p));
}

// The level, less 8, that the scaled sample c asks for. Truncating c and then
// dividing by 4096 with truncation is truncating c/4096 (exact), and
// clamping to the integers -8..7 commutes with truncation.
//
// Levels are kept as integers less 8 (so that a level's value is level *
// 4096): the level track is the one chain from sample to sample besides the
// sums, and integer steps are the shortest.
template <class V>
typename V::I target(typename V::D c) {
    return V::to_int(V::min(V::max(V::mul(c, V::set(0x1p-12)), V::set(-8.0)), V::set(7.0)));
}

// The level moves toward the target by at most 3.
template <class V>
typename V::I next_level(typename V::I level, typename V::I target_level) {
    return V::imin(V::imax(target_level, V::isub(level, V::iset(3))), V::iadd(level, V::iset(3)));
}

// The number of escaped (4-bit) codes, taken on by the lanes where the level
// moved by 2 or 3; the others have 2 bits.
template <class V>
typename V::I count_escaped(typename V::I escapes, typename V::I next, typename V::I level) {
    // igt gives -1 where true.
    return V::isub(escapes, V::igt(V::iabs(V::isub(next, level)), V::iset(1)));
}

// The samples of [first, first + n) as doubles with the offset added. This
// repeats read_sample because a kernel file calls no shared inline code
// (see lanes.h).
inline void load_block(const std::uint8_t* first, int n, double* out) {
    for (int i = 0; i < n; ++i) {
        const int sample =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(first[2 * i] | (first[2 * i + 1] << 8)));
        out[i] = static_cast<double>(sample + 2048);
    }
}

// Calls block(begin, n, xs) for the `count` samples a block at a time, in
// order: begin the index of the block's first sample, xs its n samples with
// the offset added, as doubles (converted outside the loops that do the
// arithmetic).
template <class Block>
[[gnu::always_inline]] inline void for_each_block(const std::uint8_t* samples, std::int32_t count, Block&& block) {
    double xs[kBlock];
    for (std::int32_t begin = 0; begin < count; begin += kBlock) {
        const int n = count - begin < kBlock ? static_cast<int>(count - begin) : kBlock;
        load_block(samples + 2 * static_cast<std::int64_t>(begin), n, xs);
        block(begin, n, xs);
    }
}

// Calls step(i, x) for each of the `count` samples in order: i its index, x
// its value with the offset added, as a double.
template <class Step>
[[gnu::always_inline]] inline void for_each_sample(const std::uint8_t* samples, std::int32_t count, Step&& step) {
    for_each_block(samples, count, [&](std::int32_t begin, int n, const double* xs) {
        for (int i = 0; i < n; ++i) step(begin + i, xs[i]);
    });
}

// One gain's level track from `level`: returns the level after the last
// sample. With kDifferences it writes each level difference to `out`;
// otherwise it adds the number of escaped codes to `escapes`.
template <class V, bool kDifferences>
int track_levels(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int8_t* out,
                 std::int64_t* escapes) {
    const typename V::D f = V::set(gain);
    typename V::I current = V::iset(level - 8);
    typename V::I escapes_here = V::iset(0);
    for_each_sample(samples, count, [&](std::int32_t i, double x) {
        const typename V::I next = next_level<V>(current, target<V>(scaled<V>(V::set(x), f)));
        if constexpr (kDifferences)
            out[i] = static_cast<std::int8_t>(V::ifirst(V::isub(next, current)));
        else
            escapes_here = count_escaped<V>(escapes_here, next, current);
        current = next;
    });
    if constexpr (!kDifferences) *escapes += V::ifirst(escapes_here);
    return V::ifirst(current) + 8;
}

// Redoes, with the 64-bit significand, the lanes of `sum` + x*x that `unsure`
// flags. Rare, so kept out of the loop.
template <class V>
[[gnu::noinline, gnu::cold]] typename V::D redo_sums(typename V::D old_sum, typename V::D x, typename V::D fast,
                                                     unsigned unsure, std::int64_t& slow) {
    alignas(64) double sums[V::width], xs[V::width], results[V::width];
    V::store(sums, old_sum);
    V::store(xs, x);
    V::store(results, fast);
    for (int lane = 0; lane < V::width; ++lane) {
        if (((unsure >> lane) & 1u) == 0) continue;
        results[lane] = add_square_exact(sums[lane], xs[lane]);
        ++slow;
    }
    return V::load(results);
}

// sum + x*x with the pass's roundings in every lane: the fast result where
// it is certain, the slow one where it is not.
template <class V>
inline typename V::D accumulate_square(typename V::D sum, typename V::D x, std::int64_t& slow) {
    typename V::M unsure;
    const typename V::D fast = add_square<V>(sum, x, unsure);
    // Rare: predicted not taken, so it costs almost nothing.
    if (const unsigned lanes = V::bits(unsure); lanes != 0) [[unlikely]]
        return redo_sums<V>(sum, x, fast, lanes, slow);
    return fast;
}

// The pass is done a block of samples at a time, in phases, each a loop of
// its own: the scaled samples and their targets; the signal energy; the
// level track; the level errors; the noise energy. Done in one loop, every
// sample hangs a long chain of dependent operations (about seventy cycles
// deep) off the two values carried from sample to sample, the level and the
// noise, and the processor cannot look far enough ahead to overlap enough
// samples. Split, each loop carries at most one short chain and its other
// work is independent from sample to sample. The operations on each value
// are the same. Arrays hold a value per sample and lane: [i * width + lane].

// cs[i] = the scaled sample xs[i]; ts[i] (unless null) = its target, less 8.
template <class V>
void scale_block(const double* xs, int n, typename V::D gain, double* cs, std::int32_t* ts) {
    constexpr int W = V::width;
    for (int i = 0; i < n; ++i) {
        const typename V::D c = scaled<V>(V::set(xs[i]), gain);
        V::store(cs + i * W, c);
        if (ts != nullptr) V::istore(ts + i * W, target<V>(c));
    }
}

// The level track over n targets (less 8), replaced by the levels (less 8)
// in place; the number of escaped codes is added to `escapes`.
template <class V>
typename V::I level_block(typename V::I level, std::int32_t* ts, int n, typename V::I& escapes) {
    constexpr int W = V::width;
    for (int i = 0; i < n; ++i) {
        const typename V::I next = next_level<V>(level, V::iload(ts + i * W));
        escapes = count_escaped<V>(escapes, next, level);
        level = next;
        V::istore(ts + i * W, level);
    }
    return level;
}

// The value of the levels (less 8) at `levels`.
template <class V>
typename V::D level_value(const std::int32_t* levels) {
    return V::mul(V::to_double(V::iload(levels)), V::set(4096.0));
}

// The level errors d = level value - c (a TwoSum of the value and -c), from
// the levels ls (less 8) and the scaled samples cs, into ds.
template <class V>
void error_block(const double* cs, const std::int32_t* ls, int n, double* ds) {
    constexpr int W = V::width;
    for (int i = 0; i < n; ++i) {
        const typename V::D c = V::load(cs + i * W);
        const typename V::D value = level_value<V>(ls + i * W);
        const typename V::D s = V::sub(value, c);
        const typename V::D b = V::sub(s, value);
        V::store(ds + i * W, round_twice<V>(s, V::sub(V::sub(value, V::sub(s, b)), V::add(c, b))));
    }
}

// sum + the squares of xs, in order, with the pass's roundings; each new sum
// also goes to `trace` unless it is null.
template <class V>
typename V::D sum_block(typename V::D sum, const double* xs, int n, std::int64_t& slow, double* trace) {
    constexpr int W = V::width;
    for (int i = 0; i < n; ++i) {
        sum = accumulate_square<V>(sum, V::load(xs + i * W), slow);
        if (trace != nullptr) V::store(trace + i * W, sum);
    }
    return sum;
}

// Levels as the kernel keeps them (less 8) from the pass's, and back.
template <class V>
typename V::I load_levels(const std::int32_t* levels) {
    alignas(64) std::int32_t start[V::width];
    for (int lane = 0; lane < V::width; ++lane) start[lane] = levels[lane] - 8;
    return V::iload(start);
}

template <class V>
void store_levels(typename V::I level, std::int32_t* levels) {
    alignas(64) std::int32_t l[V::width];
    V::istore(l, level);
    for (int lane = 0; lane < V::width; ++lane) levels[lane] = l[lane] + 8;
}

template <class V>
void add_escapes(typename V::I escapes, std::int64_t* counts) {
    alignas(64) std::int32_t e[V::width];
    V::istore(e, escapes);
    for (int lane = 0; lane < V::width; ++lane) counts[lane] += e[lane];
}

template <class V, bool kTraced, Part kPart>
void run_lanes(Task& task, [[maybe_unused]] Trace* trace) {
    using D = typename V::D;
    constexpr int W = V::width;
    constexpr bool kSignal = kPart != Part::levels;
    constexpr bool kLevels = kPart != Part::signal;
    const D gain = V::load(task.gains);
    typename V::I level = load_levels<V>(task.level);
    D signal = V::load(task.signal);
    D noise = V::load(task.noise);
    typename V::I escapes = V::iset(0);
    std::int64_t slow = 0;
    alignas(64) double cs[kBlock * W];
    alignas(64) std::int32_t ls[kBlock * W];  // targets, then levels
    alignas(64) double ds[kBlock * W];
    for_each_block(task.samples, task.count, [&](std::int32_t begin, int n, const double* xs) {
        const std::int64_t at = static_cast<std::int64_t>(begin) * W;
        scale_block<V>(xs, n, gain, cs, kLevels ? ls : nullptr);
        if constexpr (kSignal) signal = sum_block<V>(signal, cs, n, slow, kTraced ? trace->signal + at : nullptr);
        if constexpr (kLevels) {
            level = level_block<V>(level, ls, n, escapes);
            if constexpr (kTraced)
                for (int i = 0; i < n * W; ++i) trace->level[at + i] = ls[i] + 8;
            error_block<V>(cs, ls, n, ds);
            noise = sum_block<V>(noise, ds, n, slow, kTraced ? trace->noise + at : nullptr);
        }
        if constexpr (kTraced) {
            for (int i = 0; i < n * W; ++i) {
                trace->c[at + i] = cs[i];
                trace->d[at + i] = kLevels ? ds[i] : 0.0;
            }
        }
    });
    V::store(task.signal, signal);
    V::store(task.noise, noise);
    if constexpr (kLevels) {
        add_escapes<V>(escapes, task.escapes);
        store_levels<V>(level, task.level);
    }
    task.slow_steps += slow;
}


// The exact energies along a path (PathSumsTask): lanes 0 .. chains - 1 the
// signal's chains, the next `chains` lanes the noise's, any more lanes a
// copy of the last. Each sample's square is the plain pass's (scaled,
// error_block's difference), added as accumulate_square adds. What a sample
// needs but the sums (its scaled sample, level error, their squares and the
// squares' errors) is found a lane's width of samples at a time, so that
// the loop over the samples carries only the sums.
template <class V>
void path_sums_lanes(PathSumsTask& task) {
    using D = typename V::D;
    constexpr int W = V::width;
    static_assert(W >= 4, "both chains of both sums side by side");
    const int k = task.chains == 2 ? 2 : 1;
    alignas(64) double starts[W], noise_lanes[W];
    for (int lane = 0; lane < W; ++lane) {
        const int chain = lane < 2 * k ? lane : 2 * k - 1;
        starts[lane] = chain < k ? task.signal[chain] : task.noise[chain - k];
        noise_lanes[lane] = chain < k ? 0.0 : 1.0;
    }
    D sums = V::load(starts);
    const typename V::M is_noise = V::gt(V::load(noise_lanes), V::set(0.5));
    const D gain = V::set(task.gain);
    std::int64_t slow = 0;  // redo_sums counts; no caller asks
    // [0] the scaled samples, [1] the level errors; their squares rounded,
    // and those squares' errors (a lane's width of room past the block, for
    // its last samples).
    alignas(64) double xs_of[2][kBlock + W], squares[2][kBlock + W], errors[2][kBlock + W];
    alignas(64) double x[kBlock + W], values[kBlock + W];
    for_each_block(task.samples, task.count, [&](std::int32_t begin, int n, const double* xs) {
        const std::uint8_t* levels = task.levels + begin;
        // Whole vectors: the last block's tail repeats its last sample.
        const int whole = (n + W - 1) / W * W;
        for (int i = 0; i < whole; ++i) {
            const int at = i < n ? i : n - 1;
            x[i] = xs[at];
            values[i] = static_cast<double>((levels[at] - 8) * 4096);
        }
        for (int i = 0; i < whole; i += W) {
            const D c = scaled<V>(V::load(x + i), gain);
            const D value = V::load(values + i);
            const D s = V::sub(value, c);
            const D b = V::sub(s, value);
            const D error = round_twice<V>(s, V::sub(V::sub(value, V::sub(s, b)), V::add(c, b)));
            const D pc = V::mul(c, c);
            const D pe = V::mul(error, error);
            V::store(xs_of[0] + i, c);
            V::store(xs_of[1] + i, error);
            V::store(squares[0] + i, pc);
            V::store(squares[1] + i, pe);
            V::store(errors[0] + i, square_error<V>(c, pc));
            V::store(errors[1] + i, square_error<V>(error, pe));
        }
        for (int i = 0; i < n; ++i) {
            typename V::M unsure;
            const D p = V::select(is_noise, V::set(squares[1][i]), V::set(squares[0][i]));
            const D e = V::select(is_noise, V::set(errors[1][i]), V::set(errors[0][i]));
            const D fast = add_square_parts<V>(sums, p, e, unsure);
            if (const unsigned lanes = V::bits(unsure); lanes != 0) [[unlikely]]
                sums = redo_sums<V>(sums, V::select(is_noise, V::set(xs_of[1][i]), V::set(xs_of[0][i])), fast, lanes,
                                    slow);
            else
                sums = fast;
        }
    });
    alignas(64) double ends[W];
    V::store(ends, sums);
    for (int chain = 0; chain < k; ++chain) {
        task.signal[chain] = ends[chain];
        task.noise[chain] = ends[k + chain];
    }
}

// The energies of a block from the scaled samples cs and the levels ls, each
// square added once with one rounding (a fused multiply-add), into four sums
// per lane taken in turn so that consecutive samples do not wait on each
// other.
template <class V>
void add_energies_roughly(const double* cs, const std::int32_t* ls, int n, typename V::D (&signal)[4],
                          typename V::D (&noise)[4]) {
    constexpr int W = V::width;
    for (int i = 0; i < n; ++i) {
        const typename V::D c = V::load(cs + i * W);
        const typename V::D d = V::sub(level_value<V>(ls + i * W), c);
        signal[i & 3] = add_square_roughly<V>(signal[i & 3], c);
        noise[i & 3] = add_square_roughly<V>(noise[i & 3], d);
    }
}

template <class V>
void run_bounded(Task& task) {
    using D = typename V::D;
    constexpr int W = V::width;
    const D gain = V::load(task.gains);
    typename V::I level = load_levels<V>(task.level);
    typename V::I escapes = V::iset(0);
    D signal[4] = {V::set(0.0), V::set(0.0), V::set(0.0), V::set(0.0)};
    D noise[4] = {V::set(0.0), V::set(0.0), V::set(0.0), V::set(0.0)};
    alignas(64) double cs[kBlock * W];
    alignas(64) std::int32_t ls[kBlock * W];
    for_each_block(task.samples, task.count, [&](std::int32_t, int n, const double* xs) {
        scale_block<V>(xs, n, gain, cs, ls);
        level = level_block<V>(level, ls, n, escapes);
        add_energies_roughly<V>(cs, ls, n, signal, noise);
    });
    const auto add_four = [](double* total, const D(&sums)[4]) {
        V::store(total, V::add(V::load(total), V::add(V::add(sums[0], sums[1]), V::add(sums[2], sums[3]))));
    };
    add_four(task.signal, signal);
    add_four(task.noise, noise);
    add_escapes<V>(escapes, task.escapes);
    store_levels<V>(level, task.level);
}

template <class V>
void measure_lanes(Task& task) {
    switch (task.part) {
        case Part::bounded: run_bounded<V>(task); return;
        case Part::signal: run_lanes<V, false, Part::signal>(task, nullptr); return;
        case Part::levels: run_lanes<V, false, Part::levels>(task, nullptr); return;
        case Part::all: run_lanes<V, false, Part::all>(task, nullptr); return;
    }
}

#if defined(QDP_TRACED_KERNELS)
template <class V>
void measure_traced(Task& task, Trace& trace) {
    switch (task.part) {
        case Part::bounded: run_bounded<V>(task); return;
        case Part::signal: run_lanes<V, true, Part::signal>(task, &trace); return;
        case Part::levels: run_lanes<V, true, Part::levels>(task, &trace); return;
        case Part::all: run_lanes<V, true, Part::all>(task, &trace); return;
    }
}
#endif

}  // namespace
}  // namespace qdp::lanes
