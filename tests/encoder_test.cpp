#include <gtest/gtest.h>
#include <quadmath.h>

#include <cmath>
#include <limits>
#include <vector>

#include "encoder/encoder.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Encoded {
    Bytes payload;
    double snr;
    double signal;
    double noise;
    std::vector<int> levels;
};

// Runs the pass, and separately replays the level tracking to expose the
// levels and energies.
Encoded encode(const std::vector<std::int16_t>& samples, double factor) {
    const Bytes file = qdptest::wav_bytes(samples);
    const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
    Bytes output(samples.size() / 2 + 1);
    qdp::Emitter emitter;
    emitter.output = output.data();
    Encoded result;
    result.snr = qdp::compress(input, emitter, factor);
    result.payload.assign(output.begin(), output.begin() + emitter.sizeout);

    qdp::Pass pass;
    for (std::int16_t s : samples) {
        const double c = qdp::scaled_sample(s, factor);
        pass.signal = qdp::add_square(pass.signal, c);
        pass.level += qdp::quantiz(qdp::target_level(c) - pass.level);
        pass.noise = qdp::add_square(pass.noise, qdp::level_error(pass.level, c));
        result.levels.push_back(pass.level);
    }
    result.signal = pass.signal;
    result.noise = pass.noise;
    return result;
}

TEST(Quantiz, ClampsToThreeSteps) {
    const std::vector<std::pair<int, int>> cases = {{-15, -3}, {-4, -3}, {-3, -3}, {-1, -1}, {0, 0},
                                                    {2, 2},    {3, 3},   {4, 3},   {15, 3}};
    for (const auto& [in, out] : cases) EXPECT_EQ(qdp::quantiz(in), out) << in;
}

TEST(TargetLevel, TruncatesTowardZeroSoLevel8IsTwiceAsWide) {
    // clang-format off
    const std::vector<std::pair<double, int>> cases = {
        {0.0, 8},         {4095.999, 8},   {-4095.999, 8},   {4096.0, 9},      {-4096.0, 7},
        {8191.0, 9},      {-8192.0, 6},    {28671.9, 14},    {28672.0, 15},    {1e9, 15},
        {-28672.0, 1},    {-32767.9, 1},   {-32768.0, 0},    {-1e9, 0},        {3e9, 15},
        {-3e9, 0},        {std::numeric_limits<double>::infinity(), 15},
    };
    // clang-format on
    for (const auto& [c, target] : cases) EXPECT_EQ(qdp::target_level(c), target) << c;
}

TEST(Compress, WorkedExamples) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> samples;
        double factor;
        Bytes payload;
        std::vector<int> levels;
        double noise;
        double snr;  // NaN: check against 0 dB exactly below
    };
    const std::vector<Case> cases = {
        {"single zero", {0}, 1.0, {0x80}, {8}, 4194304.0, 0.0},
        {"every difference",
         {2049, 6145, 2049, 14337, 2049, 10241, 2049},
         1.0,
         {0x1B, 0xF3, 0xB4},
         {9, 10, 9, 12, 9, 11, 9},
         7.0,
         78.98},
        {"clamped targets, limited steps",
         {32767, 32767, 32767, -32768, -32768, -32768},
         2.0,
         {0xFF, 0x33, 0x30},
         {12, 15, 15, 12, 9, 6},
         -1,
         -1},
        {"zero level reaches down to -4095", {-6143, -6144}, 1.0, {0xA0}, {8, 7}, -1, -1},
        {"largest payload for ten samples",
         {14337, 2049, 14337, 2049, 14337, 2049, 14337, 2049, 14337, 2049},
         1.0,
         {0xFC, 0xFC, 0xFC, 0xFC, 0xFC, 0x00},
         {12, 9, 12, 9, 12, 9, 12, 9, 12, 9},
         10.0,
         81.54},
        {"four zeros", {0, 0, 0, 0}, 1.0, {0x80, 0x00}, {8, 8, 8, 8}, -1, 0.0},
        {"five zeros", {0, 0, 0, 0, 0}, 1.0, {0x80, 0x00}, {8, 8, 8, 8, 8}, -1, 0.0},
        {"eight zeros", std::vector<std::int16_t>(8, 0), 1.0, {0x80, 0x00, 0x00}, std::vector<int>(8, 8), -1, 0.0},
    };
    for (const Case& c : cases) {
        const Encoded e = encode(c.samples, c.factor);
        EXPECT_EQ(e.payload, c.payload) << c.name;
        EXPECT_EQ(e.levels, c.levels) << c.name;
        if (c.noise >= 0) {
            EXPECT_EQ(e.noise, c.noise) << c.name;
        }
        if (c.snr == 0.0) {
            EXPECT_EQ(e.snr, 0.0) << c.name;
        }
        if (c.snr > 0) {
            EXPECT_NEAR(e.snr, c.snr, 0.005) << c.name;
        }
    }
}

TEST(Compress, SingleZeroHasEqualEnergies) {
    const Encoded e = encode({0}, 1.0);
    EXPECT_EQ(e.signal, 4194304.0);
    EXPECT_EQ(e.noise, 4194304.0);
}

TEST(Compress, LowGainsGiveExactlyZeroDecibels) {
    qdptest::Lcg random(7);
    std::vector<std::int16_t> samples(5000);
    for (auto& s : samples) s = random.sample();
    for (double factor : {1.0 / 256, 1.0 / 64, 1.0 / 16}) {
        const Encoded e = encode(samples, factor);
        EXPECT_EQ(e.signal, e.noise) << factor;
        EXPECT_EQ(e.snr, 0.0) << factor;
    }
}

TEST(Compress, NonFiniteResults) {
    // Every sample -2048 scales to 0 at any gain: no signal and no noise.
    EXPECT_TRUE(std::isnan(encode({-2048, -2048, -2048}, 2.0).snr));
    EXPECT_TRUE(std::isnan(encode({}, 1.0).snr));
    // Silence at gain 2.0 sits exactly on level 9: no noise at all.
    const Encoded silence = encode({0, 0, 0}, 2.0);
    EXPECT_EQ(silence.noise, 0.0);
    EXPECT_EQ(silence.snr, std::numeric_limits<double>::infinity());
    EXPECT_FALSE(std::signbit(qdp::snr_db(0.0, 0.0)));
}

TEST(Compress, SampleCountIgnoresHeaderAndOddByte) {
    for (const auto& [size, samples] :
         std::vector<std::pair<int, int>>{{0, 0}, {43, 0}, {44, 0}, {45, 0}, {46, 1}, {47, 1}, {48, 2}}) {
        const Bytes file(static_cast<std::size_t>(size), 0);
        const qdp::Input input{file.data(), size};
        EXPECT_EQ(input.samples(), samples) << size;
        Bytes output(static_cast<std::size_t>(samples) / 2 + 1);
        qdp::Emitter emitter;
        emitter.output = output.data();
        qdp::compress(input, emitter, 1.0);
        EXPECT_EQ(emitter.sizeout, 1) << size;
    }
}

// x rounded to a 64-bit significand (nearest, ties to even), then to double,
// all in 113-bit arithmetic: x = m * 2^e with m in [2^63, 2^64) has 49
// bits below the point, which the first rounding removes.
double rounded_twice(__float128 x) {
    int e = 0;
    const __float128 m = frexpq(x, &e) * 0x1p64;  // exact
    __float128 whole = floorq(m);
    const __float128 rest = m - whole;
    const __float128 half = 0.5;
    if (rest > half || (rest == half && fmodq(whole, 2) != 0)) whole += 1;
    return static_cast<double>(ldexpq(whole, e - 64));
}

// The scaled sample rounds twice: to a 64-bit significand, then to double.
// Where the exact product lies just beyond a double midpoint, the first
// rounding can land on the midpoint and the second round to even, away from
// the directly rounded double. The exact product is formed in 113-bit
// software arithmetic here, independently of the x87 unit.
TEST(Compress, ScaledSampleRoundsThroughExtendedPrecision) {
    qdptest::Lcg random(5);
    int double_roundings = 0;
    for (int i = 0; i < 2000000; ++i) {
        const int sample = random.sample();
        const double factor = std::ldexp(1.0 + random.next() / 4294967296.0 + random.next() / 18446744073709551616.0,
                                         static_cast<int>(random.next() % 16) - 8);
        const __float128 exact = static_cast<__float128>(sample + 2048) * factor;
        const double twice = rounded_twice(exact);
        const double once = static_cast<double>(exact);
        EXPECT_EQ(qdp::scaled_sample(sample, factor), twice) << sample << " " << factor;
        if (once != twice) ++double_roundings;
    }
    // The crafted products do reach the case that tells the two apart.
    EXPECT_GT(double_roundings, 0);
}

TEST(Measure, AgreesWithCompress) {
    qdptest::Lcg random(11);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::int16_t> samples(static_cast<std::size_t>(random.next() % 3000));
        for (auto& s : samples)
            s = static_cast<std::int16_t>(random.sample() / static_cast<int>(1 + random.next() % 16));
        const Bytes file = qdptest::wav_bytes(samples);
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
        const double factor =
            std::ldexp(1.0 + (random.next() % 1000) / 1000.0, static_cast<int>(random.next() % 10) - 5);
        Bytes output(samples.size() / 2 + 1);
        qdp::Emitter emitter;
        emitter.output = output.data();
        const double snr = qdp::compress(input, emitter, factor);
        const qdp::Measure m = qdp::measure(input, factor);
        EXPECT_EQ(m.sizeout, emitter.sizeout);
        EXPECT_EQ(std::isnan(m.snr), std::isnan(snr));
        if (!std::isnan(snr)) {
            EXPECT_EQ(m.snr, snr);
        }
    }
}

// Arguments for which a double-precision log misses the correctly rounded
// result are rare; these checks pin the rounding of a few known values.
TEST(LogRounded, IsCorrectlyRounded) {
    EXPECT_EQ(qdp::log_rounded(1.0), 0.0);
    EXPECT_EQ(qdp::log_rounded(std::exp(1.0)), 1.0);
    EXPECT_EQ(qdp::log_rounded(0.0), -std::numeric_limits<double>::infinity());
    // Compared with the extended-precision log where that one is unambiguous
    // (x87's; with a 64-bit long double, logl is no wider than log).
    if (std::numeric_limits<long double>::digits == 64) {
    qdptest::Lcg random(3);
    for (int i = 0; i < 10000; ++i) {
        const double x = std::ldexp(1.0 + random.next() / 4294967296.0, static_cast<int>(random.next() % 80) - 40);
        const long double wide = logl(static_cast<long double>(x));
        const double nearest = static_cast<double>(wide);
        // Only where the extended result is far from a double midpoint.
        const long double gap = std::fabs(wide - static_cast<long double>(nearest));
        const long double half_ulp = std::fabs(static_cast<long double>(std::nextafter(nearest, 1e300)) - nearest) / 2;
        if (gap < half_ulp * 0.99L) {
            EXPECT_EQ(qdp::log_rounded(x), nearest) << x;
        }
    }
    }
}

}  // namespace
