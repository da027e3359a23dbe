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
    // The scaled samples the paths meet, each made once: a path reaches at
    // most 16 samples back (see below).
    double scaled[kLevels];
    bool made[kLevels] = {};
    const auto c = [&](int sample) {
        const auto k = static_cast<std::size_t>(i - sample);
        if (!made[k]) {
            scaled[k] = scaled_at(history, sample);
            made[k] = true;
        }
        return scaled[k];
    };
    TrellisLane next;
    for (int level = 0; level < kLevels; ++level) {
        // Back from sample i along the survivor's path until it joins m's
        // path, or reaches the snapshot. Off m's path, a path moves by 3
        // toward it each sample back, always on the same side, so the levels
        // are distinct: at most 16 of them.
        int path[kLevels];
        int length = 0;
        int sample = i;
        int at = level;
        double noise = 0.0;
        std::int64_t bits = 0;
        int prior = 0;
        for (;;) {
            path[length++] = at;
            const bool first = sample - 1 == lane.at;
            const int best = first ? lane.best : static_cast<int>(entry(history.best, sample - 1));
            prior = prior_of(best, at);
            if (first) {
                noise = lane.noise[prior];
                bits = lane.bits[prior];
                break;
            }
            if (prior == best) {
                noise = entry(history.noise, sample - 1);
                bits = static_cast<std::int64_t>(entry(history.bits, sample - 1));
                break;
            }
            at = prior;
            --sample;
        }
        // Forward again, adding the squares in the order the trellis did.
        for (int k = length - 1; k >= 0; --k, ++sample) {
            noise = add_square(noise, error_of(path[k], c(sample)));
            bits += delta_code(path[k] - prior).bits();
            prior = path[k];
        }
        next.noise[level] = noise;
        next.bits[level] = bits;
    }
    next.at = i;
    next.best = trellis_lane_best(next);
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
