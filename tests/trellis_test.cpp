#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "standard/encoder.h"
#include "optimal/split.h"
#include "optimal/trellis.h"
#include "support.h"

namespace {

// A kernel's task over `count` samples from `samples`, its lanes' state in
// the vectors (levels by gain, gain fastest).
qdp::lanes::TrellisTask trellis_task(const std::uint8_t* samples, std::int32_t count, std::vector<double>& gains,
                                     std::vector<double>& signal, std::vector<double>& noise,
                                     std::vector<std::int64_t>& bits) {
    qdp::lanes::TrellisTask task;
    task.samples = samples;
    task.count = count;
    task.gains = gains.data();
    task.signal = signal.data();
    task.noise = noise.data();
    task.bits = bits.data();
    return task;
}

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
            if (kind == 3) samples.push_back(static_cast<std::int16_t>(static_cast<int>(rng.next() % 64) * (rng.next() % 2 ? 1 : -1)));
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

// The fast trellis kernels against the plain trellis, bit for bit: every
// level's noise and bits after every chunk of samples (a sample at a time
// at the start), the signal energy, and the decisions of every lane. The
// inputs include runs that tie exactly (exact gains) and nearly (gains an
// ulp or so from them, where the tied paths' sums part in the last bits),
// and enough random ones for the sums the kernels must redo.
TEST(TrellisKernels, EveryStateAndDecisionIsThePlainTrellis) {
    qdptest::Lcg rng(31);
    std::int64_t rounds = 0;
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
        if (entry.trellis == nullptr || !entry.available()) continue;
        for (int round = 0; round < 60; ++round, ++rounds) {
            const std::size_t n = 1 + rng.next() % (round % 3 == 0 ? 40 : 3000);
            const int kind = round % 4;
            std::vector<std::int16_t> samples = kind == 0 ? tie_prone(rng, n) : std::vector<std::int16_t>{};
            for (std::size_t i = 0; i < n && kind != 0; ++i) {
                if (kind == 1) samples.push_back(rng.sample());
                if (kind == 2)
                    samples.push_back(static_cast<std::int16_t>(9000.0 * std::sin(0.021 * static_cast<double>(i)) +
                                                                static_cast<double>(rng.next() % 500)));
                if (kind == 3) samples.push_back(static_cast<std::int16_t>(rng.next() % 64) - 2080);
            }
            const auto width = static_cast<std::size_t>(entry.width);
            const std::size_t count = 1 + rng.next() % width;  // some lanes left free
            std::vector<double> gains;
            for (std::size_t g = 0; g < count; ++g) {
                const double exact = std::ldexp(1.0, static_cast<int>(rng.next() % 5) - 2);
                switch ((round + static_cast<int>(g)) % 3) {
                    case 0: gains.push_back(exact); break;
                    case 1: gains.push_back(std::nextafter(exact, (rng.next() % 2) != 0 ? 0.0 : 16.0)); break;
                    default:
                        gains.push_back(
                            std::ldexp(1.0 + (rng.next() % 100000) / 100000.0, static_cast<int>(rng.next() % 17) - 9));
                }
            }
            const Bytes file = qdptest::wav_bytes(samples);
            const std::uint8_t* first = file.data() + qdp::kInputHeaderSize;
            std::vector<qdp::TrellisState> fast(count, qdp::trellis_start());
            std::vector<qdp::TrellisState> plain(count, qdp::trellis_start());
            std::vector<double> fast_signal(count, 0.0);
            std::vector<double> plain_signal(count, 0.0);
            std::vector<std::uint8_t> fast_from(n * qdp::kLevels);
            std::vector<std::uint8_t> plain_from(n * qdp::kLevels);
            // A rough pass beside them: where it is sure, the same bits at
            // every level and every difference of two noises within the
            // two radii of the exact one.
            std::vector<qdp::TrellisState> rough(count, qdp::trellis_start());
            std::vector<double> rough_signal(count, 0.0);
            unsigned unsure = 0;
            // And an exact pass that keeps no decisions, which takes the
            // steps near halfway and from exact ties in closed form.
            std::vector<qdp::TrellisState> undecided(count, qdp::trellis_start());
            std::vector<double> undecided_signal(count, 0.0);
            for (std::size_t begin = 0; begin < n;) {
                const std::size_t chunk = begin < 8 ? 1 : std::min<std::size_t>(n - begin, 1 + rng.next() % 700);
                const std::uint8_t* at = first + 2 * begin;
                const auto c = static_cast<std::int32_t>(chunk);
                qdp::trellis_advance(entry.kernel, at, c, gains, fast, fast_signal,
                                     fast_from.data() + begin * qdp::kLevels);
                qdp::trellis_advance(qdp::Kernel::plain, at, c, gains, plain, plain_signal,
                                     plain_from.data() + begin * qdp::kLevels);
                unsure |= qdp::trellis_advance(entry.kernel, at, c, gains, rough, rough_signal, nullptr, true).unsure;
                qdp::trellis_advance(entry.kernel, at, c, gains, undecided, undecided_signal);
                begin += chunk;
                for (std::size_t g = 0; g < count; ++g) {
                    if (((unsure >> g) & 1u) != 0) continue;
                    const qdp::TrellisState& r = rough[g];
                    const qdp::TrellisState& p = plain[g];
                    for (std::size_t a = 0; a < qdp::kLevels; ++a) {
                        ASSERT_EQ(r.bits[a], p.bits[a]) << entry.name << " rough, round " << round << " level " << a;
                        ASSERT_EQ(std::isinf(r.noise[a]), std::isinf(p.noise[a])) << entry.name << " " << round;
                        for (std::size_t b = 0; b < a && !std::isinf(p.noise[a]); ++b) {
                            if (std::isinf(p.noise[b])) continue;
                            const long double gap = (static_cast<long double>(r.noise[a]) - r.noise[b]) -
                                                    (static_cast<long double>(p.noise[a]) - p.noise[b]);
                            ASSERT_LE(std::fabs(gap), static_cast<long double>(r.radius[a]) + r.radius[b])
                                << entry.name << " rough, round " << round << " sample " << begin << " levels " << a
                                << " " << b;
                        }
                    }
                }
                for (std::size_t g = 0; g < count; ++g) {
                    ASSERT_EQ(fast_signal[g], plain_signal[g]) << entry.name << " " << round << " " << begin;
                    ASSERT_EQ(undecided_signal[g], plain_signal[g]) << entry.name << " " << round << " " << begin;
                    for (std::size_t l = 0; l < qdp::kLevels; ++l) {
                        ASSERT_EQ(undecided[g].noise[l], plain[g].noise[l])
                            << entry.name << " no decisions, round " << round << " sample " << begin << " gain "
                            << gains[g] << " level " << l;
                        ASSERT_EQ(undecided[g].bits[l], plain[g].bits[l])
                            << entry.name << " no decisions, round " << round << " sample " << begin << " level " << l;
                        ASSERT_EQ(fast[g].noise[l], plain[g].noise[l])
                            << entry.name << " round " << round << " sample " << begin << " gain " << gains[g]
                            << " level " << l;
                        ASSERT_EQ(fast[g].bits[l], plain[g].bits[l])
                            << entry.name << " round " << round << " sample " << begin << " level " << l;
                    }
                }
            }
            ASSERT_EQ(fast_from, plain_from) << entry.name << " " << round;
            // The row's own decisions in every lane (trellis_advance gives
            // one gain to the narrowest row), and its pair trellis's.
            const auto every_lane = [&](void (*trellis)(qdp::lanes::TrellisTask&), std::size_t lane_count) {
                std::vector<double> lane_gains(lane_count);
                for (std::size_t lane = 0; lane < lane_count; ++lane) lane_gains[lane] = gains[lane % count];
                std::vector<double> noise(qdp::kLevels * lane_count);
                std::vector<std::int64_t> bits(noise.size());
                std::vector<double> signal(lane_count, 0.0);
                for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = qdp::trellis_start().noise[i / lane_count];
                std::vector<std::uint8_t> from(n * qdp::kLevels * lane_count);
                qdp::lanes::TrellisTask task =
                    trellis_task(first, static_cast<std::int32_t>(n), lane_gains, signal, noise, bits);
                task.from = from.data();
                trellis(task);
                for (std::size_t lane = 0; lane < lane_count; ++lane) {
                    qdp::TrellisState state = qdp::trellis_start();
                    std::vector<std::uint8_t> expected(qdp::kLevels);
                    for (std::size_t i = 0; i < n; ++i) {
                        qdp::trellis_step(state, qdp::scaled_sample(samples[i], lane_gains[lane]), expected.data());
                        for (std::size_t l = 0; l < qdp::kLevels; ++l)
                            ASSERT_EQ(from[(i * qdp::kLevels + l) * lane_count + lane], expected[l])
                                << entry.name << " round " << round << " lane " << lane << " sample " << i;
                    }
                    for (std::size_t l = 0; l < qdp::kLevels; ++l)
                        ASSERT_EQ(noise[l * lane_count + lane], state.noise[l]) << entry.name << " " << round;
                }
            };
            every_lane(entry.trellis, width);
            if (HasFatalFailure()) return;
            if (entry.trellis_pair != nullptr) every_lane(entry.trellis_pair, 2);
            if (HasFatalFailure()) return;
            // And through the pass's entry points: the path and the measures.
            const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
            std::vector<qdp::Measure> measures(count);
            qdp::measure_optimal_group(entry.kernel, input, gains, measures);
            for (std::size_t g = 0; g < count; ++g) {
                const qdp::Measure expected = qdp::measure_optimal(input, gains[g]);
                ASSERT_EQ(measures[g].sizeout, expected.sizeout) << entry.name << " " << round;
                ASSERT_TRUE(measures[g].snr == expected.snr ||
                            (std::isnan(measures[g].snr) && std::isnan(expected.snr)))
                    << entry.name << " " << round;
            }
            // As a search measures them, in rough passes: the size exact,
            // the SNR within its bound (or exact, where the pass was not sure
            // and the gain was measured again).
            std::vector<qdp::TrellisCheckpoints> points(count);
            qdp::measure_optimal_group(entry.kernel, input, gains, measures, points, true);
            for (std::size_t g = 0; g < count; ++g) {
                const qdp::Measure expected = qdp::measure_optimal(input, gains[g]);
                ASSERT_EQ(measures[g].sizeout, expected.sizeout) << entry.name << " " << round;
                if (std::isfinite(expected.snr) && measures[g].error > 0.0) {
                    ASSERT_LE(std::fabs(measures[g].snr - expected.snr), measures[g].error)
                        << entry.name << " " << round;
                } else {
                    ASSERT_TRUE(measures[g].snr == expected.snr ||
                                (std::isnan(measures[g].snr) && std::isnan(expected.snr)))
                        << entry.name << " " << round;
                }
            }
            // The path: in one exact pass, and in rough blocks from those
            // checkpoints; both with the plain path's exact SNR.
            std::vector<std::uint8_t> fast_path(n);
            std::vector<std::uint8_t> block_path(n);
            std::vector<std::uint8_t> plain_path(n);
            qdp::optimal_levels(input, gains[0], fast_path, entry.kernel);
            qdp::optimal_levels(input, gains[0], block_path, entry.kernel, &points[0]);
            qdp::optimal_levels(input, gains[0], plain_path);
            ASSERT_EQ(fast_path, plain_path) << entry.name << " " << round;
            ASSERT_EQ(block_path, plain_path) << entry.name << " " << round << " from checkpoints";
            const double path_snr = qdp::path_snr(input, gains[0], block_path);
            const double plain_snr = qdp::measure_optimal(input, gains[0]).snr;
            ASSERT_TRUE(path_snr == plain_snr || (std::isnan(path_snr) && std::isnan(plain_snr)))
                << entry.name << " " << round;
        }
    }
    if (rounds == 0) GTEST_SKIP() << "no fast trellis kernel on this machine";
}

// A gain at which every scaled sample is within 1024 of the zero level needs
// no pass: the shortcut gives the pass's own result, at the edge of its
// range and for inputs without signal; just past the edge it declines.
TEST(Trellis, QuietGainsNeedNoPass) {
    qdptest::Lcg rng(5);
    std::vector<std::int16_t> loud;
    for (int i = 0; i < 2000; ++i) loud.push_back(rng.sample());
    loud.push_back(32767);
    loud.push_back(-32768);
    const std::vector<std::vector<std::int16_t>> inputs = {loud, std::vector<std::int16_t>(300, -2048), {}};
    for (const auto& samples : inputs) {
        const Bytes file = qdptest::wav_bytes(samples);
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
        const qdp::SampleRange range = qdp::sample_range(input);
        // 1024 / 34815 is the largest gain that keeps 32767 + 2048 within
        // 1024; 1024 / 30720 keeps -32768 + 2048.
        for (const double gain : {1.0 / 512, 1024.0 / 34815, 1024.0 / 30720, std::nextafter(1024.0 / 30720, 1.0)}) {
            const std::optional<qdp::Measure> quiet =
                qdp::quiet_optimal(input.samples(), range.lowest, range.highest, gain);
            const bool inside = samples != loud || gain <= 1024.0 / 34815;
            ASSERT_EQ(quiet.has_value(), inside) << samples.size() << " " << gain;
            if (!quiet) continue;
            const qdp::Measure measured = qdp::measure_optimal(input, gain);
            EXPECT_EQ(quiet->sizeout, measured.sizeout) << gain;
            EXPECT_TRUE(quiet->snr == measured.snr || (std::isnan(quiet->snr) && std::isnan(measured.snr))) << gain;
        }
    }
}

// The final pass keeps a fast kernel's decisions short, and the plain
// trellis's own steps (exact ties) beside them up to a limit; past it, it
// traces the path back block by block instead. Both give the plain path.
TEST(TrellisKernels, PathWithFewOrManyTiesIsThePlainOne) {
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
        if (entry.trellis == nullptr || !entry.available()) continue;
        for (const std::size_t silent : {std::size_t{40}, std::size_t{600}, std::size_t{6000}}) {
            // Silence at gain 1 lies halfway between two levels: every
            // silent sample ties.
            std::vector<std::int16_t> samples(silent, 0);
            for (int i = 0; i < 9000; ++i)
                samples.push_back(i % 700 < 20 ? 0 : static_cast<std::int16_t>(12000.0 * std::sin(0.013 * i)));
            samples.resize(samples.size() + silent, 0);
            const Bytes file = qdptest::wav_bytes(samples);
            const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
            std::vector<std::uint8_t> fast(samples.size());
            std::vector<std::uint8_t> plain(samples.size());
            qdp::optimal_levels(input, 1.0, fast, entry.kernel);
            qdp::optimal_levels(input, 1.0, plain);
            ASSERT_EQ(fast, plain) << entry.name << " " << silent;
            // From the search pass's checkpoints, the blocks run in any
            // order (here from the last to the first).
            const double gain[1] = {1.0};
            qdp::Measure measure[1];
            qdp::TrellisCheckpoints points[1];
            qdp::measure_optimal_group(entry.kernel, input, gain, measure, points);
            const qdp::RunItems backward = [](std::size_t count, const std::function<void(std::size_t)>& item) {
                for (std::size_t i = count; i-- > 0;) item(i);
            };
            std::vector<std::uint8_t> blocks(samples.size());
            qdp::optimal_levels(input, 1.0, blocks, entry.kernel, points, backward);
            ASSERT_EQ(blocks, plain) << entry.name << " " << silent << " from checkpoints";
        }
    }
}

// An exact pass that leaves its signal energy to the standard pass (summed
// meanwhile on another thread) measures what one that sums it does: the
// standard pass's signal energy is the trellis's, bit for bit. Silence
// between loud tones, at gains that scale it to halfway or near it, or not.
TEST(TrellisKernels, ExactPassWithTheStandardSignalIsTheSame) {
    std::vector<std::int16_t> samples(500, 0);
    for (int i = 0; i < 20000; ++i)
        samples.push_back(i % 900 < 60 ? std::int16_t{0}
                                       : static_cast<std::int16_t>(15000.0 * std::sin(0.011 * i) + (i % 7) - 3));
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
        if (entry.trellis == nullptr || !entry.available()) continue;
        for (const double gain : {1.0 - 0x1p-52, 1.0, 0.7, 3.3}) {
            const double gains[1] = {gain};
            qdp::Measure own[1], given[1];
            qdp::TrellisCheckpoints own_points[1], given_points[1];
            qdp::measure_optimal_group(entry.kernel, input, gains, own, own_points);
            bool asked = false;
            qdp::measure_optimal_group(entry.kernel, input, gains, given, given_points, false, nullptr,
                                       [&](std::span<double> signals) {
                                           qdp::PassSums sums[1];
                                           qdp::run_group(entry.kernel, input, gains, qdp::lanes::Part::signal, sums);
                                           signals[0] = sums[0].signal;
                                           asked = true;
                                       });
            ASSERT_TRUE(asked) << entry.name << " " << gain;
            const qdp::Measure expected = qdp::measure_optimal(input, gain);
            for (const qdp::Measure& m : {own[0], given[0]}) {
                ASSERT_EQ(m.snr, expected.snr) << entry.name << " " << gain;
                ASSERT_EQ(m.sizeout, expected.sizeout) << entry.name << " " << gain;
            }
            ASSERT_EQ(own_points[0].starts.size(), given_points[0].starts.size());
            for (std::size_t k = 0; k < own_points[0].starts.size(); ++k) {
                ASSERT_EQ(own_points[0].starts[k].noise, given_points[0].starts[k].noise) << entry.name << " " << k;
                ASSERT_EQ(own_points[0].starts[k].bits, given_points[0].starts[k].bits) << entry.name << " " << k;
            }
        }
    }
}

// The path from checkpoints is traced block by block, side by side: each
// block maps every level at its end to the level before its start, through
// the plain steps' priors where the paths have not met yet. Silence at
// gain 1 ties at every sample, which a pass that keeps its decisions takes
// in plain steps: here in a loud tone, around every block's end, or just
// beginning there; blocks run in any order.
TEST(TrellisKernels, PathFromCheckpointsAcrossBlockEndsIsThePlainOne) {
    struct Window {
        int before_end;  // silent samples at a block's end
        int after_start;  // and at the next one's start
    };
    for (const Window window : {Window{300, 200}, Window{3, 0}}) {
        std::vector<std::int16_t> samples;
        for (int i = 0; i < 3 * qdp::kTraceBlock + 5000; ++i) {
            const int in_block = i % qdp::kTraceBlock;
            const bool silent = in_block >= qdp::kTraceBlock - window.before_end || in_block < window.after_start;
            samples.push_back(silent ? 0 : static_cast<std::int16_t>(20000.0 * std::sin(0.05 * i)));
        }
        const Bytes file = qdptest::wav_bytes(samples);
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
        const qdp::RunItems backward = [](std::size_t count, const std::function<void(std::size_t)>& item) {
            for (std::size_t i = count; i-- > 0;) item(i);
        };
        std::vector<std::uint8_t> plain(samples.size());
        qdp::optimal_levels(input, 1.0, plain);
        bool any = false;
        for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
            if (entry.trellis == nullptr || !entry.available()) continue;
            any = true;
            const double gains[1] = {1.0};
            qdp::Measure measure[1];
            qdp::TrellisCheckpoints points[1];
            qdp::measure_optimal_group(entry.kernel, input, gains, measure, points, true);
            ASSERT_GE(points[0].starts.size(), 4u);
            std::vector<std::uint8_t> blocks(samples.size());
            qdp::optimal_levels(input, 1.0, blocks, entry.kernel, points, backward);
            ASSERT_EQ(blocks, plain) << entry.name << " " << window.before_end;
        }
        if (!any) GTEST_SKIP() << "no fast trellis kernel on this machine";
    }
}

// The sums the kernels redo with the 64-bit significand, about one in ten
// thousand: a long input, so that the redone ones are among those compared.
TEST(TrellisKernels, RedoneSumsAreThePlainOnes) {
    std::vector<std::int16_t> samples;
    qdptest::Lcg rng(8);
    for (int i = 0; i < 20000; ++i) samples.push_back(rng.sample());
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    bool any = false;
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
        if (entry.trellis == nullptr || !entry.available()) continue;
        any = true;
        std::vector<double> gains;
        for (int g = 0; g < entry.width; ++g) gains.push_back(0.37 + 0.11 * g);
        std::vector<double> noise(qdp::kLevels * gains.size());
        std::vector<std::int64_t> bits(noise.size());
        std::vector<double> signal(gains.size(), 0.0);
        for (std::size_t l = 0; l < qdp::kLevels; ++l)
            for (std::size_t g = 0; g < gains.size(); ++g) noise[l * gains.size() + g] = qdp::trellis_start().noise[l];
        qdp::lanes::TrellisTask task = trellis_task(input.first_sample(), input.samples(), gains, signal, noise, bits);
        entry.trellis(task);
        EXPECT_GT(task.slow_steps, 0) << entry.name;
        for (std::size_t g = 0; g < gains.size(); ++g) {
            qdp::TrellisState state = qdp::trellis_start();
            for (std::int16_t s : samples) qdp::trellis_step(state, qdp::scaled_sample(s, gains[g]));
            for (std::size_t l = 0; l < qdp::kLevels; ++l) {
                ASSERT_EQ(noise[l * gains.size() + g], state.noise[l]) << entry.name << " " << g << " " << l;
                ASSERT_EQ(bits[l * gains.size() + g], state.bits[l]) << entry.name << " " << g << " " << l;
            }
        }
    }
    if (!any) GTEST_SKIP() << "no fast trellis kernel on this machine";
}

// Where a fast trellis kernel first parts from the plain trellis over
// `samples` at `gains` (each row's lanes and its pair trellis's, the gains
// repeated to fill them): a survivor's noise or bits, the signal energy, a
// decision, or the path the final pass writes. Empty where none does.
std::string first_kernel_difference(const std::vector<std::int16_t>& samples, const std::vector<double>& gains) {
    const Bytes file = qdptest::wav_bytes(samples);
    const std::uint8_t* first = file.data() + qdp::kInputHeaderSize;
    const std::size_t n = samples.size();
    std::vector<qdp::TrellisState> plain(gains.size(), qdp::trellis_start());
    std::vector<std::vector<std::uint8_t>> plain_from(gains.size(), std::vector<std::uint8_t>(n * qdp::kLevels));
    std::vector<double> plain_signal(gains.size(), 0.0);
    for (std::size_t g = 0; g < gains.size(); ++g)
        for (std::size_t i = 0; i < n; ++i) {
            const double c = qdp::scaled_sample(samples[i], gains[g]);
            qdp::trellis_step(plain[g], c, plain_from[g].data() + i * qdp::kLevels);
            plain_signal[g] = qdp::add_square(plain_signal[g], c);
        }
    const auto run = [&](const qdp::KernelEntry& entry, void (*trellis)(qdp::lanes::TrellisTask&), std::size_t width,
                         bool decisions) -> std::string {
        std::vector<double> lane_gains(width);
        for (std::size_t lane = 0; lane < width; ++lane) lane_gains[lane] = gains[lane % gains.size()];
        std::vector<double> noise(qdp::kLevels * width);
        std::vector<std::int64_t> bits(noise.size());
        std::vector<double> signal(width, 0.0);
        for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = qdp::trellis_start().noise[i / width];
        std::vector<std::uint8_t> from(n * qdp::kLevels * width);
        qdp::lanes::TrellisTask task =
            trellis_task(first, static_cast<std::int32_t>(n), lane_gains, signal, noise, bits);
        task.from = decisions ? from.data() : nullptr;
        trellis(task);
        const std::string where = std::string(entry.name) + " width " + std::to_string(width) +
                                  (decisions ? "" : " without decisions") + " lane ";
        for (std::size_t lane = 0; lane < width; ++lane) {
            const std::size_t g = lane % gains.size();
            if (signal[lane] != plain_signal[g]) return where + std::to_string(lane) + ": signal";
            for (std::size_t l = 0; l < qdp::kLevels; ++l) {
                if (noise[l * width + lane] != plain[g].noise[l] || bits[l * width + lane] != plain[g].bits[l])
                    return where + std::to_string(lane) + ": survivor at level " + std::to_string(l);
            }
            for (std::size_t i = 0; i < n * qdp::kLevels && decisions; ++i)
                if (from[i * width + lane] != plain_from[g][i])
                    return where + std::to_string(lane) + ": decision at sample " + std::to_string(i / qdp::kLevels);
        }
        return {};
    };
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    std::vector<std::uint8_t> plain_path(n);
    qdp::optimal_levels(input, gains[0], plain_path);
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
        if (entry.trellis == nullptr || !entry.available()) continue;
        for (const bool decisions : {true, false}) {
            if (std::string found = run(entry, entry.trellis, static_cast<std::size_t>(entry.width), decisions);
                !found.empty())
                return found;
            if (entry.trellis_pair != nullptr)
                if (std::string found = run(entry, entry.trellis_pair, 2, decisions); !found.empty()) return found;
        }
        // A rough pass (a search's, keeping no decisions) where it rounded
        // no sum: the very survivors.
        const std::size_t count = std::min(gains.size(), static_cast<std::size_t>(entry.width));
        std::vector<qdp::TrellisState> rough(count, qdp::trellis_start());
        std::vector<double> rough_signal(count, 0.0);
        const qdp::RoughOutcome outcome =
            qdp::trellis_advance(entry.kernel, first, static_cast<std::int32_t>(n),
                                 std::span<const double>(gains.data(), count), rough, rough_signal, nullptr, true);
        for (std::size_t g = 0; g < count; ++g) {
            if ((((outcome.rounded | outcome.unsure) >> g) & 1u) != 0) continue;
            for (std::size_t l = 0; l < qdp::kLevels; ++l)
                if (rough[g].noise[l] != plain[g].noise[l] || rough[g].bits[l] != plain[g].bits[l])
                    return std::string(entry.name) + " rough, gain " + std::to_string(g) + ": survivor at level " +
                           std::to_string(l);
        }
        // The final pass's short decisions, the path traced from them.
        std::vector<std::uint8_t> path(n);
        qdp::optimal_levels(input, gains[0], path, entry.kernel);
        if (path != plain_path) return std::string(entry.name) + ": the final pass's path";
    }
    return {};
}

// Inputs made for the kernels' shortcuts, each at the edge where one of
// them stops being safe:
// - a simple step (the nearest level's survivor taken as the best) needs
//   the neighbour's square to exceed the nearest one's by more than the
//   rounding of a large noise: a loud lead-in, then samples a hair past a
//   level midpoint, where both sums round alike;
// - that bound is a lane's own: lanes of very unequal gains, the loud one
//   not first;
// - a step after two neighbouring levels tie exactly takes its priors in
//   closed form: silence at the gains that scale it to halfway;
// - a level error is one subtraction only from |c| >= 16 on: many
//   distinct scaled values below it, at the levels where the one
//   subtraction would round otherwise.
TEST(TrellisKernels, CraftedEdgesOfTheShortcutsAreThePlainTrellis) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> samples;
        std::vector<double> gains;
    };
    // At 64 * (1 + 2^-26), sample -2016 scales to 2048 + 2^-15: halfway
    // between levels 8 and 9, and a hair toward 9.
    const double hair = 64.0 * (1.0 + 0x1p-26);
    std::vector<std::int16_t> midpoints(900, 32767);
    midpoints.resize(1000, -2016);
    // Silence with clicks: at gain 1 (and 3) silence scales to halfway
    // between two levels, at the gains a unit off 1 so nearly that the sums
    // round alike, so the two levels tie exactly at every step, and each
    // click leaves the two with paths of different bits to decide the tie.
    std::vector<std::int16_t> clicks(3000, 0);
    for (std::size_t i = 40; i < clicks.size(); i += 97 + i % 61)
        clicks[i] = static_cast<std::int16_t>(static_cast<int>(i * 7919 % 40001) - 20000);
    std::vector<Case> cases = {
        {"loud lead-in, then a hair past a midpoint", midpoints, {hair}},
        {"a quiet lane 0, the loud one beside it", midpoints, {0x1p-8, hair, 0x1p-6, hair, 0x1p-8, hair, 1.0, hair}},
        {"silence with clicks, tied at every step", clicks, {1.0, 1.0 - 0x1p-53, 1.0 + 0x1p-52, 3.0}},
    };
    // Scaled values of 1 to 16 whose error at some level differs when
    // rounded once in plain doubles: each repeated a few samples, at a gain
    // of its own, so that the level's survivor ends on that error with a
    // noise small enough to show it.
    qdptest::Lcg rng(41);
    for (int found = 0; found < 40;) {
        const auto x = static_cast<std::int16_t>(-qdp::kOffset + 1 + static_cast<int>(rng.next() % 15));
        const double gain = 1.0 + (rng.next() % 1000000) / 1e6;
        const double c = qdp::scaled_sample(x, gain);
        bool differs = false;
        for (int level = 0; level < qdp::kLevels; ++level)
            differs |= qdp::level_error(level, c) != static_cast<double>(qdp::level_value(level)) - c;
        if (std::fabs(c) >= 16.0 || !differs) continue;
        cases.push_back({"a scaled value of 1 to 16", std::vector<std::int16_t>(4, x), {gain}});
        ++found;
    }
    if (std::none_of(qdp::kernel_table().begin(), qdp::kernel_table().end(),
                     [](const qdp::KernelEntry& e) { return e.trellis != nullptr && e.available(); }))
        GTEST_SKIP() << "no fast trellis kernel on this machine";
    for (const Case& c : cases) EXPECT_EQ(first_kernel_difference(c.samples, c.gains), "") << c.name;
}

}  // namespace

// Speech after a loud start: words that rise out of digital silence. Where
// the noise is large, the first samples of a word leave two survivors from
// one level with the same squares in another order, whose exact sums are
// equal or an ulp apart: beyond what a rough pass's radii tell apart, yet
// its plain steps know their order from the sums along their paths. So the
// search's rough passes are sure here, and hold to the plain trellis.
TEST(TrellisKernels, RoughPassesKnowTheOrderOfOnsetsAfterSilence) {
    qdptest::Lcg rng(19);
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 30000; ++i) samples.push_back(rng.sample());
    for (int word = 0; word < 60; ++word) {
        samples.resize(samples.size() + 300 + rng.next() % 900, 0);
        const int length = 200 + static_cast<int>(rng.next() % 600);
        const double loud = 2000.0 + static_cast<double>(rng.next() % 9000);
        for (int i = 0; i < length; ++i) {
            const double env = (i < length / 2 ? i : length - i) / (length / 2.0);
            samples.push_back(static_cast<std::int16_t>(loud * env * std::sin(0.05 * i) +
                                                        static_cast<double>(rng.next() % 61) - 30.0));
        }
    }
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    const std::uint8_t* first = input.first_sample();
    const auto n = static_cast<std::int32_t>(samples.size());
    const std::vector<double> all_gains{3.08, 4.018, 5.66, 6.24, 2.18, 3.67, 4.76, 7.34};
    bool any = false;
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
        if (entry.trellis == nullptr || !entry.available()) continue;
        any = true;
        const std::size_t count = std::min(all_gains.size(), static_cast<std::size_t>(entry.width));
        const std::span<const double> gains(all_gains.data(), count);
        std::vector<qdp::TrellisState> rough(count, qdp::trellis_start());
        std::vector<double> signal(count, 0.0);
        unsigned unsure = 0;
        for (std::int32_t begin = 0; begin < n; begin += 5000)
            unsure |= qdp::trellis_advance(entry.kernel, first + 2 * begin, std::min(5000, n - begin), gains, rough,
                                           signal, nullptr, true)
                          .unsure;
        EXPECT_EQ(unsure, 0u) << entry.name;
        for (std::size_t g = 0; g < count; ++g) {
            qdp::TrellisState plain = qdp::trellis_start();
            for (std::int16_t s : samples) qdp::trellis_step(plain, qdp::scaled_sample(s, gains[g]));
            for (std::size_t a = 0; a < qdp::kLevels; ++a) {
                ASSERT_EQ(rough[g].bits[a], plain.bits[a]) << entry.name << " gain " << gains[g] << " level " << a;
                for (std::size_t b = 0; b < a; ++b) {
                    const long double gap = (static_cast<long double>(rough[g].noise[a]) - rough[g].noise[b]) -
                                            (static_cast<long double>(plain.noise[a]) - plain.noise[b]);
                    ASSERT_LE(std::fabs(gap), static_cast<long double>(rough[g].radius[a]) + rough[g].radius[b])
                        << entry.name << " gain " << gains[g] << " levels " << a << " " << b;
                }
            }
        }
        // As the search measures them: not again exactly, within the bound,
        // and the path from their checkpoints the plain one.
        std::vector<qdp::Measure> measures(count);
        std::vector<qdp::TrellisCheckpoints> points(count);
        qdp::measure_optimal_group(entry.kernel, input, gains, measures, points, true);
        for (std::size_t g = 0; g < count; ++g) {
            const qdp::Measure exact = qdp::measure_optimal(input, gains[g]);
            EXPECT_GT(measures[g].error, 0.0) << entry.name << " gain " << gains[g];
            EXPECT_EQ(measures[g].sizeout, exact.sizeout) << entry.name << " gain " << gains[g];
            EXPECT_LE(std::fabs(measures[g].snr - exact.snr), measures[g].error) << entry.name << " gain " << gains[g];
            std::vector<std::uint8_t> path(samples.size());
            std::vector<std::uint8_t> plain_path(samples.size());
            qdp::optimal_levels(input, gains[g], path, entry.kernel, &points[g]);
            qdp::optimal_levels(input, gains[g], plain_path);
            ASSERT_EQ(path, plain_path) << entry.name << " gain " << gains[g];
        }
    }
    if (!any) GTEST_SKIP() << "no fast trellis kernel on this machine";
}

// The exact sums along a path, in pieces side by side and through every
// kernel's path sums, are the plain chain's to the last bit: across
// binades, at either parity of a piece's start, on loud and quiet
// stretches, at gains that round and gains that do not.
TEST(Trellis, PathSnrInPiecesIsTheChainsOwn) {
    qdptest::Lcg rng(23);
    std::vector<std::int16_t> samples;
    for (int part = 0; part < 12; ++part) {
        const std::uint32_t amplitude = part % 3 == 0 ? 30 : (part % 3 == 1 ? 3000 : 30000);
        for (int i = 0; i < 70000; ++i)
            samples.push_back(static_cast<std::int16_t>(static_cast<int>(rng.next() % (2 * amplitude + 1)) -
                                                        static_cast<int>(amplitude)));
    }
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    const qdp::RunItems backward = [](std::size_t count, const std::function<void(std::size_t)>& item) {
        for (std::size_t i = count; i-- > 0;) item(i);
    };
    for (const double gain : {1.0, 0.7310585786300049, 2.5, 0x1p-7, 37.3}) {
        std::vector<std::uint8_t> levels(samples.size());
        for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<std::uint8_t>(rng.next() % 16);
        std::vector<std::uint8_t> standard(samples.size());
        const std::vector<int> path = standard_path(samples, gain);
        std::copy(path.begin(), path.end(), standard.begin());
        for (const std::vector<std::uint8_t>* along : {&levels, &standard}) {
            const double plain = qdp::path_snr(input, gain, *along);
            for (const qdp::Kernel kernel : qdp::available_kernels()) {
                const char* name = qdp::kernel_name(kernel);
                const double whole = qdp::path_snr(input, gain, *along, {}, kernel);
                const double pieces = qdp::path_snr(input, gain, *along, backward, kernel);
                EXPECT_EQ(std::bit_cast<std::uint64_t>(whole), std::bit_cast<std::uint64_t>(plain))
                    << name << " gain " << gain;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(pieces), std::bit_cast<std::uint64_t>(plain))
                    << name << " gain " << gain;
            }
        }
    }
}

// Two tones with a little noise, and 3,000 samples of digital silence every
// `period`: long enough for several pieces of a pass split over time.
namespace {
std::vector<std::int16_t> tones_with_silences(std::uint32_t seed, int count, int period) {
    qdptest::Lcg rng(seed);
    std::vector<std::int16_t> samples;
    for (int i = 0; i < count; ++i) {
        const double tone = 9000.0 * std::sin(0.0021 * i) + 4000.0 * std::sin(0.037 * i);
        samples.push_back(static_cast<std::int16_t>(i % period < 3000 ? 0 : tone + static_cast<double>(rng.next() % 400)));
    }
    return samples;
}
}  // namespace

// A pass whose sums are all exact, split over time and joined, is the pass
// in one piece to the last bit: its results and every checkpoint, on every
// kernel, for one gain and for a group; also where a piece's start never
// agrees with the true pass (its early states dropped here) and the join
// runs that piece in turn. Gains that round split not.
TEST(TrellisKernels, PassesSplitOverTimeAreTheWholeOnes) {
    const std::vector<std::int16_t> samples = tones_with_silences(29, 400000, 50000);
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    const qdp::SampleSums sums = qdp::sample_sums(input);
    // The bound on Σa² is the exact sum rounded up, here with both extremes
    // and runs and pieces that are not whole, in one piece or side by side.
    std::vector<std::int16_t> edges((1 << 21) + 5000, 32767);
    edges[17] = -32768;
    edges[4098] = 0;
    edges[(1 << 20) + 3] = -32768;
    const Bytes edge_file = qdptest::wav_bytes(edges);
    const qdp::Input edge_input{edge_file.data(), static_cast<std::int32_t>(edge_file.size())};
    std::int64_t square = 0;
    for (const std::int16_t x : edges) square += (x + 2048LL) * (x + 2048LL);
    const qdp::RunItems backward = [](std::size_t count, const std::function<void(std::size_t)>& item) {
        for (std::size_t i = count; i-- > 0;) item(i);
    };
    EXPECT_EQ(qdp::sample_sums(edge_input).square, static_cast<double>(square) * (1.0 + 0x1p-50));
    EXPECT_EQ(qdp::sample_sums(edge_input, backward).square, static_cast<double>(square) * (1.0 + 0x1p-50));
    const auto n = static_cast<std::int32_t>(samples.size());
    EXPECT_FALSE(qdp::splits_over_time(sums, std::vector<double>{1.5}));
    EXPECT_FALSE(qdp::splits_over_time(sums, std::vector<double>{32.0, 40.0}));
    EXPECT_FALSE(qdp::splits_over_time(sums, std::vector<double>{0x1p-6}));
    bool any = false;
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
        if (entry.trellis == nullptr || !entry.available()) continue;
        any = true;
        // Gain 1 among them: silence ties at every sample.
        for (const std::vector<double>& gains : {std::vector<double>{16.0}, std::vector<double>{64.0},
                                                 std::vector<double>{1.0}, std::vector<double>{0.5},
                                                 std::vector<double>{0.125}, std::vector<double>{8.0, 128.0}}) {
            if (gains.size() > static_cast<std::size_t>(entry.width)) continue;
            ASSERT_TRUE(qdp::splits_over_time(sums, gains)) << gains[0];
            std::vector<qdp::Measure> whole(gains.size());
            std::vector<qdp::TrellisCheckpoints> whole_points(gains.size());
            qdp::measure_optimal_group(entry.kernel, input, gains, whole, whole_points, true);
            for (const bool disagree : {false, true}) {
                const std::vector<std::int32_t> begins = qdp::time_pieces(n, 5);
                ASSERT_EQ(begins.size(), 5u);
                std::vector<qdp::TimePiece> pieces(begins.size());
                for (std::size_t k = pieces.size(); k-- > 0;)
                    qdp::run_time_piece(entry.kernel, input, gains, begins[k], k + 1 < begins.size() ? begins[k + 1] : n,
                                        pieces[k]);
                if (disagree) pieces[2].early.clear();
                std::vector<qdp::Measure> joined(gains.size());
                std::vector<qdp::TrellisCheckpoints> points(gains.size());
                qdp::join_time_pieces(entry.kernel, input, gains, begins, pieces, joined, points);
                const std::string where = std::string(entry.name) + " gain " + std::to_string(gains[0]) +
                                          (disagree ? " (a piece run in turn)" : "");
                for (std::size_t g = 0; g < gains.size(); ++g) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(joined[g].snr), std::bit_cast<std::uint64_t>(whole[g].snr))
                        << where;
                    EXPECT_EQ(joined[g].sizeout, whole[g].sizeout) << where;
                    EXPECT_EQ(joined[g].error, whole[g].error) << where;
                    ASSERT_EQ(points[g].starts.size(), whole_points[g].starts.size()) << where;
                    for (std::size_t c = 0; c < points[g].starts.size(); ++c) {
                        ASSERT_EQ(points[g].starts[c].noise, whole_points[g].starts[c].noise) << where << " point " << c;
                        ASSERT_EQ(points[g].starts[c].bits, whole_points[g].starts[c].bits) << where << " point " << c;
                        ASSERT_EQ(points[g].starts[c].radius, whole_points[g].starts[c].radius) << where;
                    }
                }
            }
        }
    }
    if (!any) GTEST_SKIP() << "no fast trellis kernel on this machine";
}

// A rough pass whose sums round, split over time from pieces begun from
// zeros under a floor and joined: its sizes, the paths from its
// checkpoints and its SNRs (within their bounds) are the whole pass's, on
// every kernel, for one gain and for groups, with silence in the sound,
// and where the rough pass is unsure of itself; also where a piece's state
// after its window is off (a noise moved here), and the join runs the true
// pass on to the piece's next state.
TEST(TrellisKernels, PassesThatRoundSplitOverTimeToo) {
    const std::vector<std::int16_t> samples = tones_with_silences(31, 300000, 40000);
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    const qdp::SampleSums sums = qdp::sample_sums(input);
    const auto n = static_cast<std::int32_t>(samples.size());
    const qdp::RunItems backward = [](std::size_t count, const std::function<void(std::size_t)>& item) {
        for (std::size_t i = count; i-- > 0;) item(i);
    };
    std::vector<std::vector<std::uint8_t>> plain_paths;
    const std::vector<double> all{1.5, 0.7310585786300049, 5.187358218, 37.3, 11.3, 23.7, 1.1, 2.9};
    for (const double gain : all) {
        plain_paths.emplace_back(samples.size());
        qdp::optimal_levels(input, gain, plain_paths.back());
    }
    bool any = false;
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
        if (entry.trellis == nullptr || !entry.available()) continue;
        any = true;
        // Neither a power of two, nor a gain that ties silence, nor one a
        // rough pass is unsure of at once.
        for (const double gain : {16.0, 0.5, 3.0, 0.99999999999999989})
            EXPECT_FALSE(qdp::floats_over_time(entry.kernel, sums, gain)) << entry.name << " gain " << gain;
        // At 37.3 the rough pass is not sure of some decision, and measures
        // the gain exactly; the joined one must too.
        for (const std::vector<std::size_t>& group : {std::vector<std::size_t>{0}, std::vector<std::size_t>{1},
                                                      std::vector<std::size_t>{2}, std::vector<std::size_t>{3},
                                                      std::vector<std::size_t>{4, 5},
                                                      std::vector<std::size_t>{0, 1, 2, 4, 5, 6, 7}}) {
            const std::size_t widest = std::max<std::size_t>(qdp::pair_trellis(entry.kernel) ? 2 : 1,
                                                             static_cast<std::size_t>(entry.width));
            if (group.size() > widest) continue;
            std::vector<double> gains;
            std::vector<double> floors;
            for (const std::size_t g : group) {
                gains.push_back(all[g]);
                ASSERT_TRUE(qdp::floats_over_time(entry.kernel, sums, all[g])) << entry.name << " gain " << all[g];
                floors.push_back(qdp::pass_floor(sums, all[g]));
            }
            std::vector<qdp::Measure> whole(gains.size());
            qdp::measure_optimal_group(entry.kernel, input, gains, whole, {}, true);
            for (const bool off : {false, true}) {
                const std::vector<std::int32_t> begins = qdp::time_pieces(n, 4);
                ASSERT_EQ(begins.size(), 4u);
                std::vector<qdp::TimePiece> pieces(begins.size());
                for (std::size_t k = pieces.size(); k-- > 0;)
                    qdp::run_time_piece(entry.kernel, input, gains, begins[k], k + 1 < begins.size() ? begins[k + 1] : n,
                                        pieces[k], floors);
                if (off) pieces[2].early.back().back().noise[5] += 1e6;
                std::vector<qdp::Measure> joined(gains.size());
                std::vector<qdp::TrellisCheckpoints> points(gains.size());
                const std::int64_t ran = qdp::join_time_pieces(entry.kernel, input, gains, begins, pieces, joined, points);
                const std::string where = std::string(entry.name) + " gain " + std::to_string(gains[0]) + " of " +
                                          std::to_string(gains.size()) + (off ? " (a piece run in turn)" : "");
                // The true pass runs each window, and the stretch after the
                // one that is off; the rest is the pieces' own.
                bool all_sure = true;
                for (const qdp::Measure& m : whole) all_sure &= m.error > 0.0;
                if (all_sure) {
                    EXPECT_EQ(ran, 3 * qdp::kFloatWindow + (off ? qdp::kTraceBlock - qdp::kFloatWindow : 0)) << where;
                }
                for (std::size_t g = 0; g < gains.size(); ++g) {
                    const double gain[1] = {gains[g]};
                    qdp::Measure exact[1];
                    qdp::measure_optimal_group(entry.kernel, input, gain, exact, {}, false);
                    const bool sure = whole[g].error > 0.0;
                    EXPECT_EQ(joined[g].sizeout, whole[g].sizeout) << where;
                    EXPECT_EQ(joined[g].error > 0.0, sure) << where;
                    EXPECT_LE(std::fabs(joined[g].snr - exact[0].snr), joined[g].error) << where;
                    ASSERT_EQ(points[g].starts.size(),
                              static_cast<std::size_t>((n + qdp::kTraceBlock - 1) / qdp::kTraceBlock))
                        << where;
                    std::vector<std::uint8_t> path(samples.size());
                    qdp::optimal_levels(input, gains[g], path, entry.kernel, &points[g], backward);
                    EXPECT_EQ(path, plain_paths[group[g]]) << where;
                }
            }
        }
    }
    if (!any) GTEST_SKIP() << "no fast trellis kernel on this machine";
}
