// The plain side of the trellis kernels (lanes.h): a lane's level of least
// noise, its other levels rebuilt, and the steps that are not simple, in
// plain code with the plain trellis's arithmetic.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "kernels/lanes.h"
#include "optimal/trellis.h"

namespace qdp {

namespace lanes {

// The sums below which the survivors' noises are certainly strictly convex
// in the level (see TrellisLane), with room for a block of samples more.
static constexpr double kConvexNoise = 0x1p73;

int trellis_lane_best(TrellisLane& lane, bool rough) {
    lane.tied = -1;
    // The first level of least noise, from the two halves' (each one's
    // first), so that the comparisons form two short chains, not one long.
    bool convex = true;  // no level unreached, none too large
    int best[2] = {0, kLevels / 2};
    double least[2] = {lane.noise[0], lane.noise[kLevels / 2]};
    for (int level = 0; level < kLevels; ++level) convex &= lane.noise[level] <= kConvexNoise;
    if (!convex) return -1;
    for (int k = 1; k < kLevels / 2; ++k) {
        for (int half = 0; half < 2; ++half) {
            const int level = half * (kLevels / 2) + k;
            const double noise = lane.noise[level];
            best[half] = noise < least[half] ? level : best[half];
            least[half] = noise < least[half] ? noise : least[half];
        }
    }
    const int m = least[1] < least[0] ? best[1] : best[0];
    // Strictly convex: only a neighbour can have the same noise.
    for (const int next : {m - 1, m + 1}) {
        if (next < 0 || next >= kLevels) continue;
        const bool same = lane.same[next > m ? next : m];
        if (rough && same) return -1;
        if (rough && !certainly_apart(lane.noise[next], lane.radius[next], lane.noise[m], lane.radius[m])) {
            lane.unsure = true;
            return -1;
        }
        if (lane.noise[next] == lane.noise[m]) {
            // m is the first level of least noise, so only m + 1 can tie it.
            lane.tied = next == m + 1 ? m : -1;
            return -1;
        }
    }
    return m;
}

namespace {

int prior_of(int best, int level) { return std::clamp(best, level - kMaxStep, level + kMaxStep); }

// surviving_prior where levels a and a + 1 share the least noise exactly:
// by the strict convexity of the noises (see TrellisLane) every other level
// has more, so a window of priors that holds one of the two takes it, one
// that holds both takes the one of fewer bits (the lower on equal bits), and
// one that holds neither its end nearer to them.
int tied_prior(std::int64_t low_bits, std::int64_t high_bits, int a, int level) {
    const int lowest = std::max(level - kMaxStep, 0);
    const int highest = std::min(level + kMaxStep, kLevels - 1);
    if (highest <= a) return highest;
    if (lowest >= a + 1) return lowest;
    const std::int64_t low = low_bits + delta_code(level - a).bits();
    const std::int64_t high = high_bits + delta_code(level - a - 1).bits();
    return high < low ? a + 1 : a;
}

int tied_prior(const TrellisLane& lane, int a, int level) {
    return tied_prior(lane.bits[a], lane.bits[a + 1], a, level);
}

// A history entry (TrellisHistory::best): m, or a tie of equal bits.
struct Followed {
    int level;  // m, or the lower of the two tied
    bool tied;
    explicit Followed(double entry)
        : level(static_cast<int>(entry >= kTiedBest ? entry - kTiedBest : entry)), tied(entry >= kTiedBest) {}
    // The prior of `to` in the step after it, and whether that is one of
    // the levels of least noise, whose sums the history holds.
    int prior(int to, bool& joins) const {
        const int p = tied ? tied_prior(0, 0, level, to) : prior_of(level, to);
        joins = p == level || (tied && p == level + 1);
        return p;
    }
};

// Whether levels a and b of a rough pass's lane have certainly the same
// noise in the exact sums: the same level, or a run of proven neighbours.
bool proven_same(const TrellisLane& lane, int a, int b) {
    const int low = std::min(a, b);
    const int high = std::max(a, b);
    for (int level = low + 1; level <= high; ++level)
        if (!lane.same[level]) return false;
    return true;
}

// level_error, sooner: from |c| >= 16 on the difference is exact with a
// 64-bit significand (both are multiples of c's unit, at least 2^-48, and
// it is below 2^64 of them), so its rounding to double is the one
// subtraction.
double error_of(int level, double c) {
    return std::fabs(c) >= 16.0 ? static_cast<double>(level_value(level)) - c : level_error(level, c);
}

// The arithmetic of an exact pass (the plain trellis's) or of a rough one
// (plain doubles, as the kernel's rough steps), for one lane's block; where
// the rough sums may be rounded (drift), their decisions must be certain.
struct Sums {
    const TrellisHistory& history;
    bool rough() const { return history.drift > 0.0; }
    // The kernel's scaled sample i, which it computes exactly so.
    double scaled(int i) const {
        const std::int16_t x = read_sample(history.samples + 2 * static_cast<std::ptrdiff_t>(i));
        return history.rough ? static_cast<double>(x + kOffset) * history.gain : scaled_sample(x, history.gain);
    }
    double add(double noise, int level, double c) const {
        if (!history.rough) return add_square(noise, error_of(level, c));
        const double error = static_cast<double>(level_value(level)) - c;
        // Where the kernel does not fuse, neither does the machine, and
        // std::fma would be a slow routine.
        return history.fused ? std::fma(error, error, noise) : noise + error * error;
    }
};

}  // namespace

// Only the kernels call these two, and every kernel needs the fused
// multiply-add: with it inlined, a rough sum (std::fma) is one instruction
// rather than a call into the maths library, which also spills every live
// double around it. Nothing else in them is contracted (-ffp-contract=off).
QDP_TARGET_FMA void trellis_lane_rebuild(TrellisLane& lane, const TrellisHistory& history, int i) {
    const Sums sums{history};
    const auto entry = [&](const double* values, int sample) { return values[sample * history.stride]; };
    // Back from sample i along each survivor's path until it joins m's path,
    // or reaches the snapshot. Off m's path, a path moves by 3 toward it
    // each sample back, always on the same side, so its levels are
    // distinct: at most 16 samples. path[k][level] is the level k samples
    // before i; the path's sums start from its base at sample i - length + 1.
    int path[kLevels][kLevels];
    int length[kLevels];
    int prior[kLevels];
    double noise[kLevels];
    std::int64_t bits[kLevels];
    double radius[kLevels];
    int longest = 0;
    const Followed last(entry(history.best, i));
    const int m = last.level;
    // The snapshot's m, or its tie (of equal bits: a lane goes on from no
    // other without a plain step).
    const Followed snapshot(lane.best >= 0 ? lane.best : kTiedBest + lane.tied);
    for (int level = 0; level < kLevels; ++level) {
        int sample = i;
        int at = level;
        int n = 0;
        double base = 0.0;  // the radius where the path starts
        for (;;) {
            path[n++][level] = at;
            const bool first = sample - 1 == lane.at;
            bool joins = false;
            prior[level] = (first ? snapshot : Followed(entry(history.best, sample - 1))).prior(at, joins);
            if (first) {
                noise[level] = lane.noise[prior[level]];
                bits[level] = lane.bits[prior[level]];
                base = lane.radius[prior[level]] + lane.radius[snapshot.level];
                break;
            }
            if (joins) {
                noise[level] = entry(history.noise, sample - 1);
                bits[level] = static_cast<std::int64_t>(entry(history.bits, sample - 1));
                break;
            }
            at = prior[level];
            --sample;
        }
        length[level] = n;
        longest = std::max(longest, n);
        // Against m's path, which is the reference: both sums took n samples
        // apart since their common start.
        radius[level] = level == m ? 0.0 : base + 2.0 * n * history.drift;
    }
    // Forward again, adding each path's squares in the order the trellis did;
    // sample by sample, so that the levels' sums, each a chain of its own,
    // overlap.
    for (int back = longest - 1; back >= 0; --back) {
        const double c = sums.scaled(i - back);
        for (int level = 0; level < kLevels; ++level) {
            if (back >= length[level]) continue;
            const int step_to = path[back][level];
            noise[level] = sums.add(noise[level], step_to, c);
            bits[level] += delta_code(step_to - prior[level]).bits();
            prior[level] = step_to;
        }
    }
    std::copy(std::begin(noise), std::end(noise), lane.noise);
    std::copy(std::begin(bits), std::end(bits), lane.bits);
    std::copy(std::begin(radius), std::end(radius), lane.radius);
    lane.at = i;
    std::fill(std::begin(lane.same), std::end(lane.same), false);
    // Every step since the snapshot was simple, so m is the one level of
    // least noise; only the sums' size is left to check, and by convexity
    // the largest is at an end.
    const bool convex = noise[0] <= kConvexNoise && noise[kLevels - 1] <= kConvexNoise;
    lane.best = convex && !last.tied ? m : -1;
    lane.tied = convex && last.tied ? m : -1;
}

QDP_TARGET_FMA int trellis_lane_step(TrellisLane& lane, const TrellisHistory& history, int i,
                                     std::uint8_t* from, int stride) {
    if (lane.at < i - 1) trellis_lane_rebuild(lane, history, i - 1);
    const Sums sums{history};
    const double c = sums.scaled(i);
    std::uint8_t priors[kLevels];
    double noise[kLevels];
    std::int64_t bits[kLevels];
    for (int level = 0; level < kLevels; ++level) {
        // Where m is alone, the survivors are those of the nearest priors
        // to it (see TrellisLane); where two neighbours tie exactly in exact
        // sums (silence, often), those of tied_prior; else the tie rule picks
        // them, certainly where the pass is rough.
        const int prior = lane.best >= 0                     ? prior_of(lane.best, level)
                          : lane.tied >= 0 && !sums.rough() ? tied_prior(lane, lane.tied, level)
                                                            : surviving_prior(lane.noise, lane.bits, level, [&](int a, int b) {
                                    if (sums.rough() && !proven_same(lane, a, b) &&
                                        !certainly_apart(lane.noise[a], lane.radius[a], lane.noise[b], lane.radius[b]))
                                        lane.unsure = true;
                                });
        noise[level] = sums.add(lane.noise[prior], level, c);
        bits[level] = lane.bits[prior] + delta_code(level - prior).bits();
        priors[level] = static_cast<std::uint8_t>(prior);
    }
    if (sums.rough()) {
        // Two survivors are the same where their priors are (the same one,
        // or proven equal) and so are their errors, in the exact arithmetic.
        const double exact_c =
            scaled_sample(read_sample(history.samples + 2 * static_cast<std::ptrdiff_t>(i)), history.gain);
        bool same[kLevels];
        same[0] = false;
        for (int level = 1; level < kLevels; ++level)
            same[level] = !std::isinf(noise[level]) && proven_same(lane, priors[level], priors[level - 1]) &&
                          std::fabs(error_of(level, exact_c)) == std::fabs(error_of(level - 1, exact_c));
        // Against the new reference, the first level of least noise: each
        // sum and the reference's took one rounding since their priors.
        int reference = 0;
        for (int level = 1; level < kLevels; ++level) reference = noise[level] < noise[reference] ? level : reference;
        const double shared = lane.radius[priors[reference]] + 2.0 * history.drift;
        double radius[kLevels];
        for (int level = 0; level < kLevels; ++level)
            radius[level] = level == reference || std::isinf(noise[level]) ? 0.0 : lane.radius[priors[level]] + shared;
        std::copy(std::begin(same), std::end(same), lane.same);
        std::copy(std::begin(radius), std::end(radius), lane.radius);
    } else {
        std::fill(std::begin(lane.radius), std::end(lane.radius), 0.0);
        std::fill(std::begin(lane.same), std::end(lane.same), false);
    }
    std::copy(std::begin(noise), std::end(noise), lane.noise);
    std::copy(std::begin(bits), std::end(bits), lane.bits);
    if (from != nullptr)
        for (int level = 0; level < kLevels; ++level) from[level * stride] = priors[level];
    const int followed = lane.best;
    lane.at = i;
    lane.best = trellis_lane_best(lane, sums.rough());
    return followed;
}

QDP_TARGET_FMA double trellis_lane_near(const TrellisHistory& history, int i, int from, bool tied, int level,
                                      int neighbour, double& noise, double& bits) {
    const Sums sums{history};
    const double c = sums.scaled(i);
    const Followed followed(tied ? kTiedBest + from : from);
    // Every candidate's prior is m or one of the tied two, all of the same
    // noise and bits; only the move's code differs.
    const auto bits_to = [&](int to) {
        bool joins = false;
        return bits + delta_code(to - followed.prior(to, joins)).bits();
    };
    if (neighbour < 0) {
        noise = sums.add(noise, level, c);
        bits = bits_to(level);
        return level;
    }
    const int low = std::min(level, neighbour);
    const double low_noise = sums.add(noise, low, c);
    const double high_noise = sums.add(noise, low + 1, c);
    const double low_bits = bits_to(low);
    const double high_bits = bits_to(low + 1);
    if (low_noise == high_noise && low_bits != high_bits) return -1;
    const bool high = high_noise < low_noise;
    noise = high ? high_noise : low_noise;
    bits = high ? high_bits : low_bits;
    if (low_noise == high_noise) return kTiedBest + low;
    return high ? low + 1 : low;
}

void trellis_keep_priors(TrellisPriors& priors, std::int64_t sample, const std::uint8_t* from, int stride) {
    if (priors.overflow || priors.steps.size() >= priors.limit) {
        priors.overflow = true;
        return;
    }
    PlainStepPriors& step = priors.steps.emplace_back();
    step.sample = sample;
    for (int level = 0; level < kLevels; ++level) step.from[static_cast<std::size_t>(level)] = from[level * stride];
}

}  // namespace lanes

}  // namespace qdp
