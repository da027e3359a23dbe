// The fast kernels against the plain pass: every value after every sample
// (scaled sample, level, level error, both energies) must be the same bits,
// for random passes, for cases mined near the rounding boundaries where the
// 64-bit intermediate changes the result, and for whole searches.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "standard/bounded.h"
#include "standard/fastpass.h"
#include "kernels/lanes.h"
#include "kernels/traced.h"
#include "exact/steps.h"
#include "api/convert.h"
#include "search/fast_evaluator.h"
#include "search/search.h"
#include "threads/threadpool.h"
#include "support.h"

namespace {

using qdp::Kernel;
using Bytes = std::vector<std::uint8_t>;

// The sanitizer build runs a few times slower; it checks fewer pairs.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 8;
#else
constexpr int kScale = 1;
#endif

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

const Kernel kFastKernels[] = {Kernel::scalar, Kernel::fma, Kernel::avx2, Kernel::avx512, Kernel::neon, Kernel::wasm};

// The kernels that a value of QDPACK_REQUIRE_KERNELS names: "1" or "all" for
// every one, otherwise names separated by commas; nothing for "" or "0".
// Names of no kernel go to `unknown`.
std::vector<Kernel> required_kernels(const std::string& value, std::vector<std::string>& unknown) {
    if (value.empty() || value == "0") return {};
    if (value == "1" || value == "all") return {std::begin(kFastKernels), std::end(kFastKernels)};
    std::vector<Kernel> kernels;
    for (std::size_t at = 0; at <= value.size();) {
        const std::size_t end = std::min(value.find(',', at), value.size());
        const std::string name = value.substr(at, end - at);
        const auto* kernel = std::find_if(std::begin(kFastKernels), std::end(kFastKernels),
                                          [&](Kernel k) { return name == qdp::kernel_name(k); });
        if (kernel != std::end(kFastKernels))
            kernels.push_back(*kernel);
        else
            unknown.push_back(name);
        at = end + 1;
    }
    return kernels;
}

// The test runner's QDPACK_REQUIRE_KERNELS: a run on hardware that has a
// kernel sets it, so that the kernel's tests cannot skip themselves there
// and pass unrun.
std::string required_by_runner() {
    const char* value = std::getenv("QDPACK_REQUIRE_KERNELS");
    return value != nullptr ? value : "";
}

bool kernel_required(Kernel kernel) {
    std::vector<std::string> unknown;
    const std::vector<Kernel> required = required_kernels(required_by_runner(), unknown);
    return std::find(required.begin(), required.end(), kernel) != required.end();
}

// Skips the test where this machine lacks `kernel`, unless the runner
// requires that kernel: then the test fails. A macro, since both skipping
// and failing return from the test itself.
#define SKIP_WITHOUT_KERNEL(kernel)                                                               \
    if (!qdp::kernel_available(kernel)) {                                                         \
        if (kernel_required(kernel))                                                              \
            FAIL() << qdp::kernel_name(kernel) << " not on this machine: QDPACK_REQUIRE_KERNELS"; \
        GTEST_SKIP() << qdp::kernel_name(kernel) << " not on this machine";                       \
    }

// The first fast kernel this machine runs; where it runs none, the first this
// build has, for SKIP_WITHOUT_KERNEL to name.
Kernel first_fast_kernel() {
    for (Kernel kernel : kFastKernels)
        if (qdp::kernel_available(kernel)) return kernel;
    for (Kernel kernel : kFastKernels)
        if (qdp::kernel_entry(kernel).measure != nullptr) return kernel;
    return Kernel::fma;
}

// A FastEvaluator that measures with exact passes only, for tests that hold
// every SNR to the plain pass's bits.
const qdp::BoundedUse kExactPasses{std::numeric_limits<std::int32_t>::max()};

// The state of one lane at the start of a pass.
struct Start {
    double gain;
    double signal = 0.0;
    double noise = 0.0;
    int level = qdp::kStartLevel;
};

// Step-by-step comparison with the plain pass, with counts of the steps at
// which the 64-bit intermediate made a difference (so that a test can show
// it met such steps).
struct Comparison {
    std::int64_t steps = 0;
    std::int64_t mismatches = 0;
    std::string first;  // the first mismatch, described
    std::int64_t c_double_rounded = 0, d_double_rounded = 0, sum_double_rounded = 0;
    std::int64_t slow_steps = 0;

    void add(const Comparison& other) {
        steps += other.steps;
        mismatches += other.mismatches;
        if (first.empty()) first = other.first;
        c_double_rounded += other.c_double_rounded;
        d_double_rounded += other.d_double_rounded;
        sum_double_rounded += other.sum_double_rounded;
        slow_steps += other.slow_steps;
    }
};

// Runs the kernel (or a part of its pass) over `samples` with one start per
// lane and compares every traced value that the part computes with the plain
// pass's.
Comparison compare(Kernel kernel, const std::vector<std::int16_t>& samples, const std::vector<Start>& starts,
                   qdp::lanes::Part part = qdp::lanes::Part::all) {
    const int width = qdp::kernel_width(kernel);
    EXPECT_EQ(starts.size(), static_cast<std::size_t>(width));
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    const std::size_t n = samples.size();
    const auto w = static_cast<std::size_t>(width);

    std::vector<double> c(n * w), d(n * w), signal(n * w), noise(n * w);
    std::vector<std::int32_t> level(n * w);
    qdp::lanes::Trace trace{c.data(), d.data(), signal.data(), noise.data(), level.data()};
    std::vector<double> gains(w), end_signal(w), end_noise(w);
    std::vector<std::int32_t> end_level(w);
    std::vector<std::int64_t> escapes(w, 0);
    for (std::size_t lane = 0; lane < w; ++lane) {
        gains[lane] = starts[lane].gain;
        end_signal[lane] = starts[lane].signal;
        end_noise[lane] = starts[lane].noise;
        end_level[lane] = starts[lane].level;
    }
    qdp::lanes::Task task;
    task.samples = input.first_sample();
    task.count = input.samples();
    task.gains = gains.data();
    task.signal = end_signal.data();
    task.noise = end_noise.data();
    task.level = end_level.data();
    task.escapes = escapes.data();
    task.part = part;
    qdp::run_traced(kernel, task, trace);
    const bool has_signal = part != qdp::lanes::Part::levels, has_levels = part != qdp::lanes::Part::signal;

    Comparison result;
    result.slow_steps = task.slow_steps;
    for (std::size_t lane = 0; lane < w; ++lane) {
        const double f = starts[lane].gain;
        qdp::Pass pass;
        pass.level = starts[lane].level;
        pass.signal = starts[lane].signal;
        pass.noise = starts[lane].noise;
        std::int64_t lane_escapes = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int s = samples[i];
            const double pc = qdp::scaled_sample(s, f);
            const int e = qdp::quantiz(qdp::target_level(pc) - pass.level);
            pass.level += e;
            lane_escapes += (e < -1 || e > 1) ? 1 : 0;
            const double pd = qdp::level_error(pass.level, pc);
            const double old_signal = pass.signal, old_noise = pass.noise;
            pass.signal = qdp::add_square(pass.signal, pc);
            pass.noise = qdp::add_square(pass.noise, pd);

            // Each against the same operation rounded once, in doubles.
            result.c_double_rounded += pc != (s + qdp::kOffset) * f;
            result.d_double_rounded += pd != qdp::level_value(pass.level) - pc;
            result.sum_double_rounded +=
                (pass.signal != std::fma(pc, pc, old_signal)) + (pass.noise != std::fma(pd, pd, old_noise));

            const std::size_t at = i * w + lane;
            ++result.steps;
            const bool signal_differs = has_signal && bits(signal[at]) != bits(pass.signal);
            const bool levels_differ = has_levels && (bits(d[at]) != bits(pd) || level[at] != pass.level ||
                                                      bits(noise[at]) != bits(pass.noise));
            if (bits(c[at]) != bits(pc) || signal_differs || levels_differ) {
                if (result.mismatches++ == 0) {
                    char text[400];
                    std::snprintf(text, sizeof text,
                                  "%s lane %zu sample %zu (s=%d gain=%a): c %a/%a d %a/%a level %d/%d signal %a/%a "
                                  "(was %a) noise %a/%a (was %a)",
                                  qdp::kernel_name(kernel), lane, i, s, f, c[at], pc, d[at], pd, level[at], pass.level,
                                  signal[at], pass.signal, old_signal, noise[at], pass.noise, old_noise);
                    result.first = text;
                }
            }
        }
        // A part leaves what it does not compute as it was.
        const bool end_signal_ok = bits(end_signal[lane]) == bits(has_signal ? pass.signal : starts[lane].signal);
        const bool end_levels_ok = has_levels ? bits(end_noise[lane]) == bits(pass.noise) &&
                                                    end_level[lane] == pass.level && escapes[lane] == lane_escapes
                                              : bits(end_noise[lane]) == bits(starts[lane].noise) &&
                                                    end_level[lane] == starts[lane].level && escapes[lane] == 0;
        if (!end_signal_ok || !end_levels_ok) {
            if (result.mismatches++ == 0) result.first = "end state of lane " + std::to_string(lane);
        }
    }
    return result;
}

// A double in [1, 2) with all 52 bits after the point random.
double random_significand(qdptest::Lcg& random) {
    const std::uint64_t fraction = (static_cast<std::uint64_t>(random.next()) << 20) ^ random.next();
    return 1.0 + std::ldexp(static_cast<double>(fraction & ((1ULL << 52) - 1)), -52);
}

// Gains as the search makes them (powers of two and their 8th, 64th, ...
// roots around them), log-uniform ones, and the ends of the fast range.
double random_gain(qdptest::Lcg& random) {
    switch (random.next() % 8) {
        case 0: return std::ldexp(1.0, static_cast<int>(random.next() % 17) - 9);
        case 1: {
            static const std::vector<double> steps = [] {
                std::vector<double> chain{2.0};
                while (chain.size() < 17) chain.push_back(qdp::exact::step_after(chain.back()));
                return chain;
            }();
            const double step = steps[random.next() % steps.size()];
            double gain = std::ldexp(1.0, static_cast<int>(random.next() % 10) - 5);
            const int power = static_cast<int>(random.next() % 17) - 8;
            for (int k = 0; k < std::abs(power); ++k)
                gain = power < 0 ? qdp::exact::quotient_twice(gain, step) : qdp::exact::product_twice(gain, step);
            return gain;
        }
        case 2: return random.next() % 2 ? qdp::lanes::kMinGain : qdp::lanes::kMaxGain;
        case 3: return std::ldexp(random_significand(random), static_cast<int>(random.next() % 47) - 32);
        default: {
            const double u = (random.next() + random.next() / 4294967296.0) / 4294967296.0;
            return std::exp2(u * 18.0 - 10.0);
        }
    }
}

// Samples of several kinds: any 16-bit value, quiet ones, values around
// -2048 (where the scaled sample is near 0), the extremes, and smooth runs.
std::vector<std::int16_t> random_samples(qdptest::Lcg& random, std::size_t n) {
    std::vector<std::int16_t> samples(n);
    const unsigned kind = random.next() % 5;
    int value = 0;
    for (auto& s : samples) {
        switch (kind) {
            case 0: s = random.sample(); break;
            case 1: s = static_cast<std::int16_t>(static_cast<int>(random.next() % 2001) - 1000); break;
            case 2: s = static_cast<std::int16_t>(-2048 + static_cast<int>(random.next() % 9) - 4); break;
            case 3: {
                const std::int16_t extremes[] = {-32768, 32767, -2048, 0, -1, 1, 16384, -16384};
                s = random.next() % 3 ? extremes[random.next() % 8] : random.sample();
                break;
            }
            default:
                value = std::clamp(value + static_cast<int>(random.next() % 2049) - 1024, -32768, 32767);
                s = static_cast<std::int16_t>(value);
        }
    }
    return samples;
}

class Differential : public ::testing::TestWithParam<Kernel> {
protected:
    void SetUp() override { SKIP_WITHOUT_KERNEL(GetParam()); }
    int width() const { return qdp::kernel_width(GetParam()); }
};

TEST_P(Differential, RandomPassesMatchThePlainStepByStep) {
    qdptest::Lcg random(1000 + static_cast<std::uint64_t>(GetParam()));
    Comparison total;
    // Many short passes (the sums small, comparable to the squares) and a few
    // long ones (the sums far larger than the squares), about 24 million
    // (sample, gain) pairs in all.
    const std::int64_t pairs = 24'000'000 / kScale;
    while (total.steps < pairs) {
        const bool is_long = random.next() % 50 == 0;
        const std::size_t n = is_long ? 400'000 / kScale : 1 + random.next() % 3000;
        std::vector<Start> starts;
        for (int lane = 0; lane < width(); ++lane) starts.push_back({random_gain(random)});
        // A third of the passes compute one of the two halves of a pass only.
        const qdp::lanes::Part parts[] = {qdp::lanes::Part::all, qdp::lanes::Part::signal, qdp::lanes::Part::levels};
        total.add(compare(GetParam(), random_samples(random, n), starts, parts[random.next() % 3]));
        ASSERT_EQ(total.mismatches, 0) << total.first;
    }
    // The random pairs did meet the cases that the double rounding decides.
    EXPECT_GT(total.c_double_rounded, 100);
    EXPECT_GT(total.sum_double_rounded, 100);
    EXPECT_GT(total.slow_steps, 0);
    // The slow sums stay rare: at most about one sum in 300.
    EXPECT_LT(total.slow_steps, total.steps * 2 / 300);
}

// A value with a 64-bit significand (x87's long double, here in portable
// form) and its arithmetic, for the mining.
using Wide = qdp::exact::Extended;
Wide wide(double x) { return qdp::exact::extended(x); }
Wide operator*(Wide a, Wide b) { return qdp::exact::multiply(a, b); }
Wide operator+(Wide a, Wide b) { return qdp::exact::add(a, b); }
Wide operator-(Wide a) { return {a.significand, a.exponent, !a.negative}; }

// The 64-bit significand of x with its last 11 bits: 0x400 is a midpoint
// between two doubles.
int low_bits(Wide x) { return static_cast<int>(x.significand & 0x7FF); }

bool near_midpoint(Wide x) { return std::abs(low_bits(x) - 0x400) <= 2; }

TEST_P(Differential, ScaledSamplesNearMidpointsAndExtremes) {
    // For each gain, every sample whose product, rounded to 64 bits, lies on
    // or within two 64-bit units of a midpoint between doubles.
    qdptest::Lcg random(77);
    Comparison total;
    const int rounds = 400 / kScale;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Start> starts;
        std::vector<std::int16_t> samples = {-32768, 32767, -2048, -2047, -2049, 0, 2048, -6144, 30720};
        for (int lane = 0; lane < width(); ++lane) {
            starts.push_back({random_gain(random)});
            for (int s = -32768; s <= 32767; ++s)
                if (near_midpoint(wide(s + qdp::kOffset) * wide(starts.back().gain)))
                    samples.push_back(static_cast<std::int16_t>(s));
        }
        total.add(compare(GetParam(), samples, starts));
        ASSERT_EQ(total.mismatches, 0) << total.first;
    }
    EXPECT_GT(total.c_double_rounded, 800 / kScale);
}

// A mined case in lane `lane` and other work in the others, gains and start
// states of the random kind (from `others`, so that the mining draws what it
// did). A kernel that handled one lane's rare step with another lane's
// values, or redid the wrong lanes, shows only where the lanes differ; the
// caller moves its case from lane to lane.
std::vector<Start> case_in_lane(const Start& mined, std::size_t lane, int width, qdptest::Lcg& others) {
    std::vector<Start> starts;
    for (std::size_t k = 0; k < static_cast<std::size_t>(width); ++k) {
        if (k == lane) {
            starts.push_back(mined);
            continue;
        }
        const auto sum = [&] {
            return std::ldexp(random_significand(others), static_cast<int>(others.next() % 80) - 20);
        };
        starts.push_back({random_gain(others), sum(), sum(), static_cast<int>(others.next() % 16)});
    }
    return starts;
}

TEST_P(Differential, SumsAndLevelErrorsNearMidpointsAndPowersOfTwo) {
    // One-sample passes from start states chosen so that a sum, with its
    // 64-bit roundings, lands on or near a midpoint or a power of two (where
    // the interval below is half as wide), or so that the level error does.
    qdptest::Lcg random(5), others(6);
    Comparison total;
    // Mined until enough cases where the double rounding gives another result
    // than rounding once; some near and some plain cases go along.
    const int wanted_sums = 2000 / kScale, wanted_errors = 400 / kScale;
    int sums_decided = 0, errors_decided = 0, cases = 0;
    while (sums_decided < wanted_sums || errors_decided < wanted_errors) {
        double gain = random_gain(random);
        int s = random.sample();
        int level = static_cast<int>(random.next() % 16);
        if (random.next() % 2 == 0) {
            // The level error rounds twice only when it needs more than 64
            // bits: a small scaled sample (|c| < 8) against a level value of
            // 16384 or more, which a level lagging behind its target has.
            level = random.next() % 2 ? 15 : 0;
            gain = std::ldexp(random_significand(random), -static_cast<int>(random.next() % 6));
            s = static_cast<int>(random.next() % 17) - 8 - qdp::kOffset;
        }
        const double c = qdp::scaled_sample(s, gain);
        const int next = level + qdp::quantiz(qdp::target_level(c) - level);
        const double d = qdp::level_error(next, c);
        const Wide c2 = wide(c) * wide(c), d2 = wide(d) * wide(d);
        // Sums from equal to the square up to 2^40 times it, or just below a
        // power of two above it.
        const auto start_for = [&](Wide square) -> double {
            const int scale = static_cast<int>(random.next() % 41);
            const double rounded = qdp::exact::to_double(square);
            if (random.next() % 4 == 0) {
                const int k = std::ilogb(rounded) + 1 + scale % 12;
                return qdp::exact::to_double(wide(std::ldexp(1.0, k)) + -square);
            }
            return std::ldexp(rounded, scale) * random_significand(random);
        };
        const double signal = start_for(c2), noise = start_for(d2);
        const Wide d_wide = wide(qdp::level_value(next)) + wide(-c);
        const bool sum_decided =
            qdp::add_square(signal, c) != std::fma(c, c, signal) || qdp::add_square(noise, d) != std::fma(d, d, noise);
        const bool error_decided = d != qdp::level_value(next) - c;
        const bool near = near_midpoint(wide(signal) + c2) || near_midpoint(wide(noise) + d2) || near_midpoint(d_wide);
        const bool new_binade = std::ilogb(qdp::add_square(signal, c)) != std::ilogb(signal);
        if (!sum_decided && !error_decided && !(near && random.next() % 8 == 0) &&
            !(new_binade && random.next() % 8 == 0) && random.next() % 1024 != 0)
            continue;
        sums_decided += sum_decided;
        errors_decided += error_decided;
        const auto lane = static_cast<std::size_t>(cases++ % width());
        total.add(compare(GetParam(), {static_cast<std::int16_t>(s)},
                          case_in_lane({gain, signal, noise, level}, lane, width(), others)));
        ASSERT_EQ(total.mismatches, 0) << total.first;
    }
    // At least the mined cases' steps; the other lanes' add a few.
    EXPECT_GE(total.sum_double_rounded, wanted_sums);
    EXPECT_GE(total.d_double_rounded, wanted_errors);
    EXPECT_GT(total.slow_steps, wanted_sums);
}

TEST_P(Differential, SumsJustBelowAPowerOfTwo) {
    // Below a power of two 2^k the doubles are twice as dense, so the
    // midpoint under it is T = 2^k - 2^(k-54). With c^2 below T by 2^-10 to
    // 2^-14 of it, the start sum S = T - c^2 rounded is a double whose unit
    // is about a 64-bit unit of T: S + c^2 is within a hair of T, and the
    // rounding of S together with the 64-bit rounding of c^2 decides on
    // which side of T the plain pass's sum ends.
    qdptest::Lcg random(2), others(3);
    Comparison total;
    std::int64_t decided = 0;
    for (int found = 0; found < 20000 / kScale; ++found) {
        int x = static_cast<int>(random.next() % 32767) + 1;
        if (random.next() % 2) x = -x;
        const int k = 2 * (std::ilogb(x) + static_cast<int>(random.next() % 16) - 8);
        // T is halfway between two doubles and rounds to 2^k, the even one.
        const double power = std::ldexp(1.0, k);
        const double below = std::ldexp(random_significand(random), -11 - static_cast<int>(random.next() % 4));
        const double gain = std::sqrt(power) * (1.0 - below) / std::abs(x);
        const int s = x - qdp::kOffset;
        if (s < -32768 || s > 32767) continue;
        const double c = qdp::scaled_sample(s, gain);
        // T - c^2 rounded once, from exact parts: c^2 = p + e; 2^k - p is
        // exact (p lies within a factor 2 of 2^k), and so is taking 2^(k-54)
        // from it (a multiple of 2^(k-54), far below 2^53 of them).
        const double p = c * c;
        const double e = std::fma(c, c, -p);
        const double signal = ((power - p) - std::ldexp(1.0, k - 54)) - e;
        if (signal < 0.0) continue;
        const int level = qdp::target_level(c);
        decided += qdp::add_square(signal, c) != std::fma(c, c, signal);
        const auto lane = static_cast<std::size_t>(found % width());
        total.add(compare(GetParam(), {static_cast<std::int16_t>(s)},
                          case_in_lane({gain, signal, 0.0, level}, lane, width(), others)));
        ASSERT_EQ(total.mismatches, 0) << total.first;
    }
    EXPECT_GT(decided, 2000 / kScale);
}

struct NamedInput {
    const char* name;
    std::vector<std::int16_t> samples;
};

// Alternating extremes keep level tracks that start apart apart (their codes
// the same) until two loud samples in a row bring them together. After a
// loud prefix, a warm-up from the start level between two such pairs
// guesses a wrong start level, and what follows the next pair shows it
// unless the run is tracked again from the right one.
std::vector<std::int16_t> tracks_kept_apart() {
    std::vector<std::int16_t> apart(10'000, std::int16_t{32767});
    for (int i = 0; i < 40'000; ++i)
        apart.push_back(i % 6000 < 2 || i % 2 == 0 ? std::int16_t{32767} : std::int16_t{-32768});
    return apart;
}

std::vector<NamedInput> search_inputs() {
    qdptest::Lcg random(31);
    std::vector<NamedInput> inputs;
    inputs.push_back({"empty", {}});
    inputs.push_back({"-440 (19 stages)", {-440}});
    inputs.push_back({"736 (24 gains in stage 18)", {736}});
    inputs.push_back({"silence", std::vector<std::int16_t>(300, 0)});
    inputs.push_back({"all -2048", std::vector<std::int16_t>(300, -2048)});
    std::vector<std::int16_t> extremes;
    for (int i = 0; i < 1000; ++i) extremes.push_back(i % 2 ? std::int16_t{32767} : std::int16_t{-32768});
    inputs.push_back({"extremes", extremes});
    // The extremes bound the scaled samples where no pass is needed: the
    // loudest sample last, after a run that is not a whole number of blocks.
    std::vector<std::int16_t> loudest_last(1000, 0);
    loudest_last.push_back(32767);
    inputs.push_back({"quiet, the loudest sample last", loudest_last});
    for (int k = 0; k < 4; ++k) inputs.push_back({"random", random_samples(random, 2000 + random.next() % 3000)});
    // Long enough for the stages to go to the thread pool.
    inputs.push_back({"smooth, long", random_samples(random, 120'000 / static_cast<std::size_t>(kScale))});
    return inputs;
}

void expect_same_search(const qdp::SearchResult& fast, const qdp::SearchResult& plain, const std::string& what) {
    EXPECT_EQ(bits(fast.bestfactor), bits(plain.bestfactor)) << what;
    EXPECT_EQ(bits(fast.bestsnr), bits(plain.bestsnr)) << what;
    ASSERT_EQ(fast.stages.size(), plain.stages.size()) << what;
    for (std::size_t i = 0; i < plain.stages.size(); ++i) {
        ASSERT_EQ(fast.stages[i].size(), plain.stages[i].size()) << what << " stage " << i;
        for (std::size_t j = 0; j < plain.stages[i].size(); ++j) {
            const qdp::SearchTrial &a = fast.stages[i][j], &b = plain.stages[i][j];
            EXPECT_EQ(bits(a.factor), bits(b.factor)) << what << " stage " << i << " gain " << j;
            EXPECT_EQ(bits(a.result.snr), bits(b.result.snr)) << what << " stage " << i << " gain " << j;
            EXPECT_EQ(a.result.sizeout, b.result.sizeout) << what << " stage " << i << " gain " << j;
        }
    }
}

TEST_P(Differential, WholeSearchesAndFilesMatchThePlainOnesOnAnyNumberOfThreads) {
    const std::vector<std::string> words = {"speed", "test"};
    for (const NamedInput& in : search_inputs()) {
        const Bytes file = qdptest::wav_bytes(in.samples);
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
        qdp::PlainEvaluator plain_evaluator(input);
        const qdp::SearchResult plain = qdp::search(plain_evaluator);
        const Bytes plain_file = qdp::encode_file(input, plain.bestfactor, words);
        for (unsigned threads : {1u, 2u, 5u}) {
            const std::string what = std::string(in.name) + ", " + std::to_string(threads) + " threads";
            qdp::FastEvaluator evaluator(input, threads, GetParam(), kExactPasses);
            expect_same_search(qdp::search(evaluator), plain, what);
        }
        EXPECT_EQ(qdp::encode_file(input, plain.bestfactor, words, GetParam()), plain_file) << in.name;
        // The final pass at gains other than the best one as well.
        for (double gain : {0x1p-8, 0.75, 1.0, 2.0, 3.1, 200.0}) {
            EXPECT_EQ(qdp::encode_file(input, gain, words, GetParam()), qdp::encode_file(input, gain, words))
                << in.name << " at " << gain;
        }
    }
}

// Bounded passes: the sizes exact, the SNR within the bound (and exact where
// it is not finite), however the samples are cut, on a pool and not.
TEST_P(Differential, BoundedPassesHaveExactSizesAndSnrsWithinTheirBounds) {
    std::vector<NamedInput> inputs = search_inputs();
    inputs.push_back({"alternating extremes after a loud prefix", tracks_kept_apart()});
    qdptest::Lcg random(55);
    qdp::ThreadPool pool(3);
    const qdp::RunItems on_pool = [&](std::size_t count, const std::function<void(std::size_t)>& item) {
        pool.run(count, item);
    };
    std::int64_t retracked = 0;
    for (const NamedInput& in : inputs) {
        const Bytes file = qdptest::wav_bytes(in.samples);
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
        // A number of gains that leaves lanes unused, the search's kind.
        std::vector<double> gains = {0x1p-3, 0.7, 1.0, 2.0, 3.3};
        while (gains.size() < static_cast<std::size_t>(2 * width() + 1)) gains.push_back(random_gain(random));
        std::vector<qdp::Measure> plain;
        for (double gain : gains) plain.push_back(qdp::measure(input, gain));
        for (std::size_t pieces : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
            for (bool pooled : {false, true}) {
                std::vector<qdp::Measure> results(gains.size());
                qdp::BoundedCounts counts;
                qdp::measure_bounded(GetParam(), input, gains, results, pieces, pooled ? on_pool : qdp::RunItems{},
                                     &counts);
                retracked += counts.retracked;
                for (std::size_t i = 0; i < gains.size(); ++i) {
                    const std::string what = std::string(in.name) + " at " + std::to_string(gains[i]) + ", " +
                                             std::to_string(pieces) + " pieces";
                    EXPECT_EQ(results[i].sizeout, plain[i].sizeout) << what;
                    if (std::isfinite(plain[i].snr)) {
                        EXPECT_GT(results[i].error, 0.0) << what;
                        EXPECT_LE(std::fabs(results[i].snr - plain[i].snr), results[i].error) << what;
                    } else {
                        EXPECT_EQ(bits(results[i].snr), bits(plain[i].snr)) << what;
                        EXPECT_EQ(results[i].error, 0.0) << what;
                    }
                }
            }
        }
    }
    EXPECT_GT(retracked, 0) << "no piece started from a wrong guess";
}

// Bounded results made worse than a FastEvaluator's: every bound widened by
// a factor, and each bounded SNR moved by up to three quarters of it, up or
// down by the gain's bits (the same for the same gain), so that the search
// must ask for exact passes often, and the tests can show that it must.
class WidenedBounds : public qdp::Evaluator {
public:
    WidenedBounds(qdp::Evaluator& inner, double widen) : inner_(inner), widen_(widen) {}
    void evaluate(std::span<const double> gains, std::span<qdp::Measure> results) override {
        inner_.evaluate(gains, results);
        if (widen_ == 1.0) return;
        for (std::size_t i = 0; i < gains.size(); ++i) {
            qdp::Measure& m = results[i];
            if (m.error == 0.0) continue;
            m.error *= widen_;
            const std::uint64_t gain = bits(gains[i]);
            const double shift = (gain & 1 ? 0.75 : -0.75) * static_cast<double>((gain >> 1) % 5) / 4.0;
            m.snr += shift * m.error;
        }
    }
    qdp::Measure exact(double gain) override { return inner_.exact(gain); }

private:
    qdp::Evaluator& inner_;
    double widen_;
};

// A search of bounded passes prints and chooses what the plain search does,
// also when the bounds are widened so far that it must ask for many exact
// passes: its refinements are what keep it right.
TEST_P(Differential, SearchesWithBoundedPassesReportWhatThePlainSearchReports) {
    for (const NamedInput& in : search_inputs()) {
        const Bytes file = qdptest::wav_bytes(in.samples);
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
        qdp::PlainEvaluator plain_evaluator(input);
        qdp::SearchResult plain;
        const std::vector<std::string> plain_lines = qdptest::search_report(plain_evaluator, &plain);
        bool measured = false;
        for (const auto& stage : plain.stages)
            for (const qdp::SearchTrial& trial : stage)
                measured |= std::isfinite(trial.result.snr) && trial.result.snr != 0.0;
        for (double widen : {1.0, 1e5, 1e9}) {
            for (unsigned threads : {1u, 3u}) {
                const std::string what = std::string(in.name) + ", bounds x" + std::to_string(widen) + ", " +
                                         std::to_string(threads) + " threads";
                qdp::FastEvaluator evaluator(input, threads, GetParam(), qdp::BoundedUse{0});
                WidenedBounds widened(evaluator, widen);
                qdp::SearchResult fast;
                EXPECT_EQ(qdptest::search_report(widened, &fast), plain_lines) << what;
                EXPECT_EQ(bits(fast.bestfactor), bits(plain.bestfactor)) << what;
                // Bounds this wide leave most printed digits open, where a
                // pass was needed at all (not where every result is known
                // without one, as for samples all near -2048).
                if (widen == 1e9 && measured) {
                    EXPECT_GT(evaluator.exact_passes(), 0) << what;
                }
            }
        }
    }
}

TEST_P(Differential, GroupsWithGainsOutsideTheFastRangeAndUnusedLanes) {
    qdptest::Lcg random(8);
    const std::vector<std::int16_t> samples = random_samples(random, 3000);
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    // Tiny and huge gains go to the plain pass, the others share the lanes.
    const std::vector<double> all = {1.5, 0x1p-40, 0.3, 5e4, 1e-300, 7.0, 0x1p15, 0x1p-32};
    for (std::size_t count = 1; count <= std::min<std::size_t>(all.size(), static_cast<std::size_t>(width()));
         ++count) {
        const std::span<const double> gains(all.data(), count);
        std::vector<qdp::Measure> results(count);
        qdp::measure_group(GetParam(), input, gains, results);
        for (std::size_t i = 0; i < count; ++i) {
            const qdp::Measure plain = qdp::measure(input, gains[i]);
            EXPECT_EQ(bits(results[i].snr), bits(plain.snr)) << gains[i];
            EXPECT_EQ(results[i].sizeout, plain.sizeout) << gains[i];
        }
    }
}

// Every fast kernel of the table, whether or not this machine runs it (those
// it does not run skip themselves): a new row is held to the plain pass
// without a word here.
std::vector<Kernel> fast_kernels() {
    std::vector<Kernel> kernels;
    for (const qdp::KernelEntry& entry : qdp::kernel_table())
        if (entry.measure != nullptr) kernels.push_back(entry.kernel);
    return kernels;
}

INSTANTIATE_TEST_SUITE_P(Kernels, Differential, ::testing::ValuesIn(fast_kernels()),
                         [](const auto& param_info) { return std::string(qdp::kernel_name(param_info.param)); });

// The public names of the kernels are the table's: each kernel this machine
// runs is listed (the preferred first, the plain pass last) and chosen by its
// name, and gives the plain pass's file and trials; a name the table lacks,
// or has for a kernel this machine cannot run, is refused before any pass.
TEST(KernelTable, NamesChooseTheKernelsThisMachineRunsAndNoOthers) {
    std::vector<std::string> table_names;
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) table_names.emplace_back(entry.name);
    std::vector<std::string> sorted = table_names;
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    EXPECT_TRUE(twice == sorted.end()) << "two rows are named " << *twice;
    // The plain row runs the plain pass; every other row brings all its
    // entry points, or none where this build lacks the kernel, which it then
    // never runs.
    for (const qdp::KernelEntry& entry : qdp::kernel_table()) {
        const bool plain = entry.kernel == Kernel::plain;
        const bool built = entry.measure != nullptr;
        EXPECT_EQ(entry.differences != nullptr, built) << entry.name;
        EXPECT_EQ(entry.levels != nullptr, built) << entry.name;
        EXPECT_EQ(entry.trellis != nullptr, built) << entry.name;
        if (plain) {
            EXPECT_FALSE(built);
        } else if (!built) {
            EXPECT_FALSE(entry.available()) << entry.name;
        }
    }

    const std::vector<std::string> listed = qdp::kernels();
    std::vector<std::string> expected;
    for (Kernel kernel : qdp::available_kernels()) expected.insert(expected.begin(), qdp::kernel_name(kernel));
    EXPECT_EQ(listed, expected);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front(), qdp::kernel_name(qdp::best_kernel()));
    EXPECT_EQ(listed.back(), "plain");

    qdptest::Lcg random(77);
    const std::vector<std::int16_t> samples = random_samples(random, 3000);
    const auto encode = [&](const std::string& name) {
        qdp::EncodeOptions options;
        options.words = {"kernel"};
        options.threads = 1;
        options.kernel = name;
        return qdp::encode(samples, options);
    };
    const qdp::Encoded plain = encode("plain");
    for (const std::string& name : listed) {
        const qdp::Encoded encoded = encode(name);
        EXPECT_EQ(encoded.file, plain.file) << name;
        ASSERT_EQ(encoded.stages.size(), plain.stages.size()) << name;
        for (std::size_t s = 0; s < plain.stages.size(); ++s) {
            ASSERT_EQ(encoded.stages[s].size(), plain.stages[s].size()) << name;
            for (std::size_t t = 0; t < plain.stages[s].size(); ++t) {
                EXPECT_EQ(bits(encoded.stages[s][t].factor), bits(plain.stages[s][t].factor)) << name;
                EXPECT_EQ(bits(encoded.stages[s][t].snr), bits(plain.stages[s][t].snr)) << name;
            }
        }
    }

    std::vector<std::string> refused = {"PLAIN", "avx", "fma ", "?"};
    for (const std::string& name : table_names)
        if (std::find(listed.begin(), listed.end(), name) == listed.end()) refused.push_back(name);
    for (const std::string& name : refused) {
        EXPECT_THROW(encode(name), qdp::Error) << name;
    }
}

// Gains whose scaled samples all lie strictly between -4096 and 4096 need no
// pass: the result must be the plain pass's, bit for bit, right up to the
// gains where the loudest sample reaches the edge.
TEST(PassShortcut, MatchesThePlainPassWhereverItApplies) {
    qdptest::Lcg random(5);
    std::vector<NamedInput> inputs = {{"empty", {}},
                                      {"all -2048 (no energy: NaN)", std::vector<std::int16_t>(50, -2048)},
                                      {"one loud sample", {32767}},
                                      {"one quiet sample", {-2047}},
                                      {"extremes", {-32768, 32767, -2048, 0}},
                                      {"low only", {-32768, -20000, -3000}}};
    for (int k = 0; k < 6; ++k) inputs.push_back({"random", random_samples(random, 1 + random.next() % 500)});
    int known = 0;
    for (const NamedInput& in : inputs) {
        const Bytes file = qdptest::wav_bytes(in.samples);
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
        std::int16_t lowest = 0, highest = 0;
        if (!in.samples.empty()) {
            lowest = *std::min_element(in.samples.begin(), in.samples.end());
            highest = *std::max_element(in.samples.begin(), in.samples.end());
        }
        // Gains where either extreme's scaled sample meets +-4096, the
        // doubles around them, and the search's first gains.
        std::vector<double> gains = {0x1p-9, 0x1p-8, 0x1p-5, 0x1p-4, 0.125, 1.0, 0x1p-40};
        for (int extreme : {lowest + qdp::kOffset, highest + qdp::kOffset}) {
            if (extreme == 0) continue;
            const double edge = 4096.0 / std::abs(extreme);
            const double up = std::numeric_limits<double>::infinity();
            double g = std::nextafter(std::nextafter(edge, 0.0), 0.0);
            for (int step = 0; step < 5; ++step, g = std::nextafter(g, up)) gains.push_back(g);
        }
        for (double gain : gains) {
            const std::optional<qdp::Measure> shortcut =
                qdp::measure_without_pass(input.samples(), lowest, highest, gain);
            if (!shortcut) continue;
            ++known;
            const qdp::Measure plain = qdp::measure(input, gain);
            EXPECT_EQ(bits(shortcut->snr), bits(plain.snr)) << in.name << " at " << gain;
            EXPECT_EQ(shortcut->sizeout, plain.sizeout) << in.name << " at " << gain;
        }
    }
    EXPECT_GT(known, 40);
}

// The final pass cut into chunks that run side by side: the same bytes as
// the plain pass for any number of chunks, whether or not a chunk's guessed
// start level is right.
TEST(ChunkedFinalPass, MatchesThePlainPassForAnyNumberOfChunks) {
    const Kernel fast = first_fast_kernel();
    SKIP_WITHOUT_KERNEL(fast);
    qdptest::Lcg random(77);
    std::vector<NamedInput> inputs;
    for (int k = 0; k < 5; ++k) inputs.push_back({"random", random_samples(random, 20'000 + random.next() % 20'000)});
    inputs.push_back({"silence", std::vector<std::int16_t>(9000, 0)});
    inputs.push_back({"short", random_samples(random, 700)});
    inputs.push_back({"alternating extremes after a loud prefix", tracks_kept_apart()});
    const std::vector<std::string> words = {"chunks"};
    qdp::ThreadPool pool(3);
    const qdp::RunItems on_pool = [&](std::size_t count, const std::function<void(std::size_t)>& item) {
        pool.run(count, item);
    };
    for (const NamedInput& in : inputs) {
        const Bytes file = qdptest::wav_bytes(in.samples);
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
        const std::size_t n = in.samples.size();
        for (double gain : {0x1p-8, 0.3, 1.0, 1.31, 7.5, 200.0}) {
            const Bytes plain = qdp::encode_file(input, gain, words);
            // Chunks of a sample or two put several chunks' codes in one byte.
            std::vector<std::size_t> counts = {2, 3, 7, 64, 1000};
            if (n <= 1000) counts.push_back(n);
            for (std::size_t chunks : counts) {
                EXPECT_EQ(qdp::encode_file(input, gain, words, fast, chunks), plain)
                    << in.name << " at " << gain << ", " << chunks << " chunks";
            }
            EXPECT_EQ(qdp::encode_file(input, gain, words, fast, 5, on_pool), plain)
                << in.name << " at " << gain << ", 5 chunks on 3 threads";
        }
    }
}

// A path's payload cut into chunks written side by side: the emitter's own
// bytes, code by code, for any number of chunks, on paths of small moves
// (2-bit codes only), of every move, and of long leaps, where chunks meet
// inside bytes.
TEST(ChunkedFinalPass, PathPayloadIsTheEmittersForAnyNumberOfChunks) {
    qdptest::Lcg random(78);
    qdp::ThreadPool pool(3);
    const qdp::RunItems on_pool = [&](std::size_t count, const std::function<void(std::size_t)>& item) {
        pool.run(count, item);
    };
    for (const int reach : {1, 3}) {
        for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{997}, std::size_t{40'000}}) {
            std::vector<std::uint8_t> path(n);
            int level = qdp::kStartLevel;
            for (std::uint8_t& next : path) {
                const auto span = static_cast<std::uint32_t>(2 * reach + 1);
                level = std::clamp(level + static_cast<int>(random.next() % span) - reach, 0, 15);
                next = static_cast<std::uint8_t>(level);
            }
            std::vector<std::uint8_t> expected(n / 2 + 2), room(n / 2 + 2);
            qdp::Emitter emitter;
            emitter.output = expected.data();
            emitter.reset();
            int before = qdp::kStartLevel;
            for (const std::uint8_t next : path) {
                emitter.insert(next - before);
                before = next;
            }
            emitter.flush();
            expected.resize(static_cast<std::size_t>(emitter.sizeout));
            for (const std::size_t chunks : {1u, 2u, 3u, 7u, 64u, 1000u}) {
                for (const bool threads : {false, true}) {
                    std::fill(room.begin(), room.end(), 0xA5);
                    qdp::Emitter cut;
                    cut.output = room.data();
                    qdp::encode_path(path, cut, chunks, threads ? on_pool : qdp::RunItems{});
                    EXPECT_EQ(Bytes(room.begin(), room.begin() + cut.sizeout), expected)
                        << n << " samples, moves up to " << reach << ", " << chunks << " chunks";
                }
            }
        }
    }
}

// The converter as shipped, on an input long enough for bounded passes.
TEST(BoundedSearch, TheConverterWritesWhatThePlainConverterWrites) {
    SKIP_WITHOUT_KERNEL(first_fast_kernel());
    qdptest::Lcg random(91);
    std::vector<std::int16_t> samples;
    while (samples.size() < 70'000) {
        const std::vector<std::int16_t> part = random_samples(random, 5000);
        samples.insert(samples.end(), part.begin(), part.end());
    }
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    const std::vector<std::string> words = {"bounded"};
    const auto convert = [&](unsigned threads, Kernel kernel, std::string& report) {
        return qdp::convert_input(input, words, threads, kernel, [&](const std::string& line) { report += line; });
    };
    std::string plain_report;
    const Bytes plain = convert(1, Kernel::plain, plain_report);
    for (unsigned threads : {1u, 4u}) {
        std::string report;
        EXPECT_EQ(convert(threads, qdp::best_kernel(), report), plain) << threads << " threads";
        EXPECT_EQ(report, plain_report) << threads << " threads";
    }
}

// The bounds are what make bounded passes pay: one too loose leaves printed
// digits and comparisons open, and the search runs an exact pass for each,
// its results still right, only several times slower. A tone long enough
// for bounded passes needs none today; a bound 10^5 times looser needs 3,
// 10^6 times 39.
TEST(BoundedSearch, ATonesSearchNeedsFewExactPasses) {
    SKIP_WITHOUT_KERNEL(first_fast_kernel());
    std::vector<std::int16_t> tone(70'000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(static_cast<double>(i) * 0.1253)));
    const Bytes file = qdptest::wav_bytes(tone);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    for (unsigned threads : {1u, 4u}) {
        qdp::FastEvaluator evaluator(input, threads);
        qdp::search(evaluator);
        EXPECT_LE(evaluator.exact_passes(), 4) << threads << " threads";
    }
    // The search does measure this tone with bounded passes: widened bounds
    // make it ask for many exact ones.
    qdp::FastEvaluator inner(input, 1);
    WidenedBounds widened(inner, 1e6);
    qdp::search(widened);
    EXPECT_GT(inner.exact_passes(), 20);
}

TEST(RequiredKernels, TheRunnerRequiresKnownKernelsThatThisMachineRuns) {
    std::vector<std::string> unknown;
    for (Kernel kernel : required_kernels(required_by_runner(), unknown))
        EXPECT_TRUE(qdp::kernel_available(kernel)) << qdp::kernel_name(kernel) << " is required, not on this machine";
    for (const std::string& name : unknown)
        ADD_FAILURE() << "QDPACK_REQUIRE_KERNELS names \"" << name << "\", which is no kernel";
}

TEST(RequiredKernels, ValuesOfTheVariable) {
    const struct {
        const char* value;
        std::vector<Kernel> kernels;
        std::vector<std::string> unknown;
    } cases[] = {
        {"", {}, {}},
        {"0", {}, {}},
        {"1", {std::begin(kFastKernels), std::end(kFastKernels)}, {}},
        {"all", {std::begin(kFastKernels), std::end(kFastKernels)}, {}},
        {"neon,scalar", {Kernel::neon, Kernel::scalar}, {}},
        {"avx512", {Kernel::avx512}, {}},
        {"avx2,avx512", {Kernel::avx2, Kernel::avx512}, {}},
        {"avx-512,fma,", {Kernel::fma}, {"avx-512", ""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> unknown;
        EXPECT_EQ(required_kernels(c.value, unknown), c.kernels) << '"' << c.value << '"';
        EXPECT_EQ(unknown, c.unknown) << '"' << c.value << '"';
    }
}

TEST(ThreadPool, RunsEveryItemOnceAndPassesOnTheFirstFailure) {
    for (unsigned threads : {1u, 2u, 7u}) {
        qdp::ThreadPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (std::size_t count : {0u, 1u, 3u, 100u}) {
            std::vector<std::atomic<int>> seen(count);
            pool.run(count, [&](std::size_t i) { seen[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << threads << " threads, item " << i;
        }
        std::atomic<int> done{0};
        EXPECT_THROW(pool.run(20,
                              [&](std::size_t i) {
                                  if (i % 5 == 3) throw std::runtime_error("item failed");
                                  ++done;
                              }),
                     std::runtime_error);
        EXPECT_EQ(done.load(), 16) << "the other items still ran";
        // The pool is still usable after a failure.
        std::atomic<int> again{0};
        pool.run(10, [&](std::size_t) { ++again; });
        EXPECT_EQ(again.load(), 10);
    }
}

TEST(ThreadPool, AvailableCoresRespectsTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(qdp::available_cores(), static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
