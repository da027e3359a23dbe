#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/trellis.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct PathCost {
    double noise = 0.0;
    std::int64_t bits = 0;
};

// A path's noise and code bits in the pass's arithmetic, summed in order.
PathCost path_cost(const std::vector<std::int16_t>& samples, double factor, const std::vector<int>& levels) {
    PathCost cost;
    int level = qdp::kStartLevel;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double c = qdp::scaled_sample(samples[i], factor);
        cost.noise = qdp::add_square(cost.noise, qdp::level_error(levels[i], c));
        cost.bits += qdp::delta_code(levels[i] - level).bits();
        level = levels[i];
    }
    return cost;
}

// The survivors' noise and bits where the written path ends.
PathCost optimum(const std::vector<std::int16_t>& samples, double factor) {
    qdp::TrellisState state = qdp::trellis_start();
    for (std::int16_t s : samples) qdp::trellis_step(state, qdp::scaled_sample(s, factor));
    const auto end = static_cast<std::size_t>(qdp::trellis_end(state));
    return {state.noise[end], state.bits[end]};
}

std::vector<int> optimal_path(const std::vector<std::int16_t>& samples, double factor) {
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    std::vector<std::uint8_t> levels(samples.size());
    qdp::optimal_levels(input, factor, levels);
    return {levels.begin(), levels.end()};
}

// The standard pass's levels.
std::vector<int> standard_path(const std::vector<std::int16_t>& samples, double factor) {
    std::vector<int> levels;
    int level = qdp::kStartLevel;
    for (std::int16_t s : samples) {
        level += qdp::quantiz(qdp::target_level(qdp::scaled_sample(s, factor)) - level);
        levels.push_back(level);
    }
    return levels;
}

// Every path the format can express for n samples.
void every_path(std::size_t n, std::vector<int>& path, const std::function<void(const std::vector<int>&)>& visit) {
    if (path.size() == n) {
        visit(path);
        return;
    }
    const int level = path.empty() ? qdp::kStartLevel : path.back();
    for (int next = std::max(0, level - qdp::kMaxStep); next <= std::min(qdp::kLevels - 1, level + qdp::kMaxStep);
         ++next) {
        path.push_back(next);
        every_path(n, path, visit);
        path.pop_back();
    }
}

// Of two paths, the one whose level is lower at the last sample where they
// differ (the tie rule's last key).
bool lower_at_last_difference(const std::vector<int>& a, const std::vector<int>& b) {
    for (std::size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

// Samples that make ties likely: at gain 1, a multiple of 4096 lies halfway
// between two levels, and a repeated value lets paths of equal noise move
// differently.
std::vector<std::int16_t> tie_prone(qdptest::Lcg& rng, std::size_t n) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < n; ++i) {
        switch (rng.next() % 4) {
            case 0:
                samples.push_back(static_cast<std::int16_t>(4096 * static_cast<int>(rng.next() % 16) - 32768));
                break;
            case 1:
                samples.push_back(static_cast<std::int16_t>(2048 * static_cast<int>(rng.next() % 32) - 32768));
                break;
            case 2: samples.push_back(0); break;
            default: samples.push_back(rng.sample()); break;
        }
    }
    return samples;
}

// Against every path: the least noise, and, where the gain makes every sum
// exact, the tie rule (fewest bits, then lower at the last difference).
TEST(Trellis, FindsTheBestOfEveryPathAndKeepsTheTieRule) {
    qdptest::Lcg rng(2024);
    const std::vector<double> exact_gains = {1.0, 2.0, 0.5, 0.25};
    int ties = 0;
    for (int round = 0; round < 240; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(round % 6);
        const std::vector<std::int16_t> samples = tie_prone(rng, n);
        const bool exact = round % 3 != 2;
        const double factor =
            exact ? exact_gains[static_cast<std::size_t>(round) % exact_gains.size()]
                  : std::ldexp(1.0 + (rng.next() % 1000) / 1000.0, static_cast<int>(rng.next() % 8) - 4);
        const PathCost dp = optimum(samples, factor);
        const std::vector<int> chosen = optimal_path(samples, factor);
        const PathCost chosen_cost = path_cost(samples, factor, chosen);
        ASSERT_EQ(chosen_cost.noise, dp.noise) << round;
        ASSERT_EQ(chosen_cost.bits, dp.bits) << round;

        double least = INFINITY;
        std::vector<int> best;  // by the tie rule, among exact sums
        int at_least = 0;
        std::vector<int> path;
        every_path(n, path, [&](const std::vector<int>& p) {
            const PathCost cost = path_cost(samples, factor, p);
            if (cost.noise < least) {
                least = cost.noise;
                at_least = 0;
            }
            if (cost.noise == least) ++at_least;
            if (best.empty()) {
                best = p;
                return;
            }
            const PathCost best_cost = path_cost(samples, factor, best);
            if (cost.noise < best_cost.noise ||
                (cost.noise == best_cost.noise &&
                 (cost.bits < best_cost.bits || (cost.bits == best_cost.bits && lower_at_last_difference(p, best)))))
                best = p;
        });
        ASSERT_EQ(dp.noise, least) << round;
        if (exact) {
            ASSERT_EQ(chosen, best) << round;
            if (at_least > 1) ++ties;
        }
    }
    // The inputs must exercise the tie rule, not just the least noise.
    EXPECT_GT(ties, 20);
}

// The worked example's samples: the standard path's every step is the best
// one there, so the optimum has the same noise; a constant between two
// levels is where the standard pass falls short.
TEST(Trellis, WorkedExamples) {
    const std::vector<std::int16_t> every_difference = {2049, 6145, 2049, 14337, 2049, 10241, 2049};
    EXPECT_EQ(optimum(every_difference, 1.0).noise, 7.0);
    EXPECT_EQ(optimal_path(every_difference, 1.0), standard_path(every_difference, 1.0));
    // c = 4095: the standard pass targets level 8 (value 0); level 9 (4096) is
    // one away.
    const std::vector<std::int16_t> just_below(5, 2047);
    EXPECT_EQ(optimal_path(just_below, 1.0), std::vector<int>(5, 9));
    EXPECT_EQ(optimum(just_below, 1.0).noise, 5.0);
    // Zero at gain 1 is c = 2048, halfway between levels 8 and 9: every mix
    // of the two has the same noise and bits, and the lower level wins.
    EXPECT_EQ(optimal_path({0, 0, 0}, 1.0), std::vector<int>(3, 8));
    EXPECT_EQ(optimum({0, 0, 0}, 1.0).bits, 6);
}

// At every gain the standard path is one of the candidates, summed the same
// way: the optimum's noise is at most the standard pass's own, and so its
// SNR at least the standard one.
TEST(Trellis, NeverWorseThanTheStandardPass) {
    qdptest::Lcg rng(77);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + rng.next() % 400;
        std::vector<std::int16_t> samples;
        const int kind = round % 4;
        std::int16_t held = rng.sample();
        for (std::size_t i = 0; i < n; ++i) {
            if (kind == 0) samples.push_back(rng.sample());
            if (kind == 1)
                samples.push_back(static_cast<std::int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i))));
            if (kind == 2) samples.push_back(held);
            if (kind == 3) samples.push_back(static_cast<std::int16_t>((rng.next() % 64) * (rng.next() % 2 ? 1 : -1)));
        }
        const double factor = std::ldexp(1.0 + (rng.next() % 100000) / 100000.0, static_cast<int>(rng.next() % 17) - 9);
        const Bytes file = qdptest::wav_bytes(samples);
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};

        const PathCost standard = path_cost(samples, factor, standard_path(samples, factor));
        const PathCost dp = optimum(samples, factor);
        ASSERT_LE(dp.noise, standard.noise) << round << " at " << factor;
        const qdp::Measure plain = qdp::measure(input, factor);
        const qdp::Measure optimal = qdp::measure_optimal(input, factor);
        ASSERT_FALSE(optimal.snr < plain.snr) << round << " at " << factor;
        // The standard path's noise in this arithmetic is the standard pass's.
        const double signal_energy = [&] {
            double signal = 0.0;
            for (std::int16_t s : samples) signal = qdp::add_square(signal, qdp::scaled_sample(s, factor));
            return signal;
        }();
        ASSERT_EQ(qdp::snr_db(signal_energy, standard.noise), plain.snr) << round;
    }
}

// Inputs longer than a block of decisions: the blocks traced back one by
// one, each run again from its saved survivors, give the path that one
// traceback over every decision gives, and the payload writes it.
TEST(Trellis, BlockByBlockTracebackIsTheWholeOne) {
    qdptest::Lcg rng(5);
    for (const std::size_t n : {std::size_t{1}, std::size_t{qdp::kTraceBlock}, std::size_t{qdp::kTraceBlock + 1},
                                std::size_t{3 * qdp::kTraceBlock + 17}}) {
        std::vector<std::int16_t> samples;
        for (std::size_t i = 0; i < n; ++i)
            samples.push_back(static_cast<std::int16_t>(12000.0 * std::sin(0.013 * static_cast<double>(i)) +
                                                        static_cast<double>(rng.next() % 3000)));
        const double factor = 1.37;
        // Every decision kept.
        std::vector<std::uint8_t> from(n * qdp::kLevels);
        qdp::TrellisState state = qdp::trellis_start();
        for (std::size_t i = 0; i < n; ++i)
            qdp::trellis_step(state, qdp::scaled_sample(samples[i], factor), from.data() + i * qdp::kLevels);
        std::vector<int> whole(n);
        int level = qdp::trellis_end(state);
        for (std::size_t i = n; i-- > 0;) {
            whole[i] = level;
            level = from[i * qdp::kLevels + static_cast<std::size_t>(level)];
        }
        EXPECT_EQ(level, qdp::kStartLevel) << n;
        EXPECT_EQ(optimal_path(samples, factor), whole) << n;

        // The payload decodes to that path, and its SNR is the measured one.
        const Bytes file = qdptest::wav_bytes(samples);
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
        Bytes output(n / 2 + 1);
        qdp::Emitter emitter;
        emitter.output = output.data();
        const double snr = qdp::compress_optimal(input, emitter, factor);
        const qdp::Measure measured = qdp::measure_optimal(input, factor);
        EXPECT_EQ(snr, measured.snr) << n;
        EXPECT_EQ(emitter.sizeout, measured.sizeout) << n;
        std::vector<int> decoded;
        const qdp::PayloadSummary summary =
            qdp::decode_payload(std::span<const std::uint8_t>(output.data(), static_cast<std::size_t>(emitter.sizeout)),
                                [&](int l) { decoded.push_back(l); });
        EXPECT_EQ(summary.problem, qdp::Problem::none);
        decoded.resize(n);
        EXPECT_EQ(decoded, whole) << n;
    }
}

}  // namespace
