// Passes split over time (see split.h): the bound that says a pass's sums
// stay exact, its pieces, and their join.
#include "optimal/split.h"

#include <algorithm>
#include <cmath>

#include "standard/room.h"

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

}  // namespace qdp
