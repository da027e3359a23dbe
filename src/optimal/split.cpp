// Passes split over time (see split.h): the bound that says a pass's sums
// stay exact, its pieces, and their join.
#include "optimal/split.h"

#include <algorithm>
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

TrellisState shifted_by(TrellisState state, double noise, std::int64_t bits) {
    for (std::size_t level = 0; level < kLevels; ++level) {
        if (std::isinf(state.noise[level])) continue;
        state.noise[level] += noise;
        state.bits[level] += bits;
    }
    return state;
}

}  // namespace

SampleSums sample_sums(const Input& input) {
    // Exact in 64 bits (under 2^30 samples of |a| <= 34815), then rounded
    // up to double.
    std::int64_t square = 0;
    const std::uint8_t* p = input.first_sample();
    for (std::int32_t i = 0; i < input.samples(); ++i, p += 2) {
        const std::int64_t a = read_sample(p) + kOffset;
        square += a * a;
    }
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

void run_time_piece(Kernel kernel, const Input& input, std::span<const double> gains, std::int32_t begin,
                    std::int32_t end, TimePiece& piece) {
    TrellisState start = trellis_start();
    if (begin > 0) start.noise.fill(0.0);
    std::vector<TrellisState> states(gains.size(), start);
    piece.signals.assign(gains.size(), 0.0);
    piece.points.assign(gains.size(), {});
    piece.early.clear();
    const auto advance = [&](std::int32_t at, std::int32_t count) {
        const RoughOutcome more = trellis_advance(kernel, input.first_sample() + 2 * static_cast<std::ptrdiff_t>(at),
                                                  count, gains, states, piece.signals, nullptr, true);
        piece.outcome.unsure |= more.unsure;
        piece.outcome.rounded |= more.rounded;
    };
    std::int32_t at = begin;
    if (begin > 0)
        for (int step = 0; step < kAgreeSteps && at < end; ++step) {
            const std::int32_t count = std::min(kAgreeStep, end - at);
            advance(at, count);
            at += count;
            piece.early.push_back(states);
        }
    while (at < end) {
        const std::int32_t next = std::min(end, (at / kTraceBlock + 1) * kTraceBlock);
        advance(at, next - at);
        at = next;
        if (at < end)
            for (std::size_t g = 0; g < gains.size(); ++g) piece.points[g].push_back(states[g]);
    }
    piece.last = states;
}

void join_time_pieces(Kernel kernel, const Input& input, std::span<const double> gains,
                      std::span<const std::int32_t> begins, std::span<TimePiece> pieces, std::span<Measure> results,
                      std::span<TrellisCheckpoints> checkpoints) {
    const std::int32_t n = input.samples();
    const std::size_t count = gains.size();
    std::vector<TrellisState> states(count, trellis_start());
    std::vector<double> signals(count, 0.0);
    RoughOutcome outcome;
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
        outcome.unsure |= piece.outcome.unsure;
        outcome.rounded |= piece.outcome.rounded;
        for (std::size_t g = 0; g < checkpoints.size(); ++g) checkpoints[g].starts.push_back(states[g]);
        // The true pass from the piece's start, until every lane agrees with
        // the piece but for its constants.
        std::vector<double> scratch(count, 0.0);
        std::vector<double> noise_shift(count, 0.0);
        std::vector<std::int64_t> bits_shift(count, 0);
        std::int32_t at = begin;
        bool agreed = k == 0;
        for (std::size_t step = 0; !agreed && step < piece.early.size(); ++step) {
            const std::int32_t steps = std::min(kAgreeStep, end - at);
            const RoughOutcome more =
                trellis_advance(kernel, input.first_sample() + 2 * static_cast<std::ptrdiff_t>(at), steps, gains,
                                states, scratch, nullptr, true);
            outcome.unsure |= more.unsure;
            outcome.rounded |= more.rounded;
            at += steps;
            agreed = true;
            for (std::size_t g = 0; g < count && agreed; ++g)
                agreed = shifted(states[g], piece.early[step][g], noise_shift[g], bits_shift[g]);
        }
        if (agreed) {
            for (std::size_t g = 0; g < count; ++g) {
                states[g] = shifted_by(piece.last[g], noise_shift[g], bits_shift[g]);
                for (const TrellisState& point : piece.points[g])
                    if (g < checkpoints.size()) checkpoints[g].starts.push_back(shifted_by(point, noise_shift[g], bits_shift[g]));
            }
        } else {
            // No agreement yet: the rest of the piece in turn.
            while (at < end) {
                const std::int32_t next = std::min(end, (at / kTraceBlock + 1) * kTraceBlock);
                const RoughOutcome more =
                    trellis_advance(kernel, input.first_sample() + 2 * static_cast<std::ptrdiff_t>(at), next - at,
                                    gains, states, scratch, nullptr, true);
                outcome.unsure |= more.unsure;
                outcome.rounded |= more.rounded;
                at = next;
                if (at < end)
                    for (std::size_t g = 0; g < checkpoints.size(); ++g) checkpoints[g].starts.push_back(states[g]);
            }
        }
        for (std::size_t g = 0; g < count; ++g) signals[g] += piece.signals[g];
    }
    // Every sum exact, as splits_over_time promised; else the pass in turn.
    bool exact = outcome.rounded == 0 && outcome.unsure == 0;
    for (std::size_t g = 0; g < count && exact; ++g) exact = exact_signal(gains[g], signals[g]);
    if (!exact) {
        measure_optimal_group(kernel, input, gains, results, checkpoints, true);
        return;
    }
    finish_group(kernel, input, gains, states, signals, outcome, results, checkpoints, true);
}

namespace {

// A bound on every noise of the pass at `gain` (see SampleSums), with room
// for the roundings of a pass of up to 2^30 samples.
double pass_floor(const SampleSums& sums, double gain) {
    const double square = (34816.0 * gain + 32768.0) * (34816.0 * gain + 32768.0);
    return (gain * gain * sums.square + 8.0 * square) * (1.0 + 0x1p-20);
}

// Whether, back from the end of a window whose decisions in short are
// `true_before` (the true pass's) and `own_before` (a piece's), every
// survivor of the true pass descends from one, and every decision since
// then is the same in both.
bool same_since_one(std::span<const std::uint8_t> true_before, const lanes::TrellisPriors& true_priors,
                    std::span<const std::uint8_t> own_before, const lanes::TrellisPriors& own_priors) {
    auto true_plain = true_priors.steps.crbegin();
    auto own_plain = own_priors.steps.crbegin();
    const auto plain = [](std::uint8_t entry, auto& at, const auto& end) -> const lanes::PlainStepPriors* {
        if (entry != lanes::kPlainStep) return nullptr;
        return at == end ? nullptr : &*at++;
    };
    unsigned descend = (1u << kLevels) - 1u;  // the levels the window's end descends from
    for (std::size_t i = true_before.size(); i-- > 0;) {
        const lanes::PlainStepPriors* a = plain(true_before[i], true_plain, true_priors.steps.crend());
        const lanes::PlainStepPriors* b = plain(own_before[i], own_plain, own_priors.steps.crend());
        if ((true_before[i] == lanes::kPlainStep && a == nullptr) || (own_before[i] == lanes::kPlainStep && b == nullptr))
            return false;
        const std::array<std::uint8_t, kLevels> priors = short_priors(true_before[i], a);
        if (priors != short_priors(own_before[i], b)) return false;
        unsigned before = 0;
        for (int level = 0; level < kLevels; ++level)
            if ((descend >> level) & 1u) before |= 1u << priors[static_cast<std::size_t>(level)];
        descend = before;
        if ((descend & (descend - 1u)) == 0) return true;
    }
    return false;
}

// The piece's state shifted to the true pass's: `noise` and `bits` more at
// every reached level, each radius widened by its sum's rounding.
TrellisState lifted(TrellisState state, double noise, std::int64_t bits) {
    for (std::size_t level = 0; level < kLevels; ++level) {
        if (std::isinf(state.noise[level])) continue;
        state.noise[level] += noise;
        state.bits[level] += bits;
        state.radius[level] += 0x1p-52 * state.noise[level];
    }
    return state;
}

}  // namespace

bool floats_over_time(Kernel kernel, const SampleSums& sums, double gain) {
    int k = 0;
    return std::frexp(gain, &k) != 0.5 && trellis_floats(kernel, gain) && !rough_pass_unsure(gain) &&
           !silence_ties(gain) && pass_floor(sums, gain) < 0x1p72;
}

void run_floating_piece(Kernel kernel, const Input& input, const SampleSums& sums, double gain, std::int32_t begin,
                        std::int32_t end, FloatingPiece& piece) {
    const auto at_sample = [&](std::int32_t i) { return input.first_sample() + 2 * static_cast<std::ptrdiff_t>(i); };
    TrellisState state = trellis_start();
    piece.points.clear();
    piece.signal = 0.0;
    piece.outcome = {};
    piece.before.clear();
    piece.priors = {};
    const double floor = begin > 0 ? pass_floor(sums, gain) : 0.0;
    std::int32_t at = begin;
    if (begin > 0) {
        state.noise.fill(0.0);
        const std::int32_t count = std::min(kFloatWindow, end - begin);
        resize_for(piece.before, static_cast<std::size_t>(count), "the trellis decisions");
        trellis_advance_floating(kernel, at_sample(at), count, gain, state, piece.signal, floor, piece.before.data(),
                                 &piece.priors);
        at += count;
        piece.window = state;
    }
    while (at < end) {
        const std::int32_t next = std::min(end, (at / kTraceBlock + 1) * kTraceBlock);
        const RoughOutcome more = trellis_advance_floating(kernel, at_sample(at), next - at, gain, state, piece.signal, floor);
        piece.outcome.unsure |= more.unsure;
        piece.outcome.rounded |= more.rounded;
        at = next;
        if (at < end) piece.points.push_back(state);
    }
    piece.last = state;
}

std::size_t join_floating_pieces(Kernel kernel, const Input& input, double gain, std::span<const std::int32_t> begins,
                          std::span<FloatingPiece> pieces, Measure& result, TrellisCheckpoints* checkpoints) {
    const auto at_sample = [&](std::int32_t i) { return input.first_sample() + 2 * static_cast<std::ptrdiff_t>(i); };
    const std::int32_t n = input.samples();
    TrellisState state = trellis_start();
    double signal = 0.0;
    RoughOutcome outcome;
    const auto add = [&](const RoughOutcome& more) {
        outcome.unsure |= more.unsure;
        outcome.rounded |= more.rounded;
    };
    // How far the shifted noises may lie from the exact ones beyond a rough
    // pass's own roundings: the radii at each join and the shifts' rounding.
    double slack = 0.0;
    std::size_t shifted_pieces = 0;
    if (checkpoints != nullptr) {
        checkpoints->gain = gain;
        checkpoints->starts.clear();
        reserve_for(checkpoints->starts, static_cast<std::size_t>((n + kTraceBlock - 1) / kTraceBlock),
                    "the trellis survivors");
    }
    const auto keep = [&](const TrellisState& point) {
        if (checkpoints != nullptr) checkpoints->starts.push_back(point);
    };
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        FloatingPiece& piece = pieces[k];
        const std::int32_t begin = begins[k];
        const std::int32_t end = k + 1 < pieces.size() ? begins[k + 1] : n;
        keep(state);
        signal += piece.signal;
        if (k == 0) {
            add(piece.outcome);
            for (const TrellisState& point : piece.points) keep(point);
            state = piece.last;
            continue;
        }
        // The true pass over the window, its decisions kept.
        const auto count = static_cast<std::int32_t>(piece.before.size());
        std::vector<std::uint8_t> before;
        resize_for(before, piece.before.size(), "the trellis decisions");
        lanes::TrellisPriors priors;
        double scratch = 0.0;
        const RoughOutcome window =
            trellis_advance_floating(kernel, at_sample(begin), count, gain, state, scratch, 0.0, before.data(), &priors);
        add(window);
        bool joined = window.unsure == 0 && piece.outcome.unsure == 0 && !priors.overflow && !piece.priors.overflow &&
                      same_since_one(before, priors, piece.before, piece.priors);
        // One path since: the same reached levels, each the same number of
        // bits apart.
        std::size_t ref = 0;
        for (std::size_t level = 1; level < kLevels; ++level)
            if (state.noise[level] < state.noise[ref]) ref = level;
        const double noise = state.noise[ref] - piece.window.noise[ref];
        const std::int64_t bits = state.bits[ref] - piece.window.bits[ref];
        double widest = 0.0;
        for (std::size_t level = 0; level < kLevels && joined; ++level) {
            joined = std::isinf(state.noise[level]) == std::isinf(piece.window.noise[level]) &&
                     (std::isinf(state.noise[level]) || state.bits[level] - piece.window.bits[level] == bits);
            if (!std::isinf(piece.window.noise[level])) widest = std::max(widest, piece.window.radius[level]);
        }
        if (joined) {
            add(piece.outcome);
            for (const TrellisState& point : piece.points) keep(lifted(point, noise, bits));
            state = lifted(piece.last, noise, bits);
            double largest = 0.0;
            for (const double v : state.noise)
                if (!std::isinf(v)) largest = std::max(largest, v);
            slack += 2.0 * widest + 0x1p-52 * (std::fabs(noise) + largest);
            ++shifted_pieces;
            continue;
        }
        // Not joined: the true pass on through the piece.
        for (std::int32_t at = begin + count; at < end;) {
            const std::int32_t next = std::min(end, (at / kTraceBlock + 1) * kTraceBlock);
            add(trellis_advance_floating(kernel, at_sample(at), next - at, gain, state, scratch, 0.0));
            at = next;
            if (at < end) keep(state);
        }
    }
    const double gains[1] = {gain};
    finish_group(kernel, input, gains, std::span<const TrellisState>(&state, 1), std::span<const double>(&signal, 1),
                 outcome, std::span<Measure>(&result, 1),
                 checkpoints != nullptr ? std::span<TrellisCheckpoints>(checkpoints, 1) : std::span<TrellisCheckpoints>{},
                 true);
    if (result.error > 0.0) {
        double least = std::numeric_limits<double>::infinity();
        for (const double v : state.noise) least = std::min(least, v);
        const double units = least > 0.0 ? slack / (least * 0x1p-53) : 0.0;
        result.error = rough_optimal_snr_error(n, result.snr, kernel_entry(kernel).rough_extra +
                                                                  4.0 * static_cast<double>(pieces.size()) + units);
    }
    return shifted_pieces;
}

}  // namespace qdp
