// The optimal pass's trellis with gains in vector lanes, written once for any
// lane type. Included only by the kernel files (lanes_*.cpp), under the rules
// of lanes_kernel.h and lanes.h: internal linkage, nothing shared with plain
// code.
//
// A lane carries only its level of least noise m, with that survivor's
// noise and bits, from sample to sample; the other levels' survivors follow
// from m (see TrellisLane in lanes.h) and are rebuilt by plain code where
// they are needed. Besides lanes_kernel.h's operations, a lane type V
// provides the comparisons lt and eq, mand and mor (both flags), and trunc
// (toward zero, in the doubles).
//
// Held to the plain trellis (trellis.cpp) bit for bit, every state of every
// sample: a simple step adds the nearest level's error, rounded twice, to
// m's noise with the energies' sum, certain or redone (lanes_kernel.h): the
// plain trellis's add_square(noise, level_error(level, c)). Every other step
// is made in plain code with the plain trellis's arithmetic (trellis_lanes.cpp).
//
// A rough pass (TrellisTask::rough) rounds the scaled sample, the level
// error and each sum once, in plain double arithmetic: what it decides is
// certain or its lane is marked unsure (see TrellisLane in lanes.h).
//
// A block is one loop: the values carried from sample to sample are m, its
// noise and bits and the signal energy, each one operation long; all else a
// sample needs (the scaled sample, the nearest level, its error and margin)
// depends on that sample alone.
#pragma once

#include "kernels/lanes_kernel.h"

namespace qdp::lanes {
namespace {

constexpr int kL = kTrellisLevels;

// m of a lane whose next step cannot be simple: no level is within 3 of it.
constexpr double kNoBest = -100.0;

// How much a simple step's margin (how much more the neighbours' squares
// are than the nearest level's) must exceed the noise s of any survivor,
// relative to it, for no rounding to tie the two. The sums are each at most
// an ulp of s from the exact ones, 2^-52 of s; the margin, from c's
// distance to halfway taken in plain arithmetic, is within 2^-50 of the
// largest square, itself below s or within the margin of the nearest one.
// A rough pass's scaled sample is within 2^-51 of |c| of the exact one,
// which moves the margin by 2^-38 of |c| at most: below 2^-53 of s, as s
// is at least every square the block may take, 2^30 and more. 2^-46 leaves
// a wide gap. At the bound a block uses (every square as large as it can
// be) it is still narrow: at gain 0.82, ten seconds into a sound, a scaled
// sample must come within 0.006 of halfway between levels to miss the
// simple step, a few samples in a million.
constexpr double kMarginPerNoise = 0x1p-46;

// A rough pass's drift (TrellisHistory) relative to the bound s on every
// noise of a block: a sample's sum, rounded once, is within 2^-53 of s of
// the exact value, the exact pass's within 1.0005 * 2^-53 more; the rough
// square is within 8 * 2^-53 of the largest square (s or less) of the exact
// one, its error and scaled sample each rounded once against twice. 2^-48
// is twice their sum.
constexpr double kDriftPerNoise = 0x1p-48;

// value - c, with a 64-bit significand rounded to double: a TwoSum, then
// round_twice (as error_block does).
template <class V>
[[gnu::always_inline]] inline typename V::D difference(typename V::D value, typename V::D c) {
    const typename V::D s = V::sub(value, c);
    const typename V::D b = V::sub(s, value);
    return round_twice<V>(s, V::sub(V::sub(value, V::sub(s, b)), V::add(c, b)));
}

// What a simple step at scaled sample c needs, none of it depending on the
// steps before: the level nearest c (as a double), that level's error,
// rounded as the pass rounds it, and `lean`, how far c lies from the level
// toward the neighbour it is nearer to (or 0 beyond an end level, which has
// a neighbour only on the other side). The neighbours' squares exceed the
// level's by 4096 * (4096 - 2 * lean) at least. With kNear, every |c| of
// the block is at least 16, where the error is exact with a 64-bit
// significand and its rounding is one subtraction.
template <class V, bool kNear, bool kRough>
[[gnu::always_inline]] inline void nearest_level(typename V::D c, typename V::D& level, typename V::D& error,
                                                 typename V::D& lean) {
    using D = typename V::D;
    // c held to the levels' values; then c / 4096 + 8.5 (in 0.5..15.5)
    // truncated: the level whose value is nearest (halfway goes up; lean is
    // then 2048). The level's value is exact (an integer times 4096).
    // (Truncated in the doubles: a conversion to integers and back is far
    // slower on some processors, and the result the same.)
    const D held = V::min(V::max(c, V::set(-32768.0)), V::set(28672.0));
    level = V::trunc(mul_add_exact<V>(held, V::set(0x1p-12), V::set(8.5)));
    const D value = mul_add_exact<V>(level, V::set(4096.0), V::set(-32768.0));
    error = kNear || kRough ? V::sub(value, c) : difference<V>(value, c);
    lean = V::abs(V::sub(value, held));
}

template <bool kNear, bool kLarge, bool kTies = false>
struct Kind {
    static constexpr bool near = kNear;    // every |c| of the block is at least 16
    static constexpr bool large = kLarge;  // every sum at least every square it takes
    // Some lane starts the block in a tie (see kTiedBest in lanes.h) that
    // the loop may carry on: where the two levels nearest the scaled sample
    // are the tied two, both come from the tie with 2 bits more, and their
    // two sums, both certain, decide the next m, or the tie stays.
    static constexpr bool ties = kTies;
};

// add_square (lanes_kernel.h) where sum is at least x*x: the residual then
// comes from one subtraction fewer (sum has the larger exponent), and a sum
// that is a power of two (its own exponent) goes to the slow step whatever
// its residual, rather than be given its narrower limit. From p = x*x
// rounded and its error e.
template <class V>
[[gnu::always_inline]] inline typename V::D add_square_large_parts(typename V::D sum, typename V::D p,
                                                                   typename V::D e, typename V::M& unsure) {
    const typename V::D s = V::add(sum, p);
    const typename V::D t = V::sub(p, V::sub(s, sum));
    const typename V::D power = V::exponent(s);
    unsure = V::mor(V::gt(V::abs(V::add(t, e)), V::mul(power, V::set(kSafeResidual))), V::eq(s, power));
    return s;
}

// sum + x*x as the kind of block asks, from p = x*x rounded and its error.
template <class V, bool kLarge>
[[gnu::always_inline]] inline typename V::D sum_square_parts(typename V::D sum, typename V::D p, typename V::D e,
                                                             typename V::M& unsure) {
    if constexpr (kLarge)
        return add_square_large_parts<V>(sum, p, e, unsure);
    else
        return add_square_parts<V>(sum, p, e, unsure);
}

template <class V, bool kLarge>
[[gnu::always_inline]] inline typename V::D sum_square(typename V::D sum, typename V::D x, typename V::M& unsure) {
    const typename V::D p = V::mul(x, x);
    return sum_square_parts<V, kLarge>(sum, p, square_error<V>(x, p), unsure);
}

// accumulate_square (lanes_kernel.h) by sum_square_parts; x for the slow
// step.
template <class V, bool kLarge>
[[gnu::always_inline]] inline typename V::D accumulate_parts(typename V::D sum, typename V::D x, typename V::D p,
                                                             typename V::D e, std::int64_t& slow) {
    typename V::M unsure;
    const typename V::D fast = sum_square_parts<V, kLarge>(sum, p, e, unsure);
    if (const unsigned lanes = V::bits(unsure); lanes != 0) [[unlikely]]
        return redo_sums<V>(sum, x, fast, lanes, slow);
    return fast;
}

template <class V, bool kLarge>
[[gnu::always_inline]] inline typename V::D accumulate(typename V::D sum, typename V::D x, std::int64_t& slow) {
    const typename V::D p = V::mul(x, x);
    return accumulate_parts<V, kLarge>(sum, x, p, square_error<V>(x, p), slow);
}

// Samples a block of the trellis holds. At its end every lane's other
// levels are rebuilt (about 16 short paths of sums), so a longer block
// spends less on that; its arrays are only written on the way. (Passes
// split over time count on blocks of at most 1024 in their bound; see
// splits_over_time.)
constexpr int kTrellisBlock = 1024;

// A block's arrays: a value per sample and lane, [i * width + lane].
template <class V>
struct TrellisBlock {
    static constexpr int size = kTrellisBlock * V::width;
    // After each sample: m, its noise and its bits (the history).
    alignas(64) double best[size];
    alignas(64) double noise[size];
    alignas(64) double bits[size];
    unsigned simple[kTrellisBlock];  // the lanes whose step was simple

    const std::uint8_t* samples;  // the block's first
    const double* gains;
    double drift[V::width];  // a rough pass's, 0 else
    bool rough = false;
    bool floating = false;

    TrellisHistory history(int lane) const {
        return {samples, gains[lane], best + lane, noise + lane, bits + lane, V::width, drift[lane], rough, floating,
                fuses<V>()};
    }
};

// m, its noise and its bits from a lane's snapshot; with `ties`, a tie of
// equal bits as kTiedBest + a with the two's noise and bits.
inline void best_of(const TrellisLane& lane, double& m, double& noise, double& bits, bool ties) {
    const int a = lane.tied;
    if (lane.best < 0 && ties && a >= 0 && lane.bits[a] == lane.bits[a + 1]) {
        m = kTiedBest + a;
        noise = lane.noise[a];
        bits = static_cast<double>(lane.bits[a]);
        return;
    }
    m = lane.best >= 0 ? lane.best : kNoBest;
    noise = lane.best >= 0 ? lane.noise[lane.best] : 0.0;
    bits = lane.best >= 0 ? static_cast<double>(lane.bits[lane.best]) : 0.0;
}

// The same for every lane.
template <class V>
void load_best(const TrellisLane (&lanes)[V::width], typename V::D& m, typename V::D& noise, typename V::D& bits,
               bool ties) {
    alignas(64) double ms[V::width], ns[V::width], bs[V::width];
    for (int lane = 0; lane < V::width; ++lane) best_of(lanes[lane], ms[lane], ns[lane], bs[lane], ties);
    m = V::load(ms);
    noise = V::load(ns);
    bits = V::load(bs);
}

// The code bits of a move of `distance` levels (0..3): 2, or 4 from 2 on.
template <class V>
[[gnu::always_inline]] inline typename V::D move_bits(typename V::D distance) {
    return V::select(V::gt(distance, V::set(1.5)), V::set(4.0), V::set(2.0));
}

// Where the decisions of lane 0 go in short (TrellisTask::before), from
// the block's first sample on.
struct PathOut {
    std::uint8_t* before = nullptr;
    TrellisPriors* priors = nullptr;
    std::int64_t first = 0;  // the block's first sample in the task
};

// What a block's loop carries from sample to sample: m, its noise and its
// bits.
template <class V>
struct Carried {
    typename V::D m, noise, bits;
};

// The other level next to c (below it where the nearest, `level`, is above
// c), and its error as the nearest's.
template <class V, class K, bool kRough>
[[gnu::always_inline]] inline typename V::D other_level(typename V::D c, typename V::D level, typename V::D error,
                                                        typename V::D& other_error) {
    using D = typename V::D;
    const D other = V::select(V::gt(error, V::set(0.0)), V::sub(level, V::set(1.0)), V::add(level, V::set(1.0)));
    const D value = mul_add_exact<V>(other, V::set(4096.0), V::set(-32768.0));
    other_error = K::near || kRough ? V::sub(value, c) : difference<V>(value, c);
    return other;
}

// That level's sum from `noise`, adding to `doubtful` the lanes where it is
// not certain.
template <class V, class K, bool kRough>
[[gnu::always_inline]] inline typename V::D other_sum(typename V::D noise, typename V::D other_error,
                                                      unsigned& doubtful) {
    if constexpr (kRough) {
        return add_square_roughly<V>(noise, other_error);
    } else {
        typename V::M unsure{};
        const typename V::D sum = sum_square<V, K::large>(noise, other_error, unsure);
        doubtful |= V::bits(unsure);
        return sum;
    }
}

// The step from a tie that a block's loop carries on (see Kind::ties), in
// the lanes where the two levels nearest c are the tied two (`pair`): the
// other level's sum (other_level, other_sum) as the nearest's (`sum`), and
// whichever is less, or the tie again; both with 2 bits more. Returns the
// lanes of `pair` whose two sums are certain.
template <class V, class K, bool kRough>
[[gnu::always_inline]] inline unsigned tie_step(typename V::D c, typename V::D level, typename V::D error,
                                                typename V::D sum, const Carried<V>& from, typename V::D tie_shift,
                                                unsigned doubtful, typename V::M& pair, Carried<V>& paired) {
    using D = typename V::D;
    D other_error;
    const D other = other_level<V, K, kRough>(c, level, error, other_error);
    unsigned unsure = 0;
    const D other_noise = other_sum<V, K, kRough>(from.noise, other_error, unsure);
    // The two are the tied ones: the lower is m less tie_shift less 1 (no
    // level where no tie is carried).
    pair = V::eq(V::add(V::min(level, other), V::set(1.0)), V::sub(from.m, tie_shift));
    const typename V::M other_wins = V::lt(other_noise, sum);
    const D next = V::select(other_wins, other, level);
    paired = {V::select(V::eq(other_noise, sum), from.m, next), V::select(other_wins, other_noise, sum),
              V::add(from.bits, V::set(2.0))};
    return V::bits(pair) & ~doubtful & ~unsure;
}

// Whether a lane's step that is not simple can be made in closed form (see
// kTiedBest in lanes.h), and from which level (`from`, the lower of a tie
// where `tied`), with what candidates: the nearest level, and where c lies
// too near halfway for the margin its neighbour toward c (else -1). Only
// where the sums are exact (no drift), and the block's noises small enough
// that every third level certainly has more noise than the two: with a
// most_lean of 1024 or more, the margin a simple step needs, 4096 * (4096 -
// 2 * most_lean), is at most 4096 * 2048, and a third level's square
// exceeds the farther one's by 16384 * lean. Each candidate must be within
// reach of m (or of one of the tied two).
inline bool near_step(double drift, double most_lean, double m, double level, double error, double lean, int& from,
                      bool& tied, int& neighbour) {
    if (drift != 0.0 || !(most_lean >= 1024.0) || m < 0.0) return false;
    tied = m >= kTiedBest;
    from = static_cast<int>(tied ? m - kTiedBest : m);
    const int highest = from + 3 + (tied ? 1 : 0);  // a move is of 3 levels at most
    const auto within = [&](int l) { return l >= 0 && l < kL && l >= from - 3 && l <= highest; };
    const int at = static_cast<int>(level);
    neighbour = -1;
    if (lean >= most_lean) {
        if (error == 0.0) return false;
        neighbour = error > 0.0 ? at - 1 : at + 1;  // error is the level's value less c
        if (!within(neighbour)) return false;
    }
    return within(at);
}

// Sample i where some lane's step is not simple, or its sum must be
// redone: each lane on its own. Rare, so kept out of the loop; it takes the
// carried values and returns them (rather than through references, which
// would keep them in memory in the loop too).
template <class V>
[[gnu::noinline]] Carried<V> uneven_step(TrellisBlock<V>& block, TrellisLane (&lanes)[V::width], int i,
                                         unsigned simple, unsigned stays, Carried<V> paired, unsigned unsure,
                                         typename V::D level, typename V::D error,
                                         typename V::D lean, typename V::D most_lean, typename V::D sum,
                                         Carried<V> carried, std::uint8_t* from, const PathOut& path,
                                         std::int64_t& slow) {
    constexpr int W = V::width;
    alignas(64) double ms[W], ns[W], bs[W], levels[W], errors[W], sums[W], leans[W], most_leans[W];
    alignas(64) double pair_ms[W], pair_ns[W], pair_bs[W];
    V::store(pair_ms, paired.m);
    V::store(pair_ns, paired.noise);
    V::store(pair_bs, paired.bits);
    V::store(ms, carried.m);
    V::store(ns, carried.noise);
    V::store(bs, carried.bits);
    V::store(levels, level);
    V::store(errors, error);
    V::store(sums, sum);
    V::store(leans, lean);
    V::store(most_leans, most_lean);
    // A pass that keeps decisions takes every step that is not simple the
    // plain way: the closed-form steps keep none.
    const bool ties = from == nullptr && path.before == nullptr;
    for (int lane = 0; lane < W; ++lane) {
        TrellisLane& l = lanes[lane];
        if (((stays >> lane) & 1u) != 0) {
            // A step from a tie that the loop made (see Kind::ties).
            ms[lane] = pair_ms[lane];
            ns[lane] = pair_ns[lane];
            bs[lane] = pair_bs[lane];
            continue;
        }
        int near_from = 0, neighbour = -1;
        bool tied = false;
        if (((simple >> lane) & 1u) == 0 && ties &&
            near_step(block.drift[lane], most_leans[lane], ms[lane], levels[lane], errors[lane], leans[lane],
                      near_from, tied, neighbour)) {
            const double next = trellis_lane_near(block.history(lane), i, near_from, tied,
                                                  static_cast<int>(levels[lane]), neighbour, ns[lane], bs[lane]);
            if (next >= 0.0) {
                ms[lane] = next;
                continue;
            }
        }
        if (((simple >> lane) & 1u) != 0) {
            const double distance = __builtin_fabs(levels[lane] - ms[lane]);
            if (((unsure >> lane) & 1u) != 0) {
                ns[lane] = add_square_exact(ns[lane], errors[lane]);
                ++slow;
            } else {
                ns[lane] = sums[lane];
            }
            bs[lane] += distance > 1.5 ? 4.0 : 2.0;
            ms[lane] = levels[lane];
            continue;
        }
        std::uint8_t priors[kL];
        const bool keep = lane == 0 && path.before != nullptr;
        std::uint8_t* out = from != nullptr ? from + lane : (keep ? priors : nullptr);
        const int stride = from != nullptr ? W : 1;
        const int followed = trellis_lane_step(l, block.history(lane), i, out, stride);
        if (keep) {
            path.before[i] = followed >= 0 ? static_cast<std::uint8_t>(followed) : kPlainStep;
            if (followed < 0) trellis_keep_priors(*path.priors, path.first + i, out, stride);
        }
        best_of(l, ms[lane], ns[lane], bs[lane], ties);
    }
    return {V::load(ms), V::load(ns), V::load(bs)};
}

// The decisions of a block's simple steps: the survivor at level L came from
// clamp(m, L - 3, L + 3), m that of the sample before. `from` points at the
// block's first sample; the other steps wrote theirs.
template <class V>
void simple_decisions(const TrellisBlock<V>& block, const int (&start_best)[V::width], int n, std::uint8_t* from) {
    constexpr int W = V::width;
    for (int i = 0; i < n; ++i) {
        for (int lane = 0; lane < W; ++lane) {
            if (((block.simple[i] >> lane) & 1u) == 0) continue;
            const int m = i == 0 ? start_best[lane] : static_cast<int>(block.best[(i - 1) * W + lane]);
            std::uint8_t* out = from + static_cast<std::int64_t>(i) * kL * W + lane;
            for (int level = 0; level < kL; ++level) {
                const int prior = m < level - 3 ? level - 3 : (m > level + 3 ? level + 3 : m);
                out[level * W] = static_cast<std::uint8_t>(prior);
            }
        }
    }
}

// What a block's n samples can bring at most, for the tests that choose
// its way (see Kind) and a step's; with the rough pass's drift into the
// block.
template <class V>
struct TrellisBounds {
    typename V::D most_lean;       // the most lean a simple step may have
    typename V::D squares;         // the largest square of a level error
    typename V::D signal_squares;  // and of a scaled sample
    double least_gain;
};

// Whether a rough pass's sums in a block are all exact, and so the exact
// pass's too: at a gain that is a power of two 2^k, every scaled sample is
// a multiple of 2^k and every level error one of 2^min(k, 12), so every
// square and sum is one of their squares, exact below 2^53 of it; and every
// sum before was exact (no radius).
inline bool exact_block(double gain, double bound, const TrellisLane& lane) {
    const auto bits = __builtin_bit_cast(unsigned long long, gain);
    if ((bits & 0x000FFFFFFFFFFFFFull) != 0) return false;
    const int k = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    const int unit = k < 12 ? k : 12;
    if (!(bound < __builtin_ldexp(1.0, 53 + 2 * unit))) return false;
    for (int level = 0; level < kL; ++level)
        if (lane.radius[level] != 0.0) return false;
    return true;
}

template <class V, bool kRough>
TrellisBounds<V> trellis_bounds(TrellisTask& task, const TrellisLane (&lanes)[V::width], int n,
                                TrellisBlock<V>& block) {
    constexpr int W = V::width;
    alignas(64) double most_lean[W], squares[W], signal_squares[W];
    double least_gain = task.gains[0];
    for (int lane = 0; lane < W; ++lane) {
        least_gain = task.gains[lane] < least_gain ? task.gains[lane] : least_gain;
        const double c = 34816.0 * task.gains[lane];  // |c| is below it
        squares[lane] = (c + 32768.0) * (c + 32768.0);
        signal_squares[lane] = c * c;
        // A bound on every survivor's noise in the block: the largest now,
        // and then at most the largest square a sample, with room for the
        // rounding of both and for a rough sum's drift. The margin a simple
        // step needs (see kMarginPerNoise) is 4096 * (4096 - 2 * lean) above
        // it, as a bound on lean.
        double largest = 0.0;
        for (int level = 0; level < kL; ++level) {
            const double noise = lanes[lane].noise[level];
            if (noise <= 0x1p1000 && noise > largest) largest = noise;
        }
        const double bound =
            ((task.floor != nullptr ? task.floor[lane] : 0.0) + largest + static_cast<double>(n + 1) * squares[lane]) * (1.0 + 0x1p-20);
        most_lean[lane] = 2048.0 - bound * (2.0 * kMarginPerNoise) / 8192.0;
        block.drift[lane] = kRough && !exact_block(task.gains[lane], bound, lanes[lane]) ? bound * kDriftPerNoise : 0.0;
        if (block.drift[lane] > 0.0) task.rounded |= 1u << lane;
    }
    return {V::load(most_lean), V::load(squares), V::load(signal_squares), least_gain};
}

// Whether every |c| of a block's samples xs is at least 16: wherever |x| *
// gain is (c is x * gain rounded).
inline bool all_near(const double* xs, int n, double least_gain) {
    double least_x = __builtin_inf();
    for (int i = 0; i < n; ++i) {
        const double x = xs[i] < 0.0 ? -xs[i] : xs[i];
        least_x = x < least_x ? x : least_x;
    }
    return least_x * least_gain >= 16.5;
}

// Whether every lane's noise (and signal, unless null) is at least the
// largest square a sample can bring. Both sums only grow, so what holds at
// a block's start holds through it.
template <class V>
bool all_large(const TrellisBounds<V>& bounds, typename V::D noise, const typename V::D* signal) {
    alignas(64) double low[2 * V::width];
    V::store(low, V::sub(noise, bounds.squares));
    V::store(low + V::width, signal == nullptr ? V::set(0.0) : V::sub(*signal, bounds.signal_squares));
    bool large = true;
    for (int k = 0; k < 2 * V::width; ++k) large &= low[k] >= 0.0;
    return large;
}

// A block for a lane type that offers wider registers for the block's
// samples (V::SampleLanes, a whole number of samples of V's lanes each),
// where no decision is kept but in short (uneven_step keeps those of its
// steps; run_trellis the simple ones' from the history of m). Where `ties`,
// a step that is not simple may be one from a tie the loop carries on
// (tie_step), as in run_trellis's own loop: silence at a gain that scales
// it to halfway is many such steps in a row. Everything a sample needs but
// the sums depends on it alone (the scaled sample, the nearest level, its
// error and lean, and for an exact pass the squares and their errors), and
// is found several samples at a time; the loop then carries only the sums
// and the bits, and a step is simple where every lane's level moves by 3 at
// most from the sample before (m is that level after every simple step)
// and its sums are certain. The values are the ones the loop of run_trellis finds,
// operation for operation, so the steps are too.
template <class V>
concept HasSampleLanes = requires { typename V::SampleLanes; };

template <class V, class K, bool kRough>
void steps_by_samples(TrellisBlock<V>& block, TrellisLane (&lanes)[V::width], const double* xs, int n,
                      typename V::D gain, typename V::D most_lean, typename V::D tie_shift, bool ties,
                      Carried<V>& carried, typename V::D* signal, const PathOut& path, std::int64_t& slow) {
    using D = typename V::D;
    using S = typename V::SampleLanes;
    constexpr int W = V::width;
    constexpr int kS = S::width;
    constexpr unsigned kEvery = (1u << W) - 1u;
    static_assert(kS % W == 0 && W <= 8, "a sample's lanes fill the wider registers");
    // Entry [i * W + lane] of sample i. The nearest levels go straight to
    // the block's history of m (where a step is not simple, the loop
    // writes m over them).
    double* const levels = block.best;
    alignas(64) double errors[kTrellisBlock * W];
    alignas(64) double leans[kTrellisBlock * W];
    alignas(64) double moves[kTrellisBlock * W];  // the bits of a simple step
    alignas(64) unsigned char simple[kTrellisBlock * W];  // whether a step from the level before is simple
    // An exact pass's scaled samples, and both squares with their errors.
    constexpr int kExact = kRough ? 1 : kTrellisBlock * W;
    alignas(64) double cs[kExact], c_squares[kExact], c_errors[kExact], squares[kExact], square_errors[kExact];
    alignas(64) double gains[kS], most_leans[kS], before[kS];
    V::store(gains, gain);
    V::store(most_leans, most_lean);
    V::store(before, carried.m);
    for (int k = W; k < kS; ++k) {
        gains[k] = gains[k - W];
        most_leans[k] = most_leans[k - W];
    }
    // Flags to a byte each, four at a time.
    constexpr unsigned char kBytes[16][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0},
                                             {0, 0, 1, 0}, {1, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 1, 0},
                                             {0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1},
                                             {0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}};
    const auto flags_to_bytes = [&](unsigned flags, int j, int count) {
        for (int k = 0; k < count; k += 4) {
            const int bytes = count - k < 4 ? count - k : 4;
            __builtin_memcpy(simple + j + k, kBytes[(flags >> k) & 15u], static_cast<decltype(sizeof(int))>(bytes));
        }
    };
    // What sample j (of the flat entries) needs alone, T's width at a time.
    const auto prepare = [&](auto lanes_type, int j, typename decltype(lanes_type)::D x) {
        using T = decltype(lanes_type);
        const typename T::D g = T::load(gains);
        const typename T::D c = kRough ? T::mul(x, g) : scaled<T>(x, g);
        typename T::D level, error, lean;
        nearest_level<T, K::near, kRough>(c, level, error, lean);
        T::store(levels + j, level);
        T::store(errors + j, error);
        T::store(leans + j, lean);
        if constexpr (!kRough) {
            const typename T::D pe = T::mul(error, error);
            T::store(cs + j, c);
            if (signal != nullptr) {
                const typename T::D pc = T::mul(c, c);
                T::store(c_squares + j, pc);
                T::store(c_errors + j, square_error<T>(c, pc));
            }
            T::store(squares + j, pe);
            T::store(square_errors + j, square_error<T>(error, pe));
        }
    };
    int i = 0;
    for (; (i + kS / W) <= n; i += kS / W) prepare(S{}, i * W, S::template spread<W>(xs + i));
    for (; i < n; ++i) prepare(V{}, i * W, V::set(xs[i]));
    for (int k = W; k < kS && k - W < n * W; ++k) before[k] = levels[k - W];
    int j = 0;
    for (; j + kS <= n * W; j += kS) {
        const typename S::D distance = S::abs(S::sub(S::load(levels + j), S::load(j == 0 ? before : levels + j - W)));
        const typename S::M ok = S::mand(S::lt(distance, S::set(3.5)), S::lt(S::load(leans + j), S::load(most_leans)));
        // 2 bits, or 4 from a move of 2 on (as move_bits).
        S::store(moves + j, S::add(S::set(2.0), S::mand(S::gt(distance, S::set(1.5)), S::set(2.0))));
        flags_to_bytes(S::bits(ok), j, kS);
    }
    for (i = j / W; i < n; ++i) {
        const D distance = V::abs(V::sub(V::load(levels + i * W), V::load(i == 0 ? before : levels + (i - 1) * W)));
        const unsigned ok = V::bits(V::mand(V::lt(distance, V::set(3.5)), V::lt(V::load(leans + i * W), most_lean)));
        V::store(moves + i * W, move_bits<V>(distance));
        flags_to_bytes(ok, i * W, W);
    }
    D m = carried.m, noise = carried.noise, bits = carried.bits;
    D signal_here = signal != nullptr ? *signal : V::set(0.0);
    bool follows = true;  // every lane's m is its level of the sample before
    constexpr std::uint64_t kAllSimple = 0x0101010101010101ull >> (8 * (8 - W));
    // Sample i's signal energy added, and the nearest level's sum from m's
    // noise, with the lanes where that is not certain.
    const auto add_signal = [&](int at) {
        if (signal == nullptr) return;
        if constexpr (kRough)
            signal_here = add_square_roughly<V>(signal_here, V::mul(V::set(xs[at]), gain));
        else
            signal_here = accumulate_parts<V, K::large>(signal_here, V::load(cs + at * W), V::load(c_squares + at * W),
                                                        V::load(c_errors + at * W), slow);
    };
    const auto nearest_sum = [&](int at, unsigned& doubtful) {
        if constexpr (kRough) {
            doubtful = 0;
            return add_square_roughly<V>(noise, V::load(errors + at * W));
        } else {
            typename V::M unsure;
            const D sum = sum_square_parts<V, K::large>(noise, V::load(squares + at * W),
                                                        V::load(square_errors + at * W), unsure);
            doubtful = V::bits(unsure);
            return sum;
        }
    };
    for (i = 0; i < n; ++i) {
        add_signal(i);
        unsigned doubtful = 0;
        const D sum = nearest_sum(i, doubtful);
        std::uint64_t steps = 0;
        __builtin_memcpy(&steps, simple + i * W, W);
        if (steps == kAllSimple && follows && doubtful == 0) [[likely]] {
            noise = sum;
            bits = V::add(bits, V::load(moves + i * W));
            block.simple[i] = kEvery;
        } else {
            if (follows) m = i == 0 ? carried.m : V::load(levels + (i - 1) * W);
            const D level = V::load(levels + i * W);
            const D lean = V::load(leans + i * W);
            const D distance = V::abs(V::sub(level, m));
            const unsigned lanes_simple = V::bits(V::mand(V::lt(distance, V::set(3.5)), V::lt(lean, most_lean)));
            block.simple[i] = lanes_simple;
            const D error = V::load(errors + i * W);
            typename V::M pair{};
            Carried<V> paired{};
            unsigned stays = 0;
            if (ties) {
                const D c = kRough ? V::mul(V::set(xs[i]), gain) : V::load(cs + i * W);
                stays = tie_step<V, K, kRough>(c, level, error, sum, {m, noise, bits}, tie_shift, doubtful, pair,
                                               paired);
            }
            if (((lanes_simple & ~doubtful) | stays) == kEvery) {
                bits = V::select(pair, paired.bits, V::add(bits, move_bits<V>(distance)));
                m = V::select(pair, paired.m, level);
                noise = V::select(pair, paired.noise, sum);
            } else {
                const Carried<V> next = uneven_step<V>(block, lanes, i, lanes_simple & ~stays, stays, paired, doubtful,
                                                       level, error, lean, most_lean, sum, {m, noise, bits}, nullptr,
                                                       path, slow);
                m = next.m;
                noise = next.noise;
                bits = next.bits;
            }
            follows = V::bits(V::eq(m, level)) == kEvery;
            V::store(block.best + i * W, m);
            if constexpr (W == 1) {
                // A tie kept over a run of equal samples (silence): each step
                // of the run is this one again, decided by its two sums
                // alone, as tie_step decides it. The run ends where a sum is
                // not certain or the two differ, and the loop takes that
                // sample as ever.
                if (stays != 0 && V::bits(V::lt(m, V::set(kTiedBest - 0.5))) == 0) {
                    const D c = kRough ? V::mul(V::set(xs[i]), gain) : V::load(cs + i * W);
                    D other_error;
                    other_level<V, K, kRough>(c, level, error, other_error);
                    V::store(block.noise + i * W, noise);
                    V::store(block.bits + i * W, bits);
                    while (i + 1 < n && xs[i + 1] == xs[i]) {
                        const int at = i + 1;
                        unsigned unsure = 0;
                        const D next = nearest_sum(at, unsure);
                        const D other_next = other_sum<V, K, kRough>(noise, other_error, unsure);
                        if (unsure != 0 || V::bits(V::eq(next, other_next)) == 0) break;
                        add_signal(at);
                        noise = next;
                        bits = V::add(bits, V::set(2.0));
                        block.simple[at] = 0;
                        V::store(block.best + at * W, m);
                        V::store(block.noise + at * W, noise);
                        V::store(block.bits + at * W, bits);
                        i = at;
                    }
                }
            }
        }
        V::store(block.noise + i * W, noise);
        V::store(block.bits + i * W, bits);
    }
    carried = {follows && n > 0 ? V::load(levels + (n - 1) * W) : m, noise, bits};
    if (signal != nullptr) *signal = signal_here;
}

template <class V, bool kFrom, bool kRough>
void run_trellis(TrellisTask& task) {
    using D = typename V::D;
    constexpr int W = V::width;
    constexpr unsigned kEvery = (1u << W) - 1u;
    TrellisLane lanes[W];
    for (int lane = 0; lane < W; ++lane) {
        for (int level = 0; level < kL; ++level) {
            lanes[lane].noise[level] = task.noise[level * W + lane];
            lanes[lane].bits[level] = task.bits[level * W + lane];
            lanes[lane].radius[level] = kRough && task.radius != nullptr ? task.radius[level * W + lane] : 0.0;
            lanes[lane].same[level] = false;
        }
        lanes[lane].best = trellis_lane_best(lanes[lane], kRough);
    }
    // As in uneven_step: ties are followed only where no decisions are kept.
    const bool ties = !kFrom && task.before == nullptr;
    const D gain = V::load(task.gains);
    // Without task.signal, no signal energy is summed: it comes from
    // elsewhere (the standard pass's is the same, bit for bit).
    const bool summed = task.signal != nullptr;
    D signal = summed ? V::load(task.signal) : V::set(0.0);
    D m, noise, bits;
    load_best<V>(lanes, m, noise, bits, ties);
    std::int64_t slow = 0;
    TrellisBlock<V> block;  // about 24 KB a lane
    block.gains = task.gains;
    block.rough = kRough;
    block.floating = kRough && task.floor != nullptr;
    double samples_here[kTrellisBlock];
    for (std::int32_t begin = 0; begin < task.count; begin += kTrellisBlock) {
        const int n = task.count - begin < kTrellisBlock ? static_cast<int>(task.count - begin) : kTrellisBlock;
        const double* xs = samples_here;
        if constexpr (HasSampleLanes<V>)
            V::SampleLanes::load_samples(task.samples + 2 * static_cast<std::int64_t>(begin), n, samples_here);
        else
            load_block(task.samples + 2 * static_cast<std::int64_t>(begin), n, samples_here);
        block.samples = task.samples + 2 * static_cast<std::int64_t>(begin);
        const TrellisBounds<V> bounds = trellis_bounds<V, kRough>(task, lanes, n, block);
        int start_best[W];
        for (int lane = 0; lane < W; ++lane) start_best[lane] = lanes[lane].best;
        std::uint8_t* from = kFrom ? task.from + static_cast<std::int64_t>(begin) * kL * W : nullptr;
        const PathOut path{task.before == nullptr ? nullptr : task.before + begin, task.priors, begin};
        // The lanes whose tie the loop may carry on: m (kTiedBest + a) less
        // tie_shift is the upper tied level; elsewhere no level.
        alignas(64) double shifts[W], starts[W], leans[W];
        V::store(starts, m);
        V::store(leans, bounds.most_lean);
        bool tied_start = false;
        bool carries = false;  // some lane's
        for (int lane = 0; lane < W; ++lane) {
            const bool carried = ties && block.drift[lane] == 0.0 && leans[lane] >= 1024.0;
            shifts[lane] = carried ? kTiedBest - 1.0 : 1e9;
            tied_start |= carried && starts[lane] >= kTiedBest;
            carries |= carried;
        }
        const D tie_shift = V::load(shifts);
        // The values carried from sample to sample are copied in and out,
        // so that they stay in registers: the stores to the block's arrays
        // could otherwise alias them.
        const auto steps = [&](auto kind) {
            using K = decltype(kind);
            D m_here = m, noise_here = noise, bits_here = bits, signal_here = signal;
            std::int64_t slow_here = 0;
            for (int i = 0; i < n; ++i) {
                D c, level, error, lean, sum;
                unsigned doubtful = 0;
                if constexpr (kRough) {
                    c = V::mul(V::set(xs[i]), gain);
                    if (summed) signal_here = add_square_roughly<V>(signal_here, c);
                    nearest_level<V, K::near, true>(c, level, error, lean);
                    sum = add_square_roughly<V>(noise_here, error);
                } else {
                    c = scaled<V>(V::set(xs[i]), gain);
                    if (summed) signal_here = accumulate<V, K::large>(signal_here, c, slow_here);
                    nearest_level<V, K::near, false>(c, level, error, lean);
                    typename V::M unsure;
                    sum = sum_square<V, K::large>(noise_here, error, unsure);
                    doubtful = V::bits(unsure);
                }
                const D distance = V::abs(V::sub(level, m_here));
                const unsigned simple = V::bits(V::mand(V::lt(distance, V::set(3.5)), V::lt(lean, bounds.most_lean)));
                block.simple[i] = simple;
                typename V::M pair{};
                Carried<V> paired{};
                unsigned stays = 0;
                if constexpr (K::ties)
                    stays = tie_step<V, K, kRough>(c, level, error, sum, {m_here, noise_here, bits_here}, tie_shift,
                                                   doubtful, pair, paired);
                if (((simple & ~doubtful) | stays) != kEvery) [[unlikely]] {
                    const Carried<V> next = uneven_step<V>(
                        block, lanes, i, simple & ~stays, stays, paired, doubtful, level, error, lean,
                        bounds.most_lean, sum, {m_here, noise_here, bits_here},
                        kFrom ? from + static_cast<std::int64_t>(i) * kL * W : nullptr, path, slow_here);
                    m_here = next.m;
                    noise_here = next.noise;
                    bits_here = next.bits;
                } else if constexpr (K::ties) {
                    bits_here = V::select(pair, paired.bits, V::add(bits_here, move_bits<V>(distance)));
                    m_here = V::select(pair, paired.m, level);
                    noise_here = V::select(pair, paired.noise, sum);
                } else {
                    bits_here = V::add(bits_here, move_bits<V>(distance));
                    m_here = level;
                    noise_here = sum;
                }
                V::store(block.best + i * W, m_here);
                V::store(block.noise + i * W, noise_here);
                V::store(block.bits + i * W, bits_here);
            }
            m = m_here;
            noise = noise_here;
            bits = bits_here;
            signal = signal_here;
            slow += slow_here;
        };
        // Where no decision is kept but in short (see PathOut), a lane type
        // with wider registers for the samples takes the block by samples.
        const auto by_samples = [&](auto kind) {
            using K = decltype(kind);
            if constexpr (HasSampleLanes<V> && !kFrom) {
                Carried<V> carried{m, noise, bits};
                steps_by_samples<V, K, kRough>(block, lanes, xs, n, gain, bounds.most_lean, tie_shift, carries,
                                               carried, summed ? &signal : nullptr, path, slow);
                m = carried.m;
                noise = carried.noise;
                bits = carried.bits;
                return true;
            }
            return false;
        };
        const auto with_ties = [&](auto kind) {
            using K = decltype(kind);
            if (!by_samples(kind)) {
                if (tied_start)
                    steps(Kind<K::near, K::large, true>{});
                else
                    steps(kind);
            }
        };
        if constexpr (kRough) {
            // A rough pass's steps are the same in every kind of block.
            with_ties(Kind<false, false>{});
        } else {
            const bool near = all_near(xs, n, bounds.least_gain);
            const bool large = all_large<V>(bounds, noise, summed ? &signal : nullptr);
            if (near && large)
                with_ties(Kind<true, true>{});
            else if (near)
                with_ties(Kind<true, false>{});
            else if (large)
                with_ties(Kind<false, true>{});
            else
                with_ties(Kind<false, false>{});
        }
        if constexpr (kFrom) simple_decisions<V>(block, start_best, n, from);
        if (path.before != nullptr)
            for (int i = 0; i < n; ++i)
                if ((block.simple[i] & 1u) != 0)
                    path.before[i] =
                        static_cast<std::uint8_t>(i == 0 ? start_best[0] : static_cast<int>(block.best[(i - 1) * W]));
        // Every lane's snapshot moves on to the block's end, before the
        // block's arrays are taken over by the next one.
        for (int lane = 0; lane < W; ++lane) {
            if (lanes[lane].at < n - 1) trellis_lane_rebuild(lanes[lane], block.history(lane), n - 1);
            lanes[lane].at = -1;
        }
        load_best<V>(lanes, m, noise, bits, ties);
    }
    if (summed) V::store(task.signal, signal);
    for (int lane = 0; lane < W; ++lane) {
        for (int level = 0; level < kL; ++level) {
            task.noise[level * W + lane] = lanes[lane].noise[level];
            task.bits[level * W + lane] = lanes[lane].bits[level];
            if (kRough && task.radius != nullptr) task.radius[level * W + lane] = lanes[lane].radius[level];
        }
        if (lanes[lane].unsure) task.unsure |= 1u << lane;
    }
    task.slow_steps += slow;
}

template <class V>
void trellis_lanes(TrellisTask& task) {
    if (task.from != nullptr)
        run_trellis<V, true, false>(task);
    else if (task.rough)
        run_trellis<V, false, true>(task);
    else
        run_trellis<V, false, false>(task);
}

}  // namespace
}  // namespace qdp::lanes
