// The plain side of the trellis kernels (lanes.h): a lane's level of least
// noise, its other levels rebuilt, and the steps that are not simple, in
// plain code with the plain trellis's arithmetic.
#include <algorithm>
#include <bit>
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

namespace {

int anchored_order(const TrellisLane& lane, int a, int b, double gain);

// What anchored_order returns where the order is not certain.
constexpr int kUnknown = 2;

// The plain steps a lane keeps its exact sums for after it was anchored.
constexpr int kAnchorSteps = 64;

// trellis_lane_best; `gain` is the lane's, for anchored_order.
int lane_best(TrellisLane& lane, bool rough, double gain) {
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
            // Where the exact sums put the neighbour certainly above m, m
            // is alone; where they put it level or below, the next step is
            // a plain one, which finds the survivors by the exact order.
            const int order = anchored_order(lane, next, m, gain);
            if (order == 1) continue;
            if (order == kUnknown) lane.unsure = true;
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

}  // namespace

int trellis_lane_best(TrellisLane& lane, bool rough) {
    // Only a plain step anchors a lane (and passes its gain on).
    lane.anchored = false;
    return lane_best(lane, rough, 0.0);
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

// A rough pass knows its survivors' noises only within their radii, yet at
// an onset after near silence two survivors' exact sums are often equal, or
// an ulp apart, with both paths from one level a few plain steps back: the
// same squares in another order. Their order is still known. An exact sum
// n + x^2 (64-bit significand, then double) that stays in n's binade, of
// unit u, adds to n an amount that depends on x and on the parity of n / u
// alone: n has no bits below u, and only the last rounding's tie to even
// sees n's last one. So from the start of a run of plain steps each
// survivor keeps the level it descends from (its anchor), and its exact sum
// from there is run twice, from the anchor's rough noise made even and
// made odd (rough noise, or a unit above it). The exact sums along the
// same paths differ from those by the same even number of units, as long
// as all stay in the binade; where both runs order two survivors alike, so
// do the exact sums.
void anchor_lane(TrellisLane& lane) {
    for (int level = 0; level < kLevels; ++level) {
        lane.anchor[level] = -1;
        const double r = lane.noise[level];
        double starts[2];
        if (!exact::parity_starts(r, starts)) continue;
        lane.anchor[level] = level;
        lane.anchor_noise[level] = r;
        lane.exact[0][level] = starts[0];
        lane.exact[1][level] = starts[1];
    }
    lane.anchored = true;
    lane.anchor_age = 0;
}

// How far a rough noise r at `gain` may lie from the exact sum along the
// same path: its at most 2^30 samples' roundings, 2^-53 of r each in either
// sum, and the squares' differences, of level errors at most
// d = 2^-51 (34816 gain + 32768) apart, so 2d times the errors' sum (at
// most 2^15 sqrt(r) by Cauchy-Schwarz) and d^2 a sample. Twice that.
double exact_slack(double r, double gain) {
    const double d = 0x1p-51 * (34816.0 * gain + 32768.0);
    const double s = r * (1.0 + 0x1p-19);
    return 2.0 * (0x1p-22 * s + 0x1p16 * d * std::sqrt(s) + 0x1p30 * d * d);
}

// The order of levels a and b in the exact sums (-1, 0 or 1 as a is below,
// level with or above b) where their anchored sums make it certain, else
// kUnknown.
// Whether the exact sums from anchor x, up to `most`, and those along the
// same paths stay in the anchor's binade, where they differ by a constant.
bool within_binade(const TrellisLane& lane, int x, double most, double gain) {
    const double r = lane.anchor_noise[x];
    const double low = exact::binade(r);
    const double slack = exact_slack(r, gain) + 0x1p-51 * low;
    return r - slack >= low && most + slack < 2.0 * low;
}

int anchored_order(const TrellisLane& lane, int a, int b, double gain) {
    if (!lane.anchored) return kUnknown;
    const int x = lane.anchor[a];
    if (x < 0 || x != lane.anchor[b]) return kUnknown;
    const double most = std::max({lane.exact[0][a], lane.exact[1][a], lane.exact[0][b], lane.exact[1][b]});
    if (!within_binade(lane, x, most, gain)) return kUnknown;
    int order[2];
    for (int parity = 0; parity < 2; ++parity) {
        const double p = lane.exact[parity][a];
        const double q = lane.exact[parity][b];
        order[parity] = p < q ? -1 : (p > q ? 1 : 0);
    }
    return order[0] == order[1] ? order[0] : kUnknown;
}

// Radii from the anchored sums, where every reached level has the same
// anchor: each level's rough difference from the first of least noise
// against the exact one, in the worse parity. The differences are of
// nearby sums, exact in doubles; the last subtraction is rounded once.
// Returns false (and leaves `radius`) where the anchor does not tell.
bool anchored_radii(const TrellisLane& lane, double gain, double (&radius)[kLevels]) {
    if (!lane.anchored) return false;
    int x = -1;
    int reference = -1;
    double most = 0.0;
    for (int level = 0; level < kLevels; ++level) {
        if (std::isinf(lane.noise[level])) continue;
        if (lane.anchor[level] < 0 || (x >= 0 && lane.anchor[level] != x)) return false;
        x = lane.anchor[level];
        most = std::max({most, lane.exact[0][level], lane.exact[1][level]});
        if (reference < 0 || lane.noise[level] < lane.noise[reference]) reference = level;
    }
    if (x < 0 || !within_binade(lane, x, most, gain)) return false;
    double tight[kLevels];
    for (int level = 0; level < kLevels; ++level) {
        tight[level] = 0.0;
        if (std::isinf(lane.noise[level])) continue;
        const double rough = lane.noise[level] - lane.noise[reference];
        for (int parity = 0; parity < 2; ++parity) {
            const double off = std::fabs(rough - (lane.exact[parity][level] - lane.exact[parity][reference]));
            tight[level] = std::max(tight[level], off * (1.0 + 0x1p-50));
        }
    }
    std::copy(std::begin(tight), std::end(tight), radius);
    return true;
}

// The order of levels a and b in the exact sums as a rough pass knows it:
// proven the same, farther apart than their radii, or by their anchored
// sums; where none of these decides, the lane is unsure and the rough
// noises give it.
int rough_order(TrellisLane& lane, int a, int b, double gain) {
    if (proven_same(lane, a, b)) return 0;
    const double x = lane.noise[a];
    const double y = lane.noise[b];
    const int rough = x < y ? -1 : (x > y ? 1 : 0);
    if (certainly_apart(x, lane.radius[a], y, lane.radius[b])) return rough;
    const int order = anchored_order(lane, a, b, gain);
    if (order != kUnknown) return order;
    lane.unsure = true;
    return rough;
}

// surviving_prior in a rough pass, each comparison by rough_order.
int rough_prior(TrellisLane& lane, int level, double gain) {
    const int lowest = std::max(level - kMaxStep, 0);
    const int highest = std::min(level + kMaxStep, kLevels - 1);
    int best = lowest;
    std::int64_t best_bits = lane.bits[lowest] + delta_code(level - lowest).bits();
    for (int prior = lowest + 1; prior <= highest; ++prior) {
        const std::int64_t with = lane.bits[prior] + delta_code(level - prior).bits();
        const int order = rough_order(lane, prior, best, gain);
        if (order < 0 || (order == 0 && with < best_bits)) {
            best = prior;
            best_bits = with;
        }
    }
    return best;
}

// The rebuilt survivors after sample i anchored on m's survivor after
// sample i - longest, where every one's path (path[k][level], the level k
// samples before i, for length[level] samples) joins m's path (which
// follows no tie there); else the lane is left unanchored.
void anchor_on_path(TrellisLane& lane, const TrellisHistory& history, int i, const int (&path)[kLevels][kLevels],
                    const int (&length)[kLevels], int longest) {
    lane.anchored = false;
    const auto entry = [&](const double* values, int sample) { return values[sample * history.stride]; };
    const auto exact_c = [&](int sample) {
        return scaled_sample(read_sample(history.samples + 2 * static_cast<std::ptrdiff_t>(sample)), history.gain);
    };
    const int first = i - longest;
    for (int sample = first; sample < i; ++sample)
        if (Followed(entry(history.best, sample)).tied) return;
    const double r = entry(history.noise, first);
    double starts[2];
    if (!exact::parity_starts(r, starts)) return;
    // m's exact sums after each sample from `first` on, in each parity.
    double on_m[2][kLevels + 1];
    on_m[0][0] = starts[0];
    on_m[1][0] = starts[1];
    for (int sample = first + 1; sample < i; ++sample) {
        const int m = Followed(entry(history.best, sample)).level;
        const double error = error_of(m, exact_c(sample));
        for (int parity = 0; parity < 2; ++parity)
            on_m[parity][sample - first] = add_square(on_m[parity][sample - first - 1], error);
    }
    for (int level = 0; level < kLevels; ++level) {
        const int n = length[level];
        for (int parity = 0; parity < 2; ++parity) {
            double sum = on_m[parity][i - n - first];
            for (int back = n - 1; back >= 0; --back) sum = add_square(sum, error_of(path[back][level], exact_c(i - back)));
            lane.exact[parity][level] = sum;
        }
        lane.anchor[level] = 0;
    }
    lane.anchor_noise[0] = r;
    lane.anchored = true;
    lane.anchor_age = 0;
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
namespace {

// trellis_lane_rebuild; with `anchor`, a rough pass's lane is anchored (see
// anchor_lane) where it can be, on m's path where every survivor's joins it.
QDP_TARGET_FMA void rebuild(TrellisLane& lane, const TrellisHistory& history, int i, bool anchor) {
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
                anchor = false;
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
    lane.anchor_spent = false;
    if (anchor)
        anchor_on_path(lane, history, i, path, length, longest);
    else
        lane.anchored = false;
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

}  // namespace

QDP_TARGET_FMA void trellis_lane_rebuild(TrellisLane& lane, const TrellisHistory& history, int i) {
    rebuild(lane, history, i, false);
}

QDP_TARGET_FMA int trellis_lane_step(TrellisLane& lane, const TrellisHistory& history, int i,
                                     std::uint8_t* from, int stride) {
    const bool anchors = history.drift > 0.0 && !history.floating;
    if (lane.at < i - 1) rebuild(lane, history, i - 1, anchors);
    const Sums sums{history};
    const double c = sums.scaled(i);
    // The exact sums cost twice a plain step's own: they are kept only for
    // the first plain steps after simple ones, where the onsets are.
    if (history.drift > 0.0 && lane.anchored && lane.anchor_age >= kAnchorSteps) {
        lane.anchored = false;
        lane.anchor_spent = true;
    }
    if (anchors && !lane.anchored && !lane.anchor_spent) anchor_lane(lane);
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
                          : sums.rough()                    ? rough_prior(lane, level, history.gain)
                                                            : surviving_prior(lane.noise, lane.bits, level, [](int, int) {});
        noise[level] = sums.add(lane.noise[prior], level, c);
        bits[level] = lane.bits[prior] + delta_code(level - prior).bits();
        priors[level] = static_cast<std::uint8_t>(prior);
    }
    const double exact_c =
        scaled_sample(read_sample(history.samples + 2 * static_cast<std::ptrdiff_t>(i)), history.gain);
    if (history.drift > 0.0 && lane.anchored) {
        ++lane.anchor_age;
        int anchor[kLevels];
        double exact[2][kLevels];
        for (int level = 0; level < kLevels; ++level) {
            const int prior = priors[level];
            anchor[level] = std::isinf(noise[level]) ? -1 : lane.anchor[prior];
            for (int parity = 0; parity < 2; ++parity)
                exact[parity][level] =
                    anchor[level] < 0 ? 0.0 : add_square(lane.exact[parity][prior], error_of(level, exact_c));
        }
        std::copy(std::begin(anchor), std::end(anchor), lane.anchor);
        for (int parity = 0; parity < 2; ++parity)
            std::copy(std::begin(exact[parity]), std::end(exact[parity]), lane.exact[parity]);
    }
    std::copy(std::begin(noise), std::end(noise), lane.noise);
    std::copy(std::begin(bits), std::end(bits), lane.bits);
    if (sums.rough()) {
        // Two survivors are the same where their priors are (the same one,
        // or proven equal) and so are their errors, in the exact arithmetic.
        bool same[kLevels];
        same[0] = false;
        for (int level = 1; level < kLevels; ++level)
            same[level] = !std::isinf(noise[level]) && proven_same(lane, priors[level], priors[level - 1]) &&
                          std::fabs(error_of(level, exact_c)) == std::fabs(error_of(level - 1, exact_c));
        // Each sum took one rounding since its prior's: two levels'
        // difference moves by two drifts at most, one for each. (Measured
        // against a reference of radius 0 instead, every level would take
        // on the reference's prior's radius too, which doubles the radii
        // in a run of plain steps where the reference moves.)
        double radius[kLevels];
        for (int level = 0; level < kLevels; ++level)
            radius[level] = std::isinf(noise[level]) ? 0.0 : lane.radius[priors[level]] + history.drift;
        std::copy(std::begin(same), std::end(same), lane.same);
        std::copy(std::begin(radius), std::end(radius), lane.radius);
        // Where every survivor descends from one anchor, the exact
        // differences are known and the radii shrink to their rough ones'
        // distance from them.
        anchored_radii(lane, history.gain, lane.radius);
    } else {
        std::fill(std::begin(lane.radius), std::end(lane.radius), 0.0);
        std::fill(std::begin(lane.same), std::end(lane.same), false);
    }
    if (from != nullptr)
        for (int level = 0; level < kLevels; ++level) from[level * stride] = priors[level];
    const int followed = lane.best;
    lane.at = i;
    lane.best = lane_best(lane, sums.rough(), history.gain);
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
