#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "optimal/optimal.h"
#include "optimal/trellis.h"
#include "qdp/qdp.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

struct Signal {
    const char* name;
    Samples samples;
};

Samples generated(std::size_t n, const std::function<double(std::size_t)>& f) {
    Samples samples;
    for (std::size_t i = 0; i < n; ++i)
        samples.push_back(static_cast<std::int16_t>(std::clamp(f(i), -32768.0, 32767.0)));
    return samples;
}

std::vector<Signal> signals() {
    qdptest::Lcg rng(9);
    return {
        // The plateau: the optimal search alone ends far below the standard.
        {"constant 5000", Samples(3000, 5000)},
        {"chord", generated(5000,
                            [](std::size_t i) {
                                const double t = static_cast<double>(i);
                                return 6000.0 * std::sin(0.031 * t) + 4000.0 * std::sin(0.047 * t) +
                                       3000.0 * std::sin(0.062 * t);
                            })},
        {"noise", generated(4000, [&](std::size_t) { return static_cast<double>(rng.sample()); })},
        {"quiet", generated(4000, [](std::size_t i) { return 40.0 * std::sin(0.2 * static_cast<double>(i)); })},
        {"silence", Samples(100, 0)},         // zero noise at gain 2: +inf
        {"offset only", Samples(50, -2048)},  // no signal and no noise: NaN
        {"no samples", Samples{}},
    };
}

using qdptest::encoded;

// The final SNR is never below the standard mode's; the first stage of one
// gain, after the staged search, is the standard search's best gain alone,
// and the file is the optimal path at the gain chosen, whose SNR is the one
// reported.
TEST(OptimalMode, NeverBelowTheStandardModeAndWritesWhatItMeasured) {
    for (const Signal& signal : signals()) {
        const qdp::Encoded standard = encoded(signal.samples, false);
        const qdp::Encoded optimal = encoded(signal.samples, true);
        if (std::isnan(standard.snr)) {
            EXPECT_EQ(optimal.factor, standard.factor) << signal.name;
        } else {
            EXPECT_GE(optimal.snr, standard.snr) << signal.name;
        }
        const auto alone = std::find_if(optimal.stages.begin(), optimal.stages.end(),
                                        [](const std::vector<qdp::Trial>& stage) { return stage.size() == 1; });
        ASSERT_NE(alone, optimal.stages.end()) << signal.name;
        EXPECT_EQ((*alone)[0].factor, standard.factor) << signal.name;

        const Bytes wav = qdptest::wav_bytes(signal.samples);
        const qdp::Input input{wav.data(), static_cast<std::int32_t>(wav.size())};
        const qdp::Measure at_best = qdp::measure_optimal(input, optimal.factor);
        // Without a pass of any SNR, as in the standard mode: gain 1, 0 dB.
        EXPECT_EQ(optimal.snr, std::isnan(at_best.snr) ? standard.snr : at_best.snr) << signal.name;
        EXPECT_EQ(optimal.payload_size, at_best.sizeout) << signal.name;
        EXPECT_EQ(optimal.file.size(), qdp::kHeaderSize + static_cast<std::size_t>(optimal.payload_size));
    }
    // The plateau's figures: the candidate lifts the optimal search from
    // 34.6 dB to at least the standard mode's 58.3 dB.
    const qdp::Encoded plateau = encoded(Samples(3000, 5000), true);
    EXPECT_GE(plateau.snr, 58.3);
}

// The report and the file do not depend on the kernel or on the threads,
// nor does the final SNR. (A fast kernel's search passes sum the signal
// energy roughly, as the standard mode's bounded passes do: their SNRs lie
// within their bounds of the plain ones and print alike.)
TEST(OptimalMode, SameOnEveryKernelAndThreadCount) {
    const Samples samples = signals()[1].samples;
    const qdp::Encoded reference = encoded(samples, true, "plain", 1);
    for (const std::string& kernel : qdp::kernels()) {
        for (unsigned threads : {1u, 3u, 0u}) {
            const qdp::Encoded run = encoded(samples, true, kernel, threads);
            EXPECT_EQ(run.file, reference.file) << kernel << " " << threads;
            EXPECT_EQ(run.factor, reference.factor) << kernel << " " << threads;
            EXPECT_EQ(run.snr, reference.snr) << kernel << " " << threads;
            ASSERT_EQ(run.stages.size(), reference.stages.size()) << kernel << " " << threads;
            for (std::size_t s = 0; s < run.stages.size(); ++s) {
                ASSERT_EQ(run.stages[s].size(), reference.stages[s].size());
                for (std::size_t i = 0; i < run.stages[s].size(); ++i) {
                    const qdp::Trial& trial = run.stages[s][i];
                    const qdp::Trial& plain = reference.stages[s][i];
                    EXPECT_EQ(qdp::progress_line(trial), qdp::progress_line(plain)) << kernel << " " << threads;
                    EXPECT_EQ(trial.size, plain.size);
                    EXPECT_TRUE(trial.snr == plain.snr || std::fabs(trial.snr - plain.snr) < 1e-9)
                        << kernel << " " << threads << " " << trial.snr << " " << plain.snr;
                }
            }
        }
    }
}

std::vector<int> wav_samples(const Bytes& wav) {
    std::vector<int> samples;
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(wav[at] | wav[at + 1] << 8)));
    return samples;
}

// qdpack --optimal writes the file the library makes and reports its SNR;
// qdpunpack --gain at the chosen gain decodes it to levels whose SNR
// against the input is that SNR, to the last bit.
TEST(OptimalMode, DecoderRoundTripGivesTheReportedSnr) {
    const qdptest::ScratchDir dir;
    const Samples samples = signals()[1].samples;
    qdptest::write_file(dir / "in.wav", qdptest::wav_bytes(samples));
    const qdptest::ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {"--optimal", "in.wav", "in.qdp", "chord"});
    ASSERT_EQ(run.status, 0) << run.err;

    qdp::EncodeOptions options;
    options.optimal = true;
    options.words = {"chord"};
    const qdp::Encoded expected = qdp::encode(samples, options);
    EXPECT_EQ(qdptest::read_file(dir / "in.qdp"), expected.file);
    EXPECT_NE(
        run.out.find(qdp::final_lines(expected.factor, expected.snr) + qdp::final_size_line(expected.payload_size)),
        std::string::npos)
        << run.out;

    char gain[32];
    std::snprintf(gain, sizeof gain, "%.17g", expected.factor);
    const qdptest::ToolRun unpacked = qdptest::run_tool(QDPUNPACK_BIN, dir, {"--gain", gain, "in.qdp", "out.wav"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    const std::vector<int> decoded = wav_samples(qdptest::read_file(dir / "out.wav"));
    ASSERT_GE(decoded.size(), samples.size());
    // Back from the input's scale to the level: the one that decodes so.
    const std::array<std::int16_t, qdp::kLevels> table = qdp::sample_table(expected.factor);
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        int level = -1;
        for (int l = 0; l < qdp::kLevels; ++l) {
            if (table[static_cast<std::size_t>(l)] == decoded[i]) {
                ASSERT_EQ(level, -1) << "two levels decode alike at this gain";
                level = l;
            }
        }
        ASSERT_NE(level, -1) << i;
        const double c = qdp::scaled_sample(samples[i], expected.factor);
        signal = qdp::add_square(signal, c);
        noise = qdp::add_square(noise, qdp::level_error(level, c));
    }
    EXPECT_EQ(qdp::snr_db(signal, noise), expected.snr);
}

// A long input of music-like sound, where the search's passes are rough
// ones: the SNR reported is still that of the path written, summed exactly
// along it, to the last bit (a rough figure there differs in its last bits).
TEST(OptimalMode, LongInputReportsTheExactSnrOfThePathWritten) {
    qdptest::Lcg rng(17);
    const Samples samples = generated(200000, [&](std::size_t i) {
        const double t = static_cast<double>(i) / 22050.0;
        const double envelope = 0.55 + 0.45 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
        const double chord =
            7000.0 * std::sin(2.0 * std::numbers::pi * 220.0 * t + 1.5 * std::sin(2.0 * std::numbers::pi * 5.0 * t)) +
            5000.0 * std::sin(2.0 * std::numbers::pi * 277.2 * t) +
            3500.0 * std::sin(2.0 * std::numbers::pi * 329.6 * t);
        return envelope * chord + static_cast<double>(static_cast<int>(rng.next() % 1201) - 600);
    });
    const qdp::Encoded run = encoded(samples, true);
    ASSERT_TRUE(qdp::read_qdp(run.file).decodable());
    const double exact = qdptest::written_snr(samples, run);
    EXPECT_EQ(exact, run.snr) << std::hexfloat << exact << " against " << run.snr;
}

// Exact measures asked for together, after a stage measured their gains
// roughly (one of them keeping its checkpoints, as the highest): side by
// side on two threads, and on one in the lanes of one pass, checkpoints or
// not. Each is the plain trellis's exact result, in its own place.
TEST(OptimalMode, ExactMeasuresAskedForTogetherAreThePlainOnes) {
    qdptest::Lcg rng(23);
    const Samples samples = generated(100000, [&](std::size_t i) {
        const double t = static_cast<double>(i);
        return 9000.0 * std::sin(0.013 * t) + 3000.0 * std::sin(0.071 * t) +
               static_cast<double>(static_cast<int>(rng.next() % 801) - 400);
    });
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    const std::vector<double> gains{1.3, 1.7};
    std::vector<qdp::Measure> plain;
    for (const double gain : gains) plain.push_back(qdp::measure_optimal(input, gain));
    bool any = false;
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
        if (entry.trellis == nullptr || !entry.available()) continue;
        any = true;
        for (const unsigned threads : {1u, 2u}) {
            qdp::OptimalEvaluator evaluator(input, threads, entry.kernel);
            std::vector<qdp::Measure> rough(gains.size());
            evaluator.evaluate(gains, rough);
            std::vector<qdp::Measure> exact(gains.size());
            evaluator.exact_each(gains, exact);
            for (std::size_t g = 0; g < gains.size(); ++g) {
                SCOPED_TRACE(std::string(entry.name) + ", " + std::to_string(threads) + " threads, gain " +
                             std::to_string(gains[g]));
                EXPECT_GT(rough[g].error, 0.0);
                EXPECT_EQ(exact[g].snr, plain[g].snr);
                EXPECT_EQ(exact[g].sizeout, plain[g].sizeout);
                EXPECT_EQ(exact[g].error, 0.0);
            }
        }
    }
    if (!any) GTEST_SKIP() << "no fast trellis kernel on this machine";
}

}  // namespace
