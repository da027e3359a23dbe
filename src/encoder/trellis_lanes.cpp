// The plain side of the trellis kernels (lanes.h): a lane's level of least
// noise, its other levels rebuilt, and the steps that are not simple, in
// plain code with the plain trellis's arithmetic.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "encoder/lanes.h"
#include "encoder/trellis.h"

namespace qdp {

namespace lanes {

// The sums below which the survivors' noises are certainly strictly convex
// in the level (see TrellisLane), with room for a block of samples more.
static constexpr double kConvexNoise = 0x1p73;

int trellis_lane_best(TrellisLane& lane, bool rough) {
    bool convex = true;  // no level unreached, none too large
    int best = 0;
    for (int level = 0; level < kLevels; ++level) {
        convex &= lane.noise[level] <= kConvexNoise;
        best = lane.noise[level] < lane.noise[best] ? level : best;
    }
    if (!convex) return -1;
    // Strictly convex: only a neighbour can have the same noise.
    const double least = lane.noise[best];
    for (const int next : {best - 1, best + 1}) {
        if (next < 0 || next >= kLevels) continue;
        const bool same = lane.same[next > best ? next : best];
        if (rough && same) return -1;
        if (rough && !certainly_apart(lane.noise[next], lane.radius[next], least, lane.radius[best])) {
            lane.unsure = true;
            return -1;
        }
        if (lane.noise[next] == least) return -1;
    }
    return best;
}

namespace {

int prior_of(int best, int level) { return std::clamp(best, level - kMaxStep, level + kMaxStep); }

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
        return std::fma(error, error, noise);
    }
};

}  // namespace

void trellis_lane_rebuild(TrellisLane& lane, const TrellisHistory& history, int i) {
    const Sums sums{history};
    const auto entry = [&](const double* values, int sample) { return values[sample * history.stride]; };
    // Back from sample i along each survivor's path until it joins m's path,
    // or reaches the snapshot. Off m's path, a path moves by 3 toward it
    // each sample back, always on the same side, so its levels are
    // distinct: at most 16 samples. path[level][k] is the level k samples
    // before i; the path's sums start from its base at sample i - length + 1.
    int path[kLevels][kLevels];
    int length[kLevels];
    int prior[kLevels];
    TrellisLane next;
    int longest = 0;
    const int m = static_cast<int>(entry(history.best, i));
    for (int level = 0; level < kLevels; ++level) {
        int sample = i;
        int at = level;
        int n = 0;
        double base = 0.0;  // the radius where the path starts
        for (;;) {
            path[level][n++] = at;
            const bool first = sample - 1 == lane.at;
            const int best = first ? lane.best : static_cast<int>(entry(history.best, sample - 1));
            prior[level] = prior_of(best, at);
            if (first) {
                next.noise[level] = lane.noise[prior[level]];
                next.bits[level] = lane.bits[prior[level]];
                base = lane.radius[prior[level]] + lane.radius[lane.best];
                break;
            }
            if (prior[level] == best) {
                next.noise[level] = entry(history.noise, sample - 1);
                next.bits[level] = static_cast<std::int64_t>(entry(history.bits, sample - 1));
                break;
            }
            at = prior[level];
            --sample;
        }
        length[level] = n;
        longest = std::max(longest, n);
        // Against m's path, which is the reference: both sums took n samples
        // apart since their common start.
        next.radius[level] = level == m ? 0.0 : base + 2.0 * n * history.drift;
    }
    // Forward again, adding each path's squares in the order the trellis did;
    // sample by sample, so that the levels' sums, each a chain of its own,
    // overlap.
    for (int back = longest - 1; back >= 0; --back) {
        const double c = sums.scaled(i - back);
        for (int level = 0; level < kLevels; ++level) {
            if (back >= length[level]) continue;
            const int at = path[level][back];
            next.noise[level] = sums.add(next.noise[level], at, c);
            next.bits[level] += delta_code(at - prior[level]).bits();
            prior[level] = at;
        }
    }
    next.at = i;
    next.unsure = lane.unsure;
    std::fill(std::begin(next.same), std::end(next.same), false);
    // Every step since the snapshot was simple, so m is the one level of
    // least noise; only the sums' size is left to check, and by convexity
    // the largest is at an end.
    const bool convex = next.noise[0] <= kConvexNoise && next.noise[kLevels - 1] <= kConvexNoise;
    next.best = convex ? m : -1;
    lane = next;
}

int trellis_lane_step(TrellisLane& lane, const TrellisHistory& history, int i, std::uint8_t* from, int stride) {
    if (lane.at < i - 1) trellis_lane_rebuild(lane, history, i - 1);
    const Sums sums{history};
    const double c = sums.scaled(i);
    std::uint8_t priors[kLevels];
    TrellisLane next;
    next.unsure = lane.unsure;
    for (int level = 0; level < kLevels; ++level) {
        // Where m is alone, the survivors are those of the nearest priors
        // to it (see TrellisLane); else the tie rule picks them, certainly
        // where the pass is rough.
        const int prior = lane.best >= 0 ? prior_of(lane.best, level)
                                         : surviving_prior(lane.noise, lane.bits, level, [&](int a, int b) {
                                               if (sums.rough() && !proven_same(lane, a, b) &&
                                                   !certainly_apart(lane.noise[a], lane.radius[a], lane.noise[b],
                                                                    lane.radius[b]))
                                                   next.unsure = true;
                                           });
        next.noise[level] = sums.add(lane.noise[prior], level, c);
        next.bits[level] = lane.bits[prior] + delta_code(level - prior).bits();
        priors[level] = static_cast<std::uint8_t>(prior);
    }
    if (sums.rough()) {
        // Two survivors are the same where their priors are (the same one,
        // or proven equal) and so are their errors, in the exact arithmetic.
        const double exact_c = scaled_sample(read_sample(history.samples + 2 * static_cast<std::ptrdiff_t>(i)),
                                             history.gain);
        next.same[0] = false;
        for (int level = 1; level < kLevels; ++level)
            next.same[level] = !std::isinf(next.noise[level]) && proven_same(lane, priors[level], priors[level - 1]) &&
                               std::fabs(error_of(level, exact_c)) == std::fabs(error_of(level - 1, exact_c));
        // Against the new reference, the first level of least noise: each
        // sum and the reference's took one rounding since their priors.
        int reference = 0;
        for (int level = 1; level < kLevels; ++level)
            reference = next.noise[level] < next.noise[reference] ? level : reference;
        const double shared = lane.radius[priors[reference]] + 2.0 * history.drift;
        for (int level = 0; level < kLevels; ++level)
            next.radius[level] = level == reference || std::isinf(next.noise[level])
                                     ? 0.0
                                     : lane.radius[priors[level]] + shared;
    } else {
        std::fill(std::begin(next.radius), std::end(next.radius), 0.0);
        std::fill(std::begin(next.same), std::end(next.same), false);
    }
    if (from != nullptr)
        for (int level = 0; level < kLevels; ++level) from[level * stride] = priors[level];
    const int followed = lane.best;
    next.at = i;
    next.best = trellis_lane_best(next, sums.rough());
    lane = next;
    return followed;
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
