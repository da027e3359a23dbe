// The optimal mode's last stages: the gain fitted to a path, and what it
// reaches against a brute-force search over the gain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "optimal/trellis.h"
#include "qdp/qdp.h"
#include "optimal/refine.h"
#include "support.h"

namespace {

using Samples = std::vector<std::int16_t>;
using Wide = qdp::PathSums::Wide;

struct Signal {
    std::string name;
    Samples samples;
};

Samples constant_plus_noise(std::size_t n, int level, int spread, std::uint64_t seed) {
    qdptest::Lcg rng(seed);
    Samples s;
    for (std::size_t i = 0; i < n; ++i) {
        const int noise =
            spread == 0 ? 0 : static_cast<int>(rng.next() % static_cast<std::uint32_t>(2 * spread + 1)) - spread;
        s.push_back(static_cast<std::int16_t>(std::clamp(level + noise, -32768, 32767)));
    }
    return s;
}

Samples square(std::size_t n, int low, int high, std::size_t period) {
    Samples s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<std::int16_t>(i % period < period / 2 ? high : low));
    return s;
}

// Inputs with narrow peaks of the SNR over the gain, where the staged search
// alone fell 0.13 to 42 dB short of the brute force below (12 of them), and
// a few where it did not.
std::vector<Signal> narrow_peaks() {
    return {
        {"constant 5000", constant_plus_noise(2000, 5000, 0, 1)},
        {"constant -12345", constant_plus_noise(2000, -12345, 0, 1)},
        {"constant 30000", constant_plus_noise(2000, 30000, 0, 1)},
        {"constant 7", constant_plus_noise(2000, 7, 0, 1)},
        {"constant 20000", constant_plus_noise(2000, 20000, 0, 1)},
        {"5000 +- 50", constant_plus_noise(3000, 5000, 50, 2)},
        {"-20000 +- 300", constant_plus_noise(3000, -20000, 300, 3)},
        {"12000 +- 1000", constant_plus_noise(3000, 12000, 1000, 5)},
        {"25000 +- 100", constant_plus_noise(3000, 25000, 100, 10)},
        {"square 10000/100", square(3000, -10000, 10000, 100)},
        {"square 1000..4000/37", square(3000, 1000, 4000, 37)},
        {"square 300/10", square(3000, -300, 300, 10)},
        {"square 2000/6", square(3000, -2000, 2000, 6)},
        {"noise full", constant_plus_noise(3000, 0, 32767, 6)},
        {"noise 300", constant_plus_noise(3000, 0, 300, 8)},
        {"noise 10000", constant_plus_noise(3000, 0, 10000, 12)},
    };
}

struct Wav {
    std::vector<std::uint8_t> bytes;
    qdp::Input input() const { return {bytes.data(), static_cast<std::int32_t>(bytes.size())}; }
};

// The best exact SNR of the optimal pass over gains 2^(1/32) apart from
// 1/256 to 128, then 2^(1/1024) apart within one coarse step of the best of
// those. (Any kernel's pass is the plain one's, bit for bit.)
double brute_force(const qdp::Input& input) {
    const qdp::Kernel kernel = qdp::best_kernel();
    const auto width = static_cast<std::size_t>(qdp::kernel_width(kernel));
    const auto best_of = [&](const std::vector<double>& gains) {
        std::vector<qdp::Measure> results(gains.size());
        for (std::size_t at = 0; at < gains.size(); at += width) {
            const std::size_t n = std::min(width, gains.size() - at);
            qdp::measure_optimal_group(kernel, input, std::span<const double>(gains).subspan(at, n),
                                       std::span<qdp::Measure>(results).subspan(at, n));
        }
        std::size_t best = 0;
        for (std::size_t i = 1; i < gains.size(); ++i)
            if (results[i].snr > results[best].snr) best = i;
        return std::pair{gains[best], results[best].snr};
    };
    std::vector<double> coarse;
    for (int k = -8 * 32; k <= 7 * 32; ++k) coarse.push_back(std::exp2(k / 32.0));
    const double center = best_of(coarse).first;
    std::vector<double> fine;
    for (int k = -32; k <= 32; ++k) fine.push_back(center * std::exp2(k / 1024.0));
    return best_of(fine).second;
}

using qdptest::encoded;

using qdptest::written_snr;

// Within 0.1 dB of the brute force (or above it: an exact fit between its
// gains reaches +inf on a constant), never below the standard mode, and the
// file written has the SNR reported.
TEST(GainRefinement, WithinATenthOfADecibelOfABruteForceSearch) {
    for (const Signal& signal : narrow_peaks()) {
        SCOPED_TRACE(signal.name);
        const Wav wav{qdptest::wav_bytes(signal.samples)};
        const qdp::Encoded run = encoded(signal.samples, true);
        EXPECT_GE(run.snr, brute_force(wav.input()) - 0.1);
        EXPECT_GE(run.snr, encoded(signal.samples, false).snr);
        EXPECT_EQ(written_snr(signal.samples, run), run.snr);
    }
}

// A constant fitted exactly is reproduced exactly: the trial reports it as
// the standard mode reports one, and the search ends there.
TEST(GainRefinement, ExactFitEndsTheSearchAtInfinity) {
    const Samples samples = constant_plus_noise(2000, 30000, 0, 1);
    const qdp::Encoded run = encoded(samples, true);
    ASSERT_TRUE(std::isinf(run.snr) && run.snr > 0.0) << run.snr;
    const qdp::Trial& last = run.stages.back().back();
    EXPECT_EQ(last.factor, run.factor);
    EXPECT_NE(qdp::progress_line(last).find("\tsnr: inf\t"), std::string::npos) << qdp::progress_line(last);
    EXPECT_EQ(qdp::final_lines(run.factor, run.snr).substr(qdp::final_lines(run.factor, run.snr).find("final snr")),
              "final snr: inf\n");
    EXPECT_TRUE(std::isinf(written_snr(samples, run)));
}

void expect_same_runs(const qdp::Encoded& run, const qdp::Encoded& reference) {
    EXPECT_EQ(run.file, reference.file);
    EXPECT_EQ(run.factor, reference.factor);
    EXPECT_EQ(run.snr, reference.snr);
    ASSERT_EQ(run.stages.size(), reference.stages.size());
    for (std::size_t s = 0; s < run.stages.size(); ++s) {
        ASSERT_EQ(run.stages[s].size(), reference.stages[s].size()) << "stage " << s;
        for (std::size_t i = 0; i < run.stages[s].size(); ++i) {
            EXPECT_EQ(run.stages[s][i].factor, reference.stages[s][i].factor) << "stage " << s;
            EXPECT_EQ(qdp::progress_line(run.stages[s][i]), qdp::progress_line(reference.stages[s][i]));
        }
    }
}

// The gains fitted, and so the report and the file, are the same on every
// kernel and thread count: on short inputs whose refinement starts from a
// second peak, and on one long enough that a path is found from
// checkpoints in blocks side by side.
TEST(GainRefinement, SameOnEveryKernelAndThreadCount) {
    std::vector<Signal> inputs;
    for (const Signal& signal : narrow_peaks())
        if (signal.name == "constant 30000" || signal.name == "square 300/10" || signal.name == "noise 300")
            inputs.push_back(signal);
    Samples long_input = square(70000, -3000, 3000, 44);
    const Samples hiss = constant_plus_noise(long_input.size(), 0, 200, 14);
    for (std::size_t i = 0; i < long_input.size(); ++i)
        long_input[i] = static_cast<std::int16_t>(long_input[i] + hiss[i]);
    inputs.push_back({"long square with hiss", long_input});
    for (const Signal& signal : inputs) {
        const qdp::Encoded reference = encoded(signal.samples, true, "plain", 1);
        std::size_t refined = 0;
        for (const auto& stage : reference.stages) refined += stage.size() == 1 ? 1 : 0;
        ASSERT_GE(refined, 2u) << signal.name << ": no gain was fitted";
        for (const std::string& kernel : qdp::kernels()) {
            for (unsigned threads : {1u, 2u, 15u}) {
                if (kernel == "plain" && threads == 1) continue;
                SCOPED_TRACE(signal.name + ", " + kernel + ", " + std::to_string(threads) + " threads");
                expect_same_runs(encoded(signal.samples, true, kernel, threads), reference);
            }
        }
    }
}

// A long, loud input, where the first stage's large powers of two split
// over time into pieces side by side and the second fit chain's path is
// prepared beside the first; and the same three times as loud, where the
// first stage's best is 2, so that the second stage's first gain, a unit
// below 1, is measured beside the first stage: the report and the file are
// those of one thread, on every kernel that splits.
TEST(GainRefinement, PassesSplitOrPreparedChangeNothing) {
    // Words of a tone out of digital silence, in steps of 64: the SNR over
    // the gain peaks at powers of two, and there is a second start.
    Samples words;
    qdptest::Lcg rng(41);
    while (words.size() < 200000) {
        const int length = 3000 + static_cast<int>(rng.next() % 6000);
        const double loud = 1000.0 + static_cast<double>(rng.next() % 4000);
        const double pitch = 0.01 + static_cast<double>(rng.next() % 500) / 10000.0;
        for (int i = 0; i < length; ++i) {
            const double env = (i < length / 2 ? i : length - i) / (length / 2.0);
            const double v = loud * env * std::sin(pitch * i) + static_cast<double>(rng.next() % 61) - 30.0;
            words.push_back(static_cast<std::int16_t>(64.0 * std::round(v / 64.0)));
        }
        words.resize(words.size() + 2000 + rng.next() % 8000, 0);
    }
    const std::string best = qdp::kernels().front();
    if (best == "plain") GTEST_SKIP() << "no fast trellis kernel on this machine";
    for (const int loudness : {1, 3}) {
        Samples samples = words;
        for (std::int16_t& sample : samples) sample = static_cast<std::int16_t>(sample * loudness);
        const qdp::Encoded reference = encoded(samples, true, best, 1);
        ASSERT_GE(reference.stages.size(), 2u);
        if (loudness == 3) {
            EXPECT_EQ(reference.stages[1].front().factor, 0.99999999999999978);
        }
        for (const std::string& kernel : qdp::kernels()) {
            if (kernel == "plain") continue;
            for (unsigned threads : {2u, 15u}) {
                SCOPED_TRACE(kernel + ", " + std::to_string(threads) + " threads, loudness " + std::to_string(loudness));
                expect_same_runs(encoded(samples, true, kernel, threads), reference);
            }
        }
    }
}

// For a path held fixed, the gain fitted to it gives it the highest SNR as
// a pass sums it (not the least noise alone: a higher gain raises the
// signal too). The paths are far from the sound, where the two differ.
TEST(GainRefinement, FittedGainMaximisesThePathsSnr) {
    const Signal inputs[] = {{"noise full", constant_plus_noise(3000, 0, 32767, 6)},
                             {"square 10000/100", square(3000, -10000, 10000, 100)}};
    for (const Signal& signal : inputs) {
        const Wav wav{qdptest::wav_bytes(signal.samples)};
        for (double at : {0.3, 1.0, 2.5}) {
            SCOPED_TRACE(signal.name + " at " + std::to_string(at));
            std::vector<std::uint8_t> path(signal.samples.size());
            qdp::optimal_levels(wav.input(), at, path);
            const double fitted = qdp::fitted_gain(qdp::path_sums(wav.input(), path));
            const double best = qdp::path_snr(wav.input(), fitted, path);
            for (double ratio : {0x1p-4, 0x1p-8, 0x1p-12})
                for (double gain : {fitted * (1.0 + ratio), fitted * (1.0 - ratio)})
                    EXPECT_GT(best, qdp::path_snr(wav.input(), gain, path)) << gain << " against " << fitted;
        }
    }
    // The sums are their definition's, and taken in pieces side by side
    // (the last one short), the whole ones.
    const Samples longer = constant_plus_noise(200'000, 1000, 30000, 11);
    const Wav long_wav{qdptest::wav_bytes(longer)};
    std::vector<std::uint8_t> levels(longer.size());
    qdp::optimal_levels(long_wav.input(), 0.9, levels);
    const qdp::RunItems backward = [](std::size_t count, const std::function<void(std::size_t)>& item) {
        for (std::size_t i = count; i-- > 0;) item(i);
    };
    const qdp::PathSums whole = qdp::path_sums(long_wav.input(), levels);
    const qdp::PathSums pieces = qdp::path_sums(long_wav.input(), levels, backward);
    std::int64_t av = 0;
    std::int64_t vv = 0;
    for (std::size_t i = 0; i < longer.size(); ++i) {
        const std::int64_t v = qdp::level_value(levels[i]);
        av += (longer[i] + qdp::kOffset) * v;
        vv += v * v;
    }
    EXPECT_EQ(whole.av, av);
    EXPECT_EQ(whole.vv, vv);
    EXPECT_EQ(pieces.av, whole.av);
    EXPECT_EQ(pieces.vv, whole.vv);
    // No positive gain fits a path that runs against the sound, nor one of
    // nothing but the zero level.
    const Wav wav{qdptest::wav_bytes(Samples(100, 20000))};
    EXPECT_EQ(qdp::fitted_gain(qdp::path_sums(wav.input(), std::vector<std::uint8_t>(100, 0))), 0.0);
    EXPECT_EQ(qdp::fitted_gain(qdp::path_sums(wav.input(), std::vector<std::uint8_t>(100, 8))), 0.0);
}

#if defined(__SIZEOF_INT128__)
// The check's products reach 2^115: done in the compiler's 128-bit integers,
// where it has them (not on 32-bit x86; the table of cases runs there too).
__extension__ typedef __int128 Wider;

// Whether q is num / den correctly rounded: within half a unit in the last
// place of it, and even where exactly halfway. Checked in integers.
bool correctly_rounded(Wider num, Wider den, double q) {
    int e = 0;
    const double m = std::frexp(q, &e);
    const auto mantissa = static_cast<Wider>(std::ldexp(m, 53));
    e -= 53;  // q = mantissa * 2^e
    // |num - mantissa * den * 2^e| against den * 2^e / 2, both sides times
    // 2^-e (or 2^e) to stay in integers.
    const Wider lhs = e <= 0 ? (num << -e) : num;
    const Wider rhs = e <= 0 ? mantissa * den : (mantissa * den) << e;
    const Wider half = e <= 0 ? den : den << e;  // twice the half unit
    const Wider gap = lhs > rhs ? lhs - rhs : rhs - lhs;
    return 2 * gap < half || (2 * gap == half && mantissa % 2 == 0);
}
#endif

TEST(GainRefinement, QuotientIsCorrectlyRounded) {
    const Wide two53 = Wide{1} << 53;
    struct Case {
        Wide num, den;
        double expected;
    };
    // Exact, halfway (to even, down and up) and just past halfway.
    const Case cases[] = {
        {6, 3, 2.0},
        {1, 3, 1.0 / 3.0},
        {two53 + 1, 1, 0x1p53},
        {two53 + 3, 1, 0x1p53 + 4},
        {2 * two53 + 2, 2, 0x1p53},
        {4 * two53 + 5, 4, 0x1p53 + 2},
        {Wide{28672} * 28672 * 2000, Wide{28672} * 32048 * 2000, 28672.0 / 32048.0},
    };
    for (const Case& c : cases) EXPECT_EQ(qdp::quotient_rounded(c.num, c.den), c.expected);
#if defined(__SIZEOF_INT128__)
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; ++i) {
        const Wide num = static_cast<Wide>(rng() >> (2 + rng() % 60)) + 1;
        const Wide den = static_cast<Wide>(rng() >> (2 + rng() % 60)) + 1;
        ASSERT_TRUE(correctly_rounded(num, den, qdp::quotient_rounded(num, den)))
            << static_cast<std::uint64_t>(num) << " / " << static_cast<std::uint64_t>(den);
    }
#endif
}

}  // namespace
