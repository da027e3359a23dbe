// The fast pass, written once for any lane type. Included only by the kernel
// files (lanes_*.cpp), each with its own instruction set; everything here has
// internal linkage so that no copy of it can leak into plain code.
//
// A lane type V provides, for V::D (one double per lane) and V::M (one flag
// per lane): set, load, store, add, sub, mul, fms (a*b - c, fused), min, max,
// trunc, abs, exponent (the power of two of a normal |x|, 0 for 0), odd (the
// last significand bit), mantissa_zero, copysign, the comparisons ge and gt,
// either (or of flags), both (and of flags), select (flag ? a : b) and bits
// (flag of lane i as bit i). V::width is the number of lanes.
//
// Why it is exact. The plain pass forms each product and sum with a 64-bit
// significand and rounds that to double: a double rounding. In doubles, an
// error-free transformation gives the exact result as s + t, where s is the
// result rounded once (s = RN53(s + t)). Rounding to 64 bits first moves the
// result away from s only when it lands exactly on a midpoint M between s and
// its neighbour: the 64-bit grid is 2^-11 of the double grid, so that happens
// exactly when |t| >= (half a unit of s) - (half a 64-bit unit), and the
// midpoint then rounds to the even one of s and the neighbour. That test and
// its correction need a few lane operations and no branch (round_twice).
//
// The two energies add a square rounded to 64 bits to the sum and round the
// result: three roundings in a row. There the fast result is s (sum + x*x
// rounded once) whenever the exact value lies so far inside s's rounding
// interval that the two 64-bit roundings (each at most half a 64-bit unit of
// s) cannot carry it out; otherwise, about once in 1000 sums, that one sum is
// redone with the 64-bit significand (add_square_exact). The decision needs
// only the residual t + e of the exact value, to far better than a 64-bit
// unit, so it is certain, never a guess.
//
// Gains are limited to [kMinGain, kMaxGain] so that every value involved is
// a normal double: no underflow spoils the error-free transformations and no
// scaled sample leaves the 32-bit range that the level rule truncates to.
#pragma once

#include "encoder/lanes.h"

namespace qdp::lanes {
namespace {

// Half a unit in the last place of a double of exponent 0, less half a unit
// of the 64-bit significand: the residual from which a 64-bit rounding
// reaches the midpoint.
constexpr double kMidpointReach = 0x1p-53 - 0x1p-64;
// One unit in the last place of a double of exponent 0.
constexpr double kUnit = 0x1p-52;
// The largest residual of an energy sum that is certainly rounded to s: half
// a unit, less two 64-bit half units for the two 64-bit roundings and a
// 64-bit half unit more for the (far smaller) error of the residual itself.
// When s is a power of two, the interval below it is half as wide.
constexpr double kSafeResidual = 0x1p-53 - 0x1p-63 - 0x1p-64;
constexpr double kSafeResidualBelowPowerOfTwo = 0x1p-54 - 0x1p-63 - 0x1p-64;

constexpr int kBlock = 512;  // samples converted to doubles at a time

// RN53(RN64(s + t)) from an exact s + t with s = RN53(s + t).
template <class V>
typename V::D round_twice(typename V::D s, typename V::D t) {
    const typename V::D scale = V::exponent(s);
    // Only an odd s can move: at a midpoint the even neighbour wins, and s
    // is the even one when its last bit is 0 (a power of two included, whose
    // lower interval is narrower but whose neighbour below is odd).
    const typename V::M reaches = V::both(V::odd(s), V::ge(V::abs(t), V::mul(scale, V::set(kMidpointReach))));
    // s is odd, so s plus or minus one unit is exact, also across a binade.
    return V::select(reaches, V::add(s, V::copysign(V::mul(scale, V::set(kUnit)), t)), s);
}

// sum + x*x rounded once; `unsure` flags the lanes where the plain pass's
// three roundings might give another result. sum >= 0.
template <class V>
typename V::D add_square(typename V::D sum, typename V::D x, typename V::M& unsure) {
    const typename V::D p = V::mul(x, x);
    const typename V::D e = V::fms(x, x, p);  // x*x = p + e exactly
    // TwoSum: sum + p = s + t exactly, whichever is larger.
    const typename V::D s = V::add(sum, p);
    const typename V::D b = V::sub(s, sum);
    const typename V::D t = V::add(V::sub(sum, V::sub(s, b)), V::sub(p, b));
    // sum + x*x = s + (t + e); the residual's own rounding is 2^-53 of it.
    const typename V::D residual = V::abs(V::add(t, e));
    const typename V::D limit = V::mul(
        V::exponent(s), V::select(V::mantissa_zero(s), V::set(kSafeResidualBelowPowerOfTwo), V::set(kSafeResidual)));
    unsure = V::gt(residual, limit);
    return s;
}

// The scaled sample: x*f with a 64-bit significand, rounded to double.
template <class V>
typename V::D scaled(typename V::D x, typename V::D gain) {
    const typename V::D p = V::mul(x, gain);
    return round_twice<V>(p, V::fms(x, gain, p));
}

// The level, less 8, that the scaled sample c asks for. Truncating c and then
// dividing by 4096 with truncation is truncating c/4096 (exact), and
// clamping to the integers -8..7 commutes with truncation.
template <class V>
typename V::D target(typename V::D c) {
    return V::trunc(V::min(V::max(V::mul(c, V::set(0x1p-12)), V::set(-8.0)), V::set(7.0)));
}

// The level moves toward the target by at most 3.
template <class V>
typename V::D next_level(typename V::D level, typename V::D target_level) {
    return V::min(V::max(target_level, V::sub(level, V::set(3.0))), V::add(level, V::set(3.0)));
}

// The samples of [first, first + n) as doubles with the offset added.
inline void load_block(const std::uint8_t* first, int n, double* out) {
    for (int i = 0; i < n; ++i) {
        const int sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(first[2 * i] | (first[2 * i + 1] << 8)));
        out[i] = static_cast<double>(sample + 2048);
    }
}

template <class V, bool kTraced>
void run_lanes(Task& task) {
    using D = typename V::D;
    using M = typename V::M;
    constexpr int W = V::width;
    const D gain = V::load(task.gains);
    // The level is kept less 8 (so that its value is level * 4096) and, like
    // everything else, as a double: no conversions in the loop.
    alignas(64) double start[W];
    for (int lane = 0; lane < W; ++lane) start[lane] = task.level[lane] - 8;
    D level = V::load(start);
    D signal = V::load(task.signal);
    D noise = V::load(task.noise);
    D escapes = V::set(0.0);
    double xs[kBlock];
    std::int64_t slow = 0;
    for (std::int32_t begin = 0; begin < task.count; begin += kBlock) {
        const int n = task.count - begin < kBlock ? static_cast<int>(task.count - begin) : kBlock;
        load_block(task.samples + 2 * static_cast<std::int64_t>(begin), n, xs);
        for (int i = 0; i < n; ++i) {
            const D c = scaled<V>(V::set(xs[i]), gain);
            const D next = next_level<V>(level, target<V>(c));
            escapes = V::add(escapes, V::select(V::ge(V::abs(V::sub(next, level)), V::set(2.0)), V::set(1.0),
                                                V::set(0.0)));
            level = next;
            // d = level value - c: TwoSum of the value and -c.
            const D value = V::mul(level, V::set(4096.0));
            const D ds = V::sub(value, c);
            const D db = V::sub(ds, value);
            const D d = round_twice<V>(ds, V::sub(V::sub(value, V::sub(ds, db)), V::add(c, db)));
            M signal_unsure, noise_unsure;
            D new_signal = add_square<V>(signal, c, signal_unsure);
            D new_noise = add_square<V>(noise, d, noise_unsure);
            // Rare: predicted not taken, so it costs almost nothing.
            if (V::bits(V::either(signal_unsure, noise_unsure)) != 0) [[unlikely]] {
                alignas(64) double old_sum[W], x[W], fixed[W];
                const unsigned masks[2] = {V::bits(signal_unsure), V::bits(noise_unsure)};
                const D olds[2] = {signal, noise}, xv[2] = {c, d};
                D* news[2] = {&new_signal, &new_noise};
                for (int k = 0; k < 2; ++k) {
                    if (masks[k] == 0) continue;
                    V::store(old_sum, olds[k]);
                    V::store(x, xv[k]);
                    V::store(fixed, *news[k]);
                    for (int lane = 0; lane < W; ++lane) {
                        if (((masks[k] >> lane) & 1u) == 0) continue;
                        fixed[lane] = add_square_exact(old_sum[lane], x[lane]);
                        ++slow;
                    }
                    *news[k] = V::load(fixed);
                }
            }
            signal = new_signal;
            noise = new_noise;
            if constexpr (kTraced) {
                const std::int64_t at = (static_cast<std::int64_t>(begin) + i) * W;
                Trace& t = *task.trace;
                V::store(t.c + at, c);
                V::store(t.d + at, d);
                V::store(t.signal + at, signal);
                V::store(t.noise + at, noise);
                alignas(64) double l[W];
                V::store(l, level);
                for (int lane = 0; lane < W; ++lane) t.level[at + lane] = static_cast<std::int32_t>(l[lane]) + 8;
            }
        }
    }
    alignas(64) double e[W], l[W];
    V::store(task.signal, signal);
    V::store(task.noise, noise);
    V::store(e, escapes);
    V::store(l, level);
    for (int lane = 0; lane < W; ++lane) {
        task.escapes[lane] += static_cast<std::int64_t>(e[lane]);
        task.level[lane] = static_cast<std::int32_t>(l[lane]) + 8;
    }
    task.slow_steps += slow;
}

template <class V>
void measure_lanes(Task& task) {
    if (task.trace != nullptr)
        run_lanes<V, true>(task);
    else
        run_lanes<V, false>(task);
}

}  // namespace
}  // namespace qdp::lanes
