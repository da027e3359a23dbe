// The optimal pass's trellis with gains in vector lanes, written once for any
// lane type. Included only by the kernel files (lanes_*.cpp), under the rules
// of lanes_kernel.h and lanes.h: internal linkage, nothing shared with plain
// code.
//
// Besides lanes_kernel.h's operations, a lane type V provides, for V::Q (one
// 64-bit integer per lane): qset, qload, qstore, qadd, qand, qgt (a flag
// where greater) and qselect (flag ? a : b); for V::D the comparisons lt and
// eq; for V::M mor and mand.
//
// It is held to the plain trellis (trellis.cpp) bit for bit, every state of
// every sample:
// - A level's error is the difference with the scaled sample, found exactly
//   and rounded twice, and its square is added to the survivor's noise with
//   the energies' sum, certain or redone (both from lanes_kernel.h): the
//   plain trellis's add_square(noise, level_error(level, c)).
// - The plain trellis keeps, for each level, the least of its priors by
//   (noise, bits with the move's, prior level), in that order. Here a path's
//   bits and its level share one integer, key = 16 * bits + level, so that
//   the order is (noise, key + 16 * move bits), and no two candidates of a
//   level are equal. The least of a set is then the same whatever order its
//   members are compared in, and neighbouring levels can share comparisons:
//   the least of each two adjacent levels, then each level's near priors
//   (moves of -1..+1, 2 bits) and far ones (moves of 2 or 3, 4 bits) from
//   those pairs, 57 comparisons a sample instead of 100.
#pragma once

#include <utility>

#include "encoder/lanes_kernel.h"

namespace qdp::lanes {
namespace {

constexpr int kTrellisNear = 2;  // the code bits of a move of -1..+1
constexpr int kTrellisFar = 4;   // and of a move of 2 or 3 either way

template <class V>
struct Survivor {
    typename V::D noise;
    typename V::Q key;  // 16 * code bits + a level
};

// The lesser of two survivors by (noise, key); their keys differ. A level no
// path reaches has infinite noise, which compares equal to itself.
template <class V>
[[gnu::always_inline]] inline Survivor<V> least(const Survivor<V>& a, const Survivor<V>& b) {
    const typename V::M a_wins =
        V::mor(V::lt(a.noise, b.noise), V::mand(V::eq(a.noise, b.noise), V::qgt(b.key, a.key)));
    return {V::select(a_wins, a.noise, b.noise), V::qselect(a_wins, a.key, b.key)};
}

// The same by noise alone, flagging in `tie` the lanes where the noises are
// equal and the keys would decide: two comparisons fewer, and ties are rare
// but in runs of exact sums.
template <class V>
[[gnu::always_inline]] inline Survivor<V> least_by_noise(const Survivor<V>& a, const Survivor<V>& b,
                                                         typename V::M& tie) {
    const typename V::M a_wins = V::lt(a.noise, b.noise);
    tie = V::mor(tie, V::eq(a.noise, b.noise));
    return {V::select(a_wins, a.noise, b.noise), V::qselect(a_wins, a.key, b.key)};
}

template <class V>
[[gnu::always_inline]] inline Survivor<V> with_move(const Survivor<V>& a, int bits) {
    return {a.noise, V::qadd(a.key, V::qset(16LL * bits))};
}

// value - c, with a 64-bit significand rounded to double: a TwoSum, then
// round_twice (as error_block does).
template <class V>
[[gnu::always_inline]] inline typename V::D difference(typename V::D value, typename V::D c) {
    const typename V::D s = V::sub(value, c);
    const typename V::D b = V::sub(s, value);
    return round_twice<V>(s, V::sub(V::sub(value, V::sub(s, b)), V::add(c, b)));
}

// From |c| >= 16 on, a level's value - c is exact with a 64-bit
// significand: both are multiples of the unit of c (at least 2^-48), and
// |value - c| < 2^15 + |c| is below 2^64 of those units. Its rounding to
// double is then the one subtraction.
constexpr double kExactDifferences = 16.0;

// Calls f(TrellisLevel<l>{}) for l = 0..15, so that each level's bounds are
// known when it is compiled (an own type: no std:: function may be emitted
// here, see lanes.h).
template <int N>
struct TrellisLevel {
    static constexpr int value = N;
};

template <class F, int... N>
[[gnu::always_inline]] inline void for_levels(F&& f, std::integer_sequence<int, N...>) {
    (f(TrellisLevel<N>{}), ...);
}

constexpr int kL = kTrellisLevels;

// One sample: the survivors after it, from those before it and its scaled
// sample c. The quick way (kCareful false) picks by noise alone, takes the
// level errors as one subtraction and the sums rounded once, and returns
// the lanes where any of that might differ from the plain trellis (a tie
// of noises, a sum near a rounding boundary); the caller then takes the
// careful way, which is the plain trellis's rule and roundings throughout.
template <class V, bool kCareful, bool kFrom>
[[gnu::always_inline]] inline unsigned trellis_sample(const Survivor<V> (&states)[kL], typename V::D c,
                                                      Survivor<V> (&next)[kL], std::uint8_t* from, std::int64_t& slow) {
    using M = typename V::M;
    constexpr int W = V::width;
    M doubt = V::lt(V::set(0.0), V::set(0.0));
    const auto pick = [&](const Survivor<V>& a, const Survivor<V>& b) {
        if constexpr (kCareful)
            return least<V>(a, b);
        else
            return least_by_noise<V>(a, b, doubt);
    };
    Survivor<V> pairs[kL - 1];  // pairs[l]: the lesser of levels l and l + 1
    for (int l = 0; l + 1 < kL; ++l) pairs[l] = pick(states[l], states[l + 1]);
    for_levels(
        [&](auto level) {
            constexpr int l = decltype(level)::value;
            // Priors l-1..l+1.
            Survivor<V> near;
            if constexpr (l == 0)
                near = pairs[0];
            else if constexpr (l == kL - 1)
                near = pairs[kL - 2];
            else
                near = pick(pairs[l - 1], states[l + 1]);
            // Priors l-3, l-2, l+2 and l+3, those that exist.
            Survivor<V> far;
            if constexpr (l < 2)
                far = pairs[l + 2];
            else if constexpr (l == 2)
                far = pick(states[0], pairs[4]);
            else if constexpr (l < kL - 3)
                far = pick(pairs[l - 3], pairs[l + 2]);
            else if constexpr (l == kL - 3)
                far = pick(pairs[l - 3], states[kL - 1]);
            else
                far = pairs[l - 3];
            const Survivor<V> best = pick(with_move<V>(near, kTrellisNear), with_move<V>(far, kTrellisFar));
            const typename V::D value = V::set(4096.0 * l - 32768.0);
            if constexpr (kCareful) {
                next[l].noise = accumulate_square<V>(best.noise, difference<V>(value, c), slow);
            } else {
                M unsure;
                next[l].noise = add_square<V>(best.noise, V::sub(value, c), unsure);
                doubt = V::mor(doubt, unsure);
            }
            next[l].key = V::qadd(V::qand(best.key, V::qset(~15LL)), V::qset(l));
            if constexpr (kFrom) {
                alignas(64) std::int64_t k[W];
                V::qstore(k, best.key);
                for (int lane = 0; lane < W; ++lane) from[l * W + lane] = static_cast<std::uint8_t>(k[lane] & 15);
            }
        },
        std::make_integer_sequence<int, kL>{});
    return V::bits(doubt);
}

// The careful way, kept out of the loop.
template <class V, bool kFrom>
[[gnu::noinline]] void careful_sample(const Survivor<V> (&states)[kL], typename V::D c, Survivor<V> (&next)[kL],
                                      std::uint8_t* from, std::int64_t& slow) {
    trellis_sample<V, true, kFrom>(states, c, next, from, slow);
}

template <class V, bool kFrom>
void run_trellis(TrellisTask& task) {
    using D = typename V::D;
    constexpr int W = V::width;
    const D gain = V::load(task.gains);
    D signal = V::load(task.signal);
    Survivor<V> states[kL];
    alignas(64) std::int64_t keys[kL * W];
    for (int l = 0; l < kL; ++l) {
        for (int lane = 0; lane < W; ++lane) keys[l * W + lane] = 16 * task.bits[l * W + lane] + l;
        states[l] = {V::load(task.noise + l * W), V::qload(keys + l * W)};
    }
    std::int64_t slow = 0;
    for_each_sample(task.samples, task.count, [&](std::int32_t i, double x) {
        const D c = scaled<V>(V::set(x), gain);
        signal = accumulate_square<V>(signal, c, slow);
        std::uint8_t* from = kFrom ? task.from + static_cast<std::int64_t>(i) * kL * W : nullptr;
        Survivor<V> next[kL];
        std::int64_t unused = 0;
        // Rare: the quick way unsure, or small scaled samples.
        if (V::bits(V::lt(V::abs(c), V::set(kExactDifferences))) != 0 ||
            trellis_sample<V, false, kFrom>(states, c, next, from, unused) != 0) [[unlikely]]
            careful_sample<V, kFrom>(states, c, next, from, slow);
        for (int l = 0; l < kL; ++l) states[l] = next[l];
    });
    V::store(task.signal, signal);
    for (int l = 0; l < kL; ++l) {
        V::store(task.noise + l * W, states[l].noise);
        V::qstore(keys + l * W, states[l].key);
        for (int lane = 0; lane < W; ++lane) task.bits[l * W + lane] = keys[l * W + lane] >> 4;
    }
    task.slow_steps += slow;
}

template <class V>
void trellis_lanes(TrellisTask& task) {
    if (task.from != nullptr)
        run_trellis<V, true>(task);
    else
        run_trellis<V, false>(task);
}

}  // namespace
}  // namespace qdp::lanes
