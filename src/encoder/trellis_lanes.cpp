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

int trellis_lane_best(const TrellisLane& lane) {
    bool convex = true;  // no level unreached, none too large
    int best = 0;
    for (int level = 0; level < kLevels; ++level) {
        convex &= lane.noise[level] <= kConvexNoise;
        best = lane.noise[level] < lane.noise[best] ? level : best;
    }
    if (!convex) return -1;
    // Strictly convex: only a neighbour can have the same noise.
    const double least = lane.noise[best];
    if ((best > 0 && lane.noise[best - 1] == least) || (best < kLevels - 1 && lane.noise[best + 1] == least)) return -1;
    return best;
}

namespace {

int prior_of(int best, int level) { return std::clamp(best, level - kMaxStep, level + kMaxStep); }

// level_error, sooner: from |c| >= 16 on the difference is exact with a
// 64-bit significand (both are multiples of c's unit, at least 2^-48, and
// it is below 2^64 of them), so its rounding to double is the one
// subtraction.
double error_of(int level, double c) {
    return std::fabs(c) >= 16.0 ? static_cast<double>(level_value(level)) - c : level_error(level, c);
}

// The kernel's scaled sample i, which it computes exactly so.
double scaled_at(const TrellisHistory& history, int i) {
    return scaled_sample(read_sample(history.samples + 2 * static_cast<std::ptrdiff_t>(i)), history.gain);
}

}  // namespace

void trellis_lane_rebuild(TrellisLane& lane, const TrellisHistory& history, int i) {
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
    for (int level = 0; level < kLevels; ++level) {
        int sample = i;
        int at = level;
        int n = 0;
        for (;;) {
            path[level][n++] = at;
            const bool first = sample - 1 == lane.at;
            const int best = first ? lane.best : static_cast<int>(entry(history.best, sample - 1));
            prior[level] = prior_of(best, at);
            if (first) {
                next.noise[level] = lane.noise[prior[level]];
                next.bits[level] = lane.bits[prior[level]];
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
    }
    // Forward again, adding each path's squares in the order the trellis did;
    // sample by sample, so that the levels' sums, each a chain of its own,
    // overlap.
    for (int back = longest - 1; back >= 0; --back) {
        const double c = scaled_at(history, i - back);
        for (int level = 0; level < kLevels; ++level) {
            if (back >= length[level]) continue;
            const int at = path[level][back];
            next.noise[level] = add_square(next.noise[level], error_of(at, c));
            next.bits[level] += delta_code(at - prior[level]).bits();
            prior[level] = at;
        }
    }
    next.at = i;
    // Every step since the snapshot was simple, so m is the one level of
    // least noise; only the sums' size is left to check, and by convexity
    // the largest is at an end.
    const bool convex = next.noise[0] <= kConvexNoise && next.noise[kLevels - 1] <= kConvexNoise;
    next.best = convex ? static_cast<int>(entry(history.best, i)) : -1;
    lane = next;
}

int trellis_lane_step(TrellisLane& lane, const TrellisHistory& history, int i, std::uint8_t* from, int stride) {
    if (lane.at < i - 1) trellis_lane_rebuild(lane, history, i - 1);
    const double c = scaled_at(history, i);
    std::uint8_t priors[kLevels];
    TrellisLane next;
    if (lane.best >= 0) {
        // The survivors are those of the nearest priors to m (see
        // TrellisLane); only the next m is unknown.
        for (int level = 0; level < kLevels; ++level) {
            const int prior = prior_of(lane.best, level);
            next.noise[level] = add_square(lane.noise[prior], error_of(level, c));
            next.bits[level] = lane.bits[prior] + delta_code(level - prior).bits();
            priors[level] = static_cast<std::uint8_t>(prior);
        }
    } else {
        TrellisState state;
        std::copy(std::begin(lane.noise), std::end(lane.noise), state.noise.begin());
        std::copy(std::begin(lane.bits), std::end(lane.bits), state.bits.begin());
        trellis_step(state, c, priors);
        std::copy(state.noise.begin(), state.noise.end(), std::begin(next.noise));
        std::copy(state.bits.begin(), state.bits.end(), std::begin(next.bits));
    }
    if (from != nullptr)
        for (int level = 0; level < kLevels; ++level) from[level * stride] = priors[level];
    const int followed = lane.best;
    next.at = i;
    next.best = trellis_lane_best(next);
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
