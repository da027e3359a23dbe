// Passes split over time (see split.h): the bound that says a pass's sums
// stay exact, its pieces, and their join.
#include "optimal/split.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "standard/room.h"
#include "kernels/kernels.h"

namespace qdp {

namespace {

// The samples a join runs the true pass on at a time, while it looks for
// the piece's own survivors, and how many such steps it looks.
constexpr std::int32_t kAgreeStep = 64;
constexpr int kAgreeSteps = 64;

// Whether `a` is `b` but for one noise and one count of bits more at every
// reached level (and unreached levels alike), and those two.
bool shifted(const TrellisState& a, const TrellisState& b, double& noise, std::int64_t& bits) {
    bool first = true;
    for (std::size_t level = 0; level < kLevels; ++level) {
        const bool unreached = std::isinf(a.noise[level]);
        if (unreached != std::isinf(b.noise[level])) return false;
        if (unreached) continue;
        const double d = a.noise[level] - b.noise[level];
        const std::int64_t e = a.bits[level] - b.bits[level];
        if (first) {
            noise = d;
            bits = e;
            first = false;
        } else if (d != noise || e != bits) {
            return false;
        }
    }
    return !first;
}

// Whether a floating piece's survivors `own` are, shifted by one noise
// and one count of bits (found here), a rough pass's of the true pass's,
// whose rough survivors are `truth`: the same levels reached, the bits
// apart alike, and any two levels' difference in `own` as far from the
// exact one as its radii allow. That is so where own's radii cover how far
// its differences lie from truth's, and truth's radii besides (each
// difference here computed with a rounding or three, which `off` takes in).
bool liftable(const TrellisState& truth, const TrellisState& own, double& noise, std::int64_t& bits) {
    int ref = -1;
    for (int level = 0; level < kLevels; ++level) {
        const auto l = static_cast<std::size_t>(level);
        if (std::isinf(truth.noise[l]) != std::isinf(own.noise[l])) return false;
        if (!std::isinf(truth.noise[l]) && (ref < 0 || truth.noise[l] < truth.noise[static_cast<std::size_t>(ref)]))
            ref = level;
    }
    if (ref < 0) return false;
    const auto r = static_cast<std::size_t>(ref);
    noise = truth.noise[r] - own.noise[r];
    bits = truth.bits[r] - own.bits[r];
    std::array<double, kLevels> apart{};  // own's difference from ref's, less truth's
    std::array<double, kLevels> off{};    // that one's roundings
    for (std::size_t l = 0; l < kLevels; ++l) {
        if (std::isinf(truth.noise[l])) continue;
        if (truth.bits[l] - own.bits[l] != bits) return false;
        apart[l] = (own.noise[l] - own.noise[r]) - (truth.noise[l] - truth.noise[r]);
        off[l] = 0x1p-51 * (own.noise[l] + own.noise[r] + truth.noise[l] + truth.noise[r]);
    }
    for (std::size_t a = 0; a < kLevels; ++a)
        for (std::size_t b = a + 1; b < kLevels; ++b) {
            if (std::isinf(truth.noise[a]) || std::isinf(truth.noise[b])) continue;
            const double need = (std::fabs(apart[a] - apart[b]) + off[a] + off[b] + truth.radius[a] + truth.radius[b]) *
                                (1.0 + 0x1p-50);
            if (!(need <= own.radius[a] + own.radius[b])) return false;
        }
    return true;
}

// A floating piece's state shifted to the true pass's: `noise` and `bits`
// more at every reached level, each radius widened by its sum's rounding.
TrellisState lifted(TrellisState state, double noise, std::int64_t bits) {
    for (std::size_t level = 0; level < kLevels; ++level) {
        if (std::isinf(state.noise[level])) continue;
        state.noise[level] += noise;
        state.bits[level] += bits;
        state.radius[level] += 0x1p-52 * state.noise[level];
    }
    return state;
}

// How much farther a floating piece, lifted from `at` (its state where it
// was joined) by `noise`, takes a lifted noise at its end from the exact
// one: a difference within at's radii, and the shift's roundings.
double lift_slack(const TrellisState& at, const TrellisState& last, double noise) {
    double widest = 0.0;
    double largest = 0.0;
    for (std::size_t level = 0; level < kLevels; ++level) {
        if (!std::isinf(at.noise[level])) widest = std::max(widest, at.radius[level]);
        if (!std::isinf(last.noise[level])) largest = std::max(largest, last.noise[level] + noise);
    }
    return 2.0 * widest + 0x1p-52 * (std::fabs(noise) + largest);
}

TrellisState shifted_by(TrellisState state, double noise, std::int64_t bits) {
    for (std::size_t level = 0; level < kLevels; ++level) {
        if (std::isinf(state.noise[level])) continue;
        state.noise[level] += noise;
        state.bits[level] += bits;
    }
    return state;
}

}  // namespace

SampleSums sample_sums(const Input& input, const RunItems& run) {
    // Exact in 64 bits (under 2^30 samples of |a| <= 34815), then rounded
    // up to double. With b = a + 30720, the sample as an unsigned 16-bit
    // number, Σa² = Σb² - 61440 Σb + n·30720²; each b² fits 32 bits, so
    // the loop runs in vector lanes, and integers add up alike in pieces.
    constexpr std::size_t kPiece = 1 << 20;
    const auto n = static_cast<std::size_t>(input.samples());
    const std::size_t count = (n + kPiece - 1) / kPiece;
    std::vector<std::array<std::uint64_t, 2>> pieces(count, {0, 0});  // Σb², Σb
    run_items(count > 1 ? run : RunItems{}, count, [&](std::size_t j) {
        in_runs<4096>(j * kPiece, std::min(n, (j + 1) * kPiece), [&](std::size_t first, std::size_t length) {
            const std::uint8_t* p = input.first_sample() + 2 * first;
            std::uint64_t squares = 0;
            std::uint64_t sum = 0;
            for (std::size_t k = 0; k < length; ++k) {
                const std::uint32_t b = static_cast<std::uint16_t>(read_sample(p + 2 * k)) ^ 0x8000u;
                squares += b * b;
                sum += b;
            }
            pieces[j][0] += squares;
            pieces[j][1] += sum;
        });
    });
    std::uint64_t squares = 0;
    std::uint64_t sum = 0;
    for (const auto& [piece_squares, piece_sum] : pieces) {
        squares += piece_squares;
        sum += piece_sum;
    }
    const std::uint64_t square = squares - 61440u * sum + std::uint64_t{n} * (30720u * 30720u);
    return {static_cast<double>(square) * (1.0 + 0x1p-50)};
}

bool splits_over_time(const SampleSums& sums, std::span<const double> gains) {
    for (const double gain : gains) {
        int k = 0;
        if (std::frexp(gain, &k) != 0.5 || !fast_gain(gain)) return false;
        --k;  // gain = 2^k
        // Every scaled sample a multiple of 2^k, every level error one of
        // 2^min(k, 12): the sums are exact below 2^53 of those, here with a
        // factor of 2 to spare, and room for the kernel's bound on a block
        // (its noise and the largest squares its 1024 samples could bring,
        // 2^11 of them).
        const int unit = std::min(k, 12);
        const double square = (34816.0 * gain + 32768.0) * (34816.0 * gain + 32768.0);  // the largest
        const double noise = gain * gain * sums.square + 8.0 * square;
        const double block = 0x1p11 * square;
        if (!(2.0 * (noise + block) < std::ldexp(1.0, 53 + 2 * unit))) return false;
        if (!(2.0 * gain * gain * sums.square < std::ldexp(1.0, 53 + 2 * k))) return false;
    }
    return true;
}

std::vector<std::int32_t> time_pieces(std::int32_t samples, unsigned threads) {
    // Pieces of at least four checkpoint blocks, so that the join's few
    // samples are a small part of each.
    const std::int32_t blocks = (samples + kTraceBlock - 1) / kTraceBlock;
    const std::int32_t count = std::max<std::int32_t>(1, std::min<std::int32_t>(static_cast<std::int32_t>(threads), blocks / 4));
    std::vector<std::int32_t> begins;
    for (std::int32_t i = 0; i < count; ++i) begins.push_back(static_cast<std::int32_t>(
        static_cast<std::int64_t>(blocks) * i / count * kTraceBlock));
    return begins;
}

bool near_power_of_two(double gain) {
    int k = 0;
    const double m = std::frexp(gain, &k);
    return m < 0.5 + 0x1p-40 || m > 1.0 - 0x1p-41;
}

bool floats_over_time(Kernel kernel, const SampleSums& sums, double gain) {
    // Nor a gain within a few units of a power of two: it meets exact ties
    // at onsets, which only the true pass decides, from its exact sums.
    return !near_power_of_two(gain) && trellis_floats(kernel, gain) && !silence_ties(gain) &&
           pass_floor(sums, gain) < 0x1p72;
}

double pass_floor(const SampleSums& sums, double gain) {
    // With room for the roundings of up to 2^30 samples' sums.
    const double square = (34816.0 * gain + 32768.0) * (34816.0 * gain + 32768.0);
    return (gain * gain * sums.square + 8.0 * square) * (1.0 + 0x1p-20);
}

void run_time_piece(Kernel kernel, const Input& input, std::span<const double> gains, std::int32_t begin,
                    std::int32_t end, TimePiece& piece, std::span<const double> floors) {
    TrellisState start = trellis_start();
    if (begin > 0) start.noise.fill(0.0);
    std::vector<TrellisState> states(gains.size(), start);
    piece.floating = begin > 0 && !floors.empty();
    if (!piece.floating) floors = {};
    piece.signals.assign(gains.size(), 0.0);
    piece.points.assign(gains.size(), {});
    piece.early.clear();
    piece.unsure.clear();
    piece.outcome = {};
    const auto advance = [&](std::int32_t at, std::int32_t count) {
        const RoughOutcome more = trellis_advance(kernel, input.first_sample() + 2 * static_cast<std::ptrdiff_t>(at),
                                                  count, gains, states, piece.signals, nullptr, true, floors);
        piece.outcome.unsure |= more.unsure;
        piece.outcome.rounded |= more.rounded;
        return more;
    };
    std::int32_t at = begin;
    if (piece.floating) {
        // What the piece decides before its survivors meet the true pass's
        // is its own: the join starts after the window.
        const std::int32_t count = std::min(kFloatWindow, end - at);
        advance(at, count);
        piece.outcome = {};
        at += count;
        piece.early.push_back(states);
    } else if (begin > 0) {
        for (int step = 0; step < kAgreeSteps && at < end; ++step) {
            const std::int32_t count = std::min(kAgreeStep, end - at);
            advance(at, count);
            at += count;
            piece.early.push_back(states);
        }
    }
    while (at < end) {
        const std::int32_t next = std::min(end, (at / kTraceBlock + 1) * kTraceBlock);
        const RoughOutcome more = advance(at, next - at);
        if (piece.floating) piece.unsure.push_back(more.unsure);
        at = next;
        if (at < end)
            for (std::size_t g = 0; g < gains.size(); ++g) piece.points[g].push_back(states[g]);
    }
    piece.last = states;
}

namespace {

// The true pass at `gains` over a floating piece (begun at `begin`, before
// `end`): `states` from the true pass's at its start to those at its end,
// its checkpoints added, `slack` (for each gain) added to. The true pass
// runs the window, and then every stretch between two of the piece's
// states in turn until the piece's state there lifts (liftable), from
// where the piece's own are taken while it was sure of them. Returns the
// samples the true pass ran.
std::int32_t join_floating(Kernel kernel, const Input& input, std::span<const double> gains, std::int32_t begin,
                           std::int32_t end, const TimePiece& piece, std::vector<TrellisState>& states,
                           RoughOutcome& outcome, std::span<TrellisCheckpoints> checkpoints,
                           std::vector<double>& slack) {
    const std::size_t count = gains.size();
    std::vector<double> scratch(count, 0.0);
    std::int32_t ran = 0;
    const auto advance = [&](std::int32_t at, std::int32_t steps) {
        const RoughOutcome more = trellis_advance(kernel, input.first_sample() + 2 * static_cast<std::ptrdiff_t>(at),
                                                  steps, gains, states, scratch, nullptr, true);
        outcome.unsure |= more.unsure;
        outcome.rounded |= more.rounded;
        ran += steps;
    };
    std::int32_t at = begin + std::min(kFloatWindow, end - begin);
    advance(begin, at - begin);
    // The piece's state before stretch i (its last, after the last one).
    const std::size_t stretches = piece.unsure.size();
    const auto own = [&](std::size_t i, std::size_t g) -> const TrellisState& {
        return i == 0 ? piece.early[0][g] : i <= piece.points[g].size() ? piece.points[g][i - 1] : piece.last[g];
    };
    std::vector<double> noise(count, 0.0);
    std::vector<std::int64_t> bits(count, 0);
    bool riding = false;
    for (std::size_t i = 0; i < stretches; ++i) {
        const std::int32_t next = std::min(end, (at / kTraceBlock + 1) * kTraceBlock);
        if (!riding) {
            riding = true;
            for (std::size_t g = 0; g < count && riding; ++g) riding = liftable(states[g], own(i, g), noise[g], bits[g]);
            if (riding)
                for (std::size_t g = 0; g < count; ++g) slack[g] += lift_slack(own(i, g), piece.last[g], noise[g]);
        }
        riding = riding && piece.unsure[i] == 0;
        if (riding) {
            for (std::size_t g = 0; g < count; ++g) states[g] = lifted(own(i + 1, g), noise[g], bits[g]);
            outcome.rounded |= (1u << count) - 1u;
        } else {
            advance(at, next - at);
        }
        at = next;
        if (at < end)
            for (std::size_t g = 0; g < checkpoints.size(); ++g) checkpoints[g].starts.push_back(states[g]);
    }
    return ran;
}

}  // namespace

std::int64_t join_time_pieces(Kernel kernel, const Input& input, std::span<const double> gains,
                              std::span<const std::int32_t> begins, std::span<TimePiece> pieces,
                              std::span<Measure> results, std::span<TrellisCheckpoints> checkpoints) {
    const std::int32_t n = input.samples();
    const std::size_t count = gains.size();
    std::vector<TrellisState> states(count, trellis_start());
    std::vector<double> signals(count, 0.0);
    RoughOutcome outcome;
    std::int64_t ran = 0;
    const bool floating = std::any_of(pieces.begin(), pieces.end(), [](const TimePiece& p) { return p.floating; });
    // How much farther a floating pass's shifted noises may lie from the
    // exact ones than a rough pass's own roundings take them.
    std::vector<double> slack(count, 0.0);
    for (std::size_t g = 0; g < checkpoints.size(); ++g) {
        checkpoints[g].gain = gains[g];
        checkpoints[g].starts.clear();
        reserve_for(checkpoints[g].starts, static_cast<std::size_t>((n + kTraceBlock - 1) / kTraceBlock),
                    "the trellis survivors");
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        TimePiece& piece = pieces[k];
        const std::int32_t begin = begins[k];
        const std::int32_t end = k + 1 < pieces.size() ? begins[k + 1] : n;
        for (std::size_t g = 0; g < checkpoints.size(); ++g) checkpoints[g].starts.push_back(states[g]);
        for (std::size_t g = 0; g < count; ++g) signals[g] += piece.signals[g];
        if (piece.floating) {
            ran += join_floating(kernel, input, gains, begin, end, piece, states, outcome, checkpoints, slack);
            continue;
        }
        // The true pass from the piece's start, until every lane agrees with
        // the piece but for its constants.
        std::vector<double> scratch(count, 0.0);
        std::vector<double> noise_shift(count, 0.0);
        std::vector<std::int64_t> bits_shift(count, 0);
        std::int32_t at = begin;
        bool agreed = k == 0;
        const auto advance = [&](std::int32_t steps) {
            const RoughOutcome more = trellis_advance(kernel, input.first_sample() + 2 * static_cast<std::ptrdiff_t>(at),
                                                      steps, gains, states, scratch, nullptr, true);
            outcome.unsure |= more.unsure;
            outcome.rounded |= more.rounded;
            at += steps;
            ran += steps;
        };
        for (std::size_t step = 0; !agreed && step < piece.early.size(); ++step) {
            advance(std::min(kAgreeStep, end - at));
            agreed = true;
            for (std::size_t g = 0; g < count && agreed; ++g)
                agreed = shifted(states[g], piece.early[step][g], noise_shift[g], bits_shift[g]);
        }
        if (agreed) {
            outcome.unsure |= piece.outcome.unsure;
            outcome.rounded |= piece.outcome.rounded;
            for (std::size_t g = 0; g < count; ++g) {
                states[g] = shifted_by(piece.last[g], noise_shift[g], bits_shift[g]);
                if (g < checkpoints.size())
                    for (const TrellisState& point : piece.points[g])
                        checkpoints[g].starts.push_back(shifted_by(point, noise_shift[g], bits_shift[g]));
            }
        } else {
            // No agreement yet: the rest of the piece in turn.
            while (at < end) {
                advance(std::min(end, (at / kTraceBlock + 1) * kTraceBlock) - at);
                if (at < end)
                    for (std::size_t g = 0; g < checkpoints.size(); ++g) checkpoints[g].starts.push_back(states[g]);
            }
        }
    }
    if (floating) {
        finish_group(kernel, input, gains, states, signals, outcome, results, checkpoints, true);
        for (std::size_t g = 0; g < count; ++g) {
            if (!(results[g].error > 0.0)) continue;
            // The slack in units of the least noise's last place, and a few
            // units for each shift and each piece's signal.
            double least = std::numeric_limits<double>::infinity();
            for (const double v : states[g].noise) least = std::min(least, v);
            const double units = least > 0.0 ? slack[g] / (least * 0x1p-53) : 0.0;
            results[g].error = rough_optimal_snr_error(
                n, results[g].snr, kernel_entry(kernel).rough_extra + 4.0 * static_cast<double>(pieces.size()) + units);
        }
        return ran;
    }
    // Every sum exact, as splits_over_time promised; else the pass in turn.
    bool exact = outcome.rounded == 0 && outcome.unsure == 0;
    for (std::size_t g = 0; g < count && exact; ++g) exact = exact_signal(gains[g], signals[g]);
    if (!exact) {
        measure_optimal_group(kernel, input, gains, results, checkpoints, true);
        return ran;
    }
    finish_group(kernel, input, gains, states, signals, outcome, results, checkpoints, true);
    return ran;
}

}  // namespace qdp
