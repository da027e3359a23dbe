#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/convert.h"
#include "exact/steps.h"
#include "search/fast_evaluator.h"
#include "search/search.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

qdp::SearchResult search_samples(const std::vector<std::int16_t>& samples) {
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    qdp::PlainEvaluator evaluator(input);
    return qdp::search(evaluator);
}

std::vector<std::size_t> stage_sizes(const qdp::SearchResult& result) {
    std::vector<std::size_t> sizes;
    for (const auto& stage : result.stages) sizes.push_back(stage.size());
    return sizes;
}

std::vector<std::string> printed_factors(const std::vector<qdp::SearchTrial>& stage) {
    std::vector<std::string> printed;
    for (const qdp::SearchTrial& trial : stage) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", trial.factor);
        printed.push_back(text);
    }
    return printed;
}

TEST(Search, FirstStageTriesTheSixteenPowersOfTwo) {
    const auto gains = qdp::sweep_gains(1.0, 256.0, 2.0);
    ASSERT_EQ(gains.size(), 16u);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(gains[static_cast<std::size_t>(k)], std::ldexp(1.0, k - 8));
    const qdp::SearchResult result = search_samples({100, -3000, 5000, 20000});
    EXPECT_EQ(printed_factors(result.stages[0]),
              (std::vector<std::string>{"0.00", "0.01", "0.02", "0.03", "0.06", "0.12", "0.25", "0.50", "1.00", "2.00",
                                        "4.00", "8.00", "16.00", "32.00", "64.00", "128.00"}));
}

TEST(Search, StepAndSpanAreCorrectlyRounded) {
    const double step2 = qdp::exact::step_after(2.0);
    EXPECT_EQ(step2, 1.0905077326652577);
    EXPECT_EQ(qdp::exact::span_of(step2), 2.0000000000000004);
    // The chain ends with step 1 + 2^-52 in the 18th stage and 1 in the 19th.
    double step = 2.0;
    for (int stage = 1; stage < 18; ++stage) step = qdp::exact::step_after(step);
    EXPECT_EQ(step, 1.0 + std::ldexp(1.0, -52));
    EXPECT_EQ(qdp::exact::span_of(step), 1.0 + std::ldexp(1.0, -49));
    EXPECT_EQ(qdp::exact::step_after(step), 1.0);
    EXPECT_TRUE(qdp::sweep_gains(1.2345, 1.0, 1.0).empty());
}

TEST(Search, SecondStageAroundOne) {
    const double step = qdp::exact::step_after(2.0);
    const auto gains = qdp::sweep_gains(1.0, qdp::exact::span_of(step), step);
    ASSERT_EQ(gains.size(), 16u);
    EXPECT_EQ(gains.front(), 0.4999999999999999);
    EXPECT_EQ(gains[8], 1.0);
    EXPECT_EQ(gains.back(), 1.8340080864093427);
    std::vector<qdp::SearchTrial> stage;
    for (double g : gains) stage.push_back({g, {}});
    EXPECT_EQ(printed_factors(stage),
              (std::vector<std::string>{"0.50", "0.55", "0.59", "0.65", "0.71", "0.77", "0.84", "0.92", "1.00", "1.09",
                                        "1.19", "1.30", "1.41", "1.54", "1.68", "1.83"}));
}

TEST(Search, SweepKeepsAGainJustBelowTheUnroundedBound) {
    const double center = 1.0905077326652577;
    const double step = qdp::exact::step_after(center);
    const double span = qdp::exact::span_of(step);
    const auto gains = qdp::sweep_gains(center, span, step);
    ASSERT_EQ(gains.size(), 17u);
    EXPECT_EQ(gains.back(), 1.189207115002721);
    // With the bound rounded to double the last gain would fail the test.
    EXPECT_FALSE(gains.back() < center * span);
}

TEST(Search, OneSampleFilesRunAllNineteenStages) {
    EXPECT_EQ(stage_sizes(search_samples({-440})),
              (std::vector<std::size_t>{16, 16, 17, 17, 16, 17, 16, 17, 17, 16, 16, 17, 16, 16, 17, 17, 17, 21, 0}));
    const auto sizes = stage_sizes(search_samples({736}));
    ASSERT_EQ(sizes.size(), 19u);
    EXPECT_EQ(sizes[17], 24u);
}

TEST(Search, BestSnrNeverDecreasesAndTiesKeepTheFirstGain) {
    qdptest::Lcg random(21);
    std::vector<std::int16_t> samples(400);
    for (auto& s : samples) s = static_cast<std::int16_t>(random.sample() / 4);
    const qdp::SearchResult result = search_samples(samples);
    double best = 0.0;
    double bestfactor = 1.0;
    for (const auto& stage : result.stages) {
        for (const qdp::SearchTrial& trial : stage) {
            if (trial.result.snr > best) {
                best = trial.result.snr;
                bestfactor = trial.factor;
            }
        }
    }
    EXPECT_EQ(result.bestsnr, best);
    EXPECT_EQ(result.bestfactor, bestfactor);
    // The last stage is the first that raised the best SNR by 0.01 dB or less.
    ASSERT_GE(result.stages.size(), 2u);
}

TEST(Search, TiesWithinAStageKeepTheLowestGain) {
    // One sample of 0: gains 2^-8..2^-1 all give 0 dB; gains of 1.0 and more
    // give a finite SNR, the first best of which must win over later equals.
    const qdp::SearchResult result = search_samples({1000, 1000, 1000});
    for (const auto& stage : result.stages) {
        for (const qdp::SearchTrial& trial : stage) {
            if (trial.result.snr == result.bestsnr) {
                EXPECT_EQ(trial.factor, result.bestfactor);
                return;
            }
        }
    }
    FAIL() << "the best SNR is not among the trials";
}

TEST(Search, ExactReproductionEndsTheSearchAfterItsStage) {
    // Digital silence has no noise at gain 2.0: +inf wins, and its stage is
    // completed before the search ends.
    const qdp::SearchResult result = search_samples(std::vector<std::int16_t>(50, 0));
    ASSERT_EQ(result.stages.size(), 1u);
    EXPECT_EQ(result.stages[0].size(), 16u);
    EXPECT_EQ(result.bestfactor, 2.0);
    EXPECT_EQ(result.bestsnr, std::numeric_limits<double>::infinity());
    EXPECT_EQ(qdp::final_lines(result.bestfactor, result.bestsnr), "final factor: 2.00\nfinal snr: inf\n");
    EXPECT_EQ(qdp::progress_line(qdp::public_trial(result.stages[0][9])), "factor: 2.00\tsnr: inf\tsize: 13\n");
}

TEST(Search, NoSnrAtAllEndsWithGainOne) {
    for (const auto& samples : {std::vector<std::int16_t>{}, std::vector<std::int16_t>(9, -2048)}) {
        const qdp::SearchResult result = search_samples(samples);
        ASSERT_EQ(result.stages.size(), 1u);
        EXPECT_EQ(result.stages[0].size(), 16u);
        EXPECT_EQ(result.bestfactor, 1.0);
        EXPECT_EQ(result.bestsnr, 0.0);
        for (const qdp::SearchTrial& trial : result.stages[0])
            EXPECT_NE(qdp::progress_line(qdp::public_trial(trial)).find("\tsnr: nan\t"), std::string::npos);
    }
    // A NaN with its sign bit set still prints as "nan".
    EXPECT_EQ(qdp::progress_line({1.0, -std::numeric_limits<double>::quiet_NaN(), 1}),
              "factor: 1.00\tsnr: nan\tsize: 1\n");
}

TEST(Search, NothingAboveZeroEndsAfterTheFirstStage) {
    // A sample of -2047 scales to at most 128 at gain 128: always level 8.
    const qdp::SearchResult result = search_samples({-2047, -2047});
    ASSERT_EQ(result.stages.size(), 1u);
    EXPECT_EQ(result.bestfactor, 1.0);
    EXPECT_EQ(result.bestsnr, 0.0);
    EXPECT_EQ(qdp::final_lines(1.0, 0.0), "final factor: 1.00\nfinal snr: 0.00\n");
}

// Results scripted by gain, exact or bounded: a bounded one is moved by up
// to its bound, so that only the search's asking for exact results where a
// bound leaves a decision open keeps the report the exact one's.
class ScriptedEvaluator : public qdp::Evaluator {
public:
    // snr(gain) is the exact result; a bounded one has the bound `error` and
    // lies `shift` of it off, up at gain 1 and down elsewhere (shift within
    // 0..1).
    ScriptedEvaluator(std::function<double(double)> snr, double error, double shift)
        : snr_(std::move(snr)), error_(error), shift_(shift) {}
    void evaluate(std::span<const double> gains, std::span<qdp::Measure> results) override {
        for (std::size_t i = 0; i < gains.size(); ++i)
            results[i] = {snr_(gains[i]) + (gains[i] == 1.0 ? shift_ : -shift_) * error_, 1, error_};
    }
    qdp::Measure exact(double gain) override {
        ++exact_calls;
        return {snr_(gain), 1, 0.0};
    }
    int exact_calls = 0;

private:
    std::function<double(double)> snr_;
    double error_, shift_;
};

TEST(Search, BoundedResultsDecideOnlyWhereTheirBoundsDo) {
    // Gain 1 is the best of the first stage at 5 dB; the second stage's next
    // gain above 1 beats it by `rise`; everything else gives 1 dB.
    const double above_one = 1.0905077326652577;
    const auto script = [&](double rise) {
        return [=](double gain) { return gain == 1.0 ? 5.0 : gain == above_one ? 5.0 + rise : 1.0; };
    };
    struct Case {
        const char* what;
        double rise;   // exact
        double shift;  // of every bounded result, in units of its bound
    };
    // Bounds of 1e-4 leave every printed three-decimal SNR here alone.
    const Case cases[] = {
        // Just over the 0.01 dB that makes another stage, under it by the
        // bounded results.
        {"the end of the search", 0.0100003, 0.75},
        // A final SNR that rounds up to 5.02 exactly and down bounded.
        {"the final SNR's two decimals", 0.0150003, 0.75},
        // A tie: the first gain stays, whatever the bounded results say.
        {"the best gain", 0.0, -0.75},
    };
    for (const Case& c : cases) {
        ScriptedEvaluator exact(script(c.rise), 0.0, 0.0);
        ScriptedEvaluator bounded(script(c.rise), 1e-4, c.shift);
        EXPECT_EQ(qdptest::search_report(bounded), qdptest::search_report(exact)) << c.what;
        EXPECT_GT(bounded.exact_calls, 0) << c.what;
    }
}

// Comparisons left open until the stage ends (as the optimal search leaves
// them) settle on the same best, the first of the highest SNRs: ties that
// a later gain breaks (and then need no exact pass), ties that stay, and a
// gain between two equal ones. The second stage tries 2.18 and 2.38 after
// the first stage's best, 2.
TEST(Search, OpenComparisonsSettledAtTheStageEndFindTheSameBest) {
    const auto near = [](double gain, double at) { return std::fabs(gain - at) < 0.01; };
    struct Case {
        const char* what;
        double at_2, at_218, at_238;  // exact SNRs, 1 dB elsewhere
        bool fewer;                   // fewer exact passes when settled late
    };
    const Case cases[] = {
        {"a tie that a later gain breaks", 10.0, 10.0, 10.5, true},
        {"a tie that stays", 10.0, 10.0, 1.0, false},
        {"equal SNRs around a lower one", 10.0, 9.99995, 10.0, false},
        {"a gain just above, then a tie with it", 10.0, 10.00005, 10.00005, false},
    };
    for (const Case& c : cases) {
        const auto script = [&](double gain) {
            return gain == 2.0 ? c.at_2 : near(gain, 2.18) ? c.at_218 : near(gain, 2.38) ? c.at_238 : 1.0;
        };
        ScriptedEvaluator exact(script, 0.0, 0.0);
        const std::vector<std::string> expected = qdptest::search_report(exact);
        for (const double shift : {0.75, -0.75}) {
            ScriptedEvaluator at_once(script, 1e-4, shift);
            ScriptedEvaluator late(script, 1e-4, shift);
            std::vector<std::string> lines;
            const qdp::SearchResult searched = qdp::search(
                late, [&](const qdp::SearchTrial& trial) { lines.push_back(qdp::progress_line(qdp::public_trial(trial))); },
                {}, true);
            lines.push_back(qdp::final_lines(searched.bestfactor, searched.bestsnr));
            EXPECT_EQ(qdptest::search_report(at_once), expected) << c.what << " " << shift;
            EXPECT_EQ(lines, expected) << c.what << " " << shift;
            if (c.fewer)
                EXPECT_LT(late.exact_calls, at_once.exact_calls) << c.what << " " << shift;
            else
                EXPECT_LE(late.exact_calls, at_once.exact_calls) << c.what << " " << shift;
        }
    }
}

TEST(Search, BoundedComparisonsAreCertainOnlyWhereEveryExactValueAgrees) {
    using qdp::Certainly;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        qdp::Bounded a, b;
        Certainly greater;
    };
    const Case cases[] = {
        {{5.0, 0.0}, {4.0, 0.0}, Certainly::yes},
        // Equal exact values: not greater, so the first of them stays.
        {{5.0, 0.0}, {5.0, 0.0}, Certainly::no},
        {{5.0, 0.1}, {4.0, 0.1}, Certainly::yes},
        {{4.0, 0.1}, {5.0, 0.1}, Certainly::no},
        // Overlapping or touching bounds: the exact values may be equal.
        {{5.0, 0.1}, {5.05, 0.0}, Certainly::open},
        {{5.0, 0.5}, {4.0, 0.5}, Certainly::open},
        {{5.0, 0.0}, {4.0, 1.0}, Certainly::open},
        // A NaN is greater than nothing, and nothing than a NaN.
        {{nan, 0.0}, {0.0, 0.0}, Certainly::no},
        {{5.0, 0.1}, {nan, 0.0}, Certainly::no},
        {{std::numeric_limits<double>::infinity(), 0.0}, {5.0, 0.1}, Certainly::yes},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qdp::greater(c.a, c.b), c.greater)
            << c.a.value << " +- " << c.a.error << " > " << c.b.value << " +- " << c.b.error;
    // The change between stages: its size, within both bounds.
    const qdp::Bounded change = qdp::distance({5.0, 0.25}, {7.5, 0.5});
    EXPECT_EQ(change.value, 2.5);
    EXPECT_EQ(change.error, 0.75);
}

TEST(Search, AnotherStageOnlyForARiseOfMoreThanAHundredthOfADecibel) {
    // Gain 1 is the best of the first stage at `first` dB; the second
    // stage's next gain above 1 gives `second`; everything else 0 dB. A
    // second stage that raises the best SNR by more than 0.01 dB makes a
    // third, which raises nothing and ends the search.
    const double above_one = 1.0905077326652577;
    struct Case {
        const char* what;
        double first, second;
        std::size_t stages;
    };
    // Two SNRs whose difference is 0.01 itself: the first ends in a 1 bit
    // at 2^-59, as 0.01 does, so the sum has a 0 bit there and is a double.
    const double last = 0x1.999999999999bp-7, at_threshold = 0x1.70a3d70a3d70bp-6;
    ASSERT_EQ(at_threshold - last, 0.01);
    const Case cases[] = {
        {"a rise of 0.0099999", 5.0, 5.0099999, 2},
        {"a rise of 0.0100001", 5.0, 5.0100001, 3},
        {"a rise of exactly 0.01", last, at_threshold, 2},
        {"a rise of 0.01 and 2^-58", last, std::nextafter(at_threshold, 1.0), 3},
    };
    for (const Case& c : cases) {
        const auto script = [=](double gain) { return gain == 1.0 ? c.first : gain == above_one ? c.second : 0.0; };
        // Bounded results too: the search must learn the exact ones where
        // their bounds straddle the threshold.
        for (const double error : {0.0, 1e-4}) {
            ScriptedEvaluator evaluator(script, error, 0.75);
            const qdp::SearchResult result = qdp::search(evaluator);
            EXPECT_EQ(result.stages.size(), c.stages) << c.what << ", bound " << error;
            EXPECT_EQ(result.bestsnr, c.second) << c.what << ", bound " << error;
        }
    }
}

TEST(Report, LinesAreFormattedAsPrintfWould) {
    EXPECT_EQ(qdp::progress_line({0.125, 12.3456, 4321}), "factor: 0.12\tsnr: 12.346\tsize: 4321\n");
    EXPECT_EQ(qdp::final_lines(1.189207115002721, 13.506), "final factor: 1.19\nfinal snr: 13.51\n");
    EXPECT_EQ(qdp::final_size_line(16744), "final size: 16744\n");
    // Numbers longer than any report holds are printed whole all the same.
    char expected[512];
    std::snprintf(expected, sizeof expected, "factor: %.2f\tsnr: %.3f\tsize: 7\n", 1e60, -1e70);
    EXPECT_EQ(qdp::progress_line({1e60, -1e70, 7}), expected);
}

}  // namespace

namespace {

// The threads of this process, as the system counts them.
int running_threads() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

}  // namespace

// More threads than the process may run on are not started: each would
// cost its start and its memory, and win nothing.
TEST(EncodeOptions, ThreadsAreCappedAtTheProcessors) {
    std::vector<std::int16_t> samples(300000);
    qdptest::Lcg random(5);
    for (auto& s : samples) s = random.sample();
    const int before = running_threads();
    for (const bool optimal : {false, true}) {
        qdp::EncodeOptions options;
        options.threads = 10000;
        options.optimal = optimal;
        int most = 0;
        options.on_trial = [&](const qdp::Trial&) { most = std::max(most, running_threads()); };
        const qdp::Encoded capped = qdp::encode(samples, options);
        // The standard mode's workers; the optimal mode's as many again, one
        // that measures ahead beside them, and up to four passes begun early
        // on threads of their own.
        int workers = static_cast<int>(qdp::default_threads()) - 1;
#if defined(__SANITIZE_THREAD__)
        ++workers;  // ThreadSanitizer's own background thread
#endif
        EXPECT_LE(most - before, optimal ? 2 * workers + 1 + 4 : workers) << optimal;
        options.threads = 0;
        options.on_trial = {};
        EXPECT_EQ(qdp::encode(samples, options).file, capped.file) << optimal;
    }
}
