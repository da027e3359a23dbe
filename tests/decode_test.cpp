// Reading QDP files back: the levels of the codes, the places of bad codes,
// the header fields, and the sample values of the levels.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "qdp/qdp.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds fixed payloads, whole files, and levels with gains to the QDP reader and compares the
// results with known values. A payload byte holds four 2-bit symbols, highest bits first; a code
// is one symbol, or two when the first is 3, and moves a level that starts at 9 and must stay in 0
// to 15. Later tests check the header around the payload and the step from level to sample. The
// last test closes the loop: it compresses generated samples, tracks the levels itself with the
// encoder's helpers, and expects the decoder to return the same levels and SNR.
struct Decoded {
    std::vector<int> levels;
    qdp::PayloadSummary summary;
};

// The callback runs once per good code, so after a bad code the levels before it are still in the
// result, beside a summary that names the problem.
Decoded decode(const Bytes& payload) {
    Decoded d;
    d.summary = qdp::decode_payload(payload, [&](int level) { d.levels.push_back(level); });
    return d;
}

TEST(DecodePayload, LevelsOfGoodPayloads) {
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<int> levels;
        std::int64_t trailing_zero_codes;
        // The start level 9 counts here only when there are no codes: the empty payload gives 9
        // and 9, but the climb to the top level gives 10 and 15, although it starts from 9.
        int lowest, highest;
    };
    // Symbols 0, 1 and 2 mean 0, +1 and -1; 3 escapes a second symbol, where 0, 1, 2 and 3 mean
    // -3, -2, +2 and +3. So 0xCD 0x87 0xBC reads as 30 31 2 0 1 32 33 0 and takes the level from 9
    // through 6, 4, 3, 3, 4, 6 and 9 to a last 9.
    const std::vector<Case> cases = {
        {"empty", {}, {}, 0, 9, 9},
        {"the flush byte of an empty pass", {0x00}, {9, 9, 9, 9}, 4, 9, 9},
        // -3 -2 -1 0 +1 +2 +3 and one flush symbol.
        {"every difference", {0xCD, 0x87, 0xBC}, {6, 4, 3, 3, 4, 6, 9, 9}, 1, 3, 9},
        {"an escaped code across a byte boundary", {0x03, 0x80}, {9, 9, 9, 11, 11, 11, 11}, 3, 9, 11},
        // 0 0 (3 0): the last symbol is zero but the last code is -3.
        {"ends with an escaped zero symbol", {0x0C}, {9, 9, 6}, 0, 6, 9},
        {"ends with +1", {0x01}, {9, 9, 9, 10}, 0, 9, 10},
        {"up to the top level and back", {0xFF, 0xC4, 0xC0}, {12, 15, 12, 13, 13, 10, 10, 10}, 2, 10, 15},
        {"down to level 0", {0xCC, 0xC0}, {6, 3, 0, 0, 0}, 2, 0, 6},
    };
    for (const Case& c : cases) {
        const Decoded d = decode(c.payload);
        EXPECT_EQ(d.summary.problem, qdp::Problem::none) << c.name;
        EXPECT_EQ(d.levels, c.levels) << c.name;
        EXPECT_EQ(d.summary.codes, static_cast<std::int64_t>(c.levels.size())) << c.name;
        // Counts codes, not symbols: 0x0C ends in a zero symbol, but that symbol is the second
        // half of a -3, so the count is 0.
        EXPECT_EQ(d.summary.trailing_zero_codes, c.trailing_zero_codes) << c.name;
        EXPECT_EQ(d.summary.lowest, c.lowest) << c.name;
        EXPECT_EQ(d.summary.highest, c.highest) << c.name;
    }
}

TEST(DecodePayload, StopsAtTheFirstBadCodeAndNamesItsPlace) {
    struct Case {
        const char* name;
        Bytes payload;
        qdp::Problem problem;
        // Codes are counted from 1 and symbols within a byte from 0, while the offset is that of
        // the file, whose payload begins at byte 128. In 0x55 0x55 the seventh +1 is the third
        // symbol of the second byte: code 7, offset 129, symbol 2. A two-symbol code is placed at
        // its escape.
        std::int64_t code, offset;
        int symbol;
        int from, to;
        std::size_t good_levels;  // decoded before the bad code
    };
    const std::vector<Case> cases = {
        {"seven steps up from 9", {0x55, 0x55}, qdp::Problem::level_out_of_range, 7, 129, 2, 15, 16, 6},
        {"ten steps down from 9", {0xAA, 0xAA, 0xAA}, qdp::Problem::level_out_of_range, 10, 130, 1, 0, -1, 9},
        {"+3 past the top", {0xFF, 0xFF}, qdp::Problem::level_out_of_range, 3, 129, 0, 15, 18, 2},
        {"-3 below 0 after good codes",
         {0x00, 0xCC, 0xCC, 0xC0},
         qdp::Problem::level_out_of_range,
         8,
         130,
         2,
         0,
         -3,
         7},
        {"an escape as the last symbol", {0x00, 0x03}, qdp::Problem::cut_code, 8, 129, 3, 0, 0, 7},
        {"an escape after a whole 4-bit code", {0xC0, 0x00, 0x3F}, qdp::Problem::cut_code, 10, 130, 3, 0, 0, 9},
    };
    for (const Case& c : cases) {
        const Decoded d = decode(c.payload);
        EXPECT_EQ(d.summary.problem, c.problem) << c.name;
        EXPECT_EQ(d.summary.where.code, c.code) << c.name;
        EXPECT_EQ(d.summary.where.offset, c.offset) << c.name;
        EXPECT_EQ(d.summary.where.symbol, c.symbol) << c.name;
        // A cut code has no difference to apply, so its from and to entries are only fillers and
        // are not compared.
        if (c.problem == qdp::Problem::level_out_of_range) {
            EXPECT_EQ(d.summary.from_level, c.from) << c.name;
            EXPECT_EQ(d.summary.to_level, c.to) << c.name;
        }
        // The level that would leave the range is not handed to the callback, and the summary's
        // code count leaves the bad code out too.
        EXPECT_EQ(d.levels.size(), c.good_levels) << c.name;
        EXPECT_EQ(d.summary.codes, static_cast<std::int64_t>(c.good_levels)) << c.name;
    }
}

TEST(ReadQdp, HeaderFieldsAndSampleCountRange) {
    // The block count 7 is wrong on purpose for a payload of two bytes: the file must still
    // decode, and only block_count_matches tells of the difference. The text comes back as the
    // full 32-byte field, padded with spaces.
    const Bytes file = qdptest::qdp_bytes({0x55, 0x00}, 7, "hello");
    const qdp::QdpFile qdp = qdp::read_qdp(file);
    ASSERT_TRUE(qdp.decodable());
    EXPECT_EQ(std::string(qdp.text.begin(), qdp.text.end()), "hello" + std::string(27, ' '));
    EXPECT_EQ(qdp.block_count, 7);
    EXPECT_FALSE(qdp.block_count_matches());
    EXPECT_EQ(qdp.payload_length(), 2);
    EXPECT_EQ(qdp.summary.codes, 8);

    // Trailing zero codes z: the original held codes - min(z, 4) to codes - 1.
    struct Case {
        Bytes payload;
        std::int64_t fewest, most;
    };
    // The flush adds one to four zero codes, and a real sample may code as zero as well, so only a
    // range can be known. 0x50 has 4 codes, the last 2 of them zero: 2 to 3 samples. Twelve zero
    // codes still allow for a flush of at most four: 8 to 11 samples.
    for (const Case& c : std::vector<Case>{
             {{0x00}, 0, 3}, {{0x55, 0x00}, 4, 7}, {{0x54}, 3, 3}, {{0x50}, 2, 3}, {{0x00, 0x00, 0x00}, 8, 11}}) {
        const Bytes bytes = qdptest::qdp_bytes(c.payload);
        const qdp::QdpFile f = qdp::read_qdp(bytes);
        EXPECT_TRUE(f.block_count_matches());
        EXPECT_TRUE(f.ends_with_flush());
        EXPECT_EQ(f.fewest_samples(), c.fewest);
        EXPECT_EQ(f.most_samples(), c.most);
    }
    // No trailing zero code means no flush: 0x0C ends in an escaped -3, and the empty payload has
    // no code at all.
    for (const Bytes& payload : {Bytes{0x0C}, Bytes{}}) {
        const Bytes bytes = qdptest::qdp_bytes(payload);
        EXPECT_FALSE(qdp::read_qdp(bytes).ends_with_flush());
    }
}

TEST(ReadQdp, ShortFilesAndWrongMagic) {
    const Bytes none, short_file(127, 0);
    EXPECT_EQ(qdp::read_qdp(none).problem, qdp::Problem::too_short);
    // 127 zero bytes lack the magic as well, so this also fixes the order of the checks: the
    // length comes before the magic.
    EXPECT_EQ(qdp::read_qdp(short_file).problem, qdp::Problem::too_short);
    Bytes file = qdptest::qdp_bytes({0x00});
    EXPECT_TRUE(qdp::read_qdp(file).decodable());
    for (std::size_t at = 0; at < 4; ++at) {
        Bytes bad = file;
        // Flips a single bit in one of the four magic bytes at a time, so a comparison that
        // skipped any of them would show.
        bad[at] ^= 0x20;
        EXPECT_EQ(qdp::read_qdp(bad).problem, qdp::Problem::bad_magic) << at;
    }
    // Exactly a header: an empty payload, still a QDP file.
    file.resize(128);
    EXPECT_TRUE(qdp::read_qdp(file).decodable());
}

TEST(SampleValues, LevelsAndTheGainUndone) {
    // A gain of 0 asks for the plain level values, 4096 * level - 32768, with no gain undone and
    // no 2048 taken off.
    EXPECT_EQ(qdp::sample_table(0.0),
              (std::array<std::int16_t, 16>{-32768, -28672, -24576, -20480, -16384, -12288, -8192, -4096, 0, 4096, 8192,
                                            12288, 16384, 20480, 24576, 28672}));
    struct Case {
        double gain;
        int level;
        int sample;
    };
    // The sample is the level's value divided by the gain, less 2048, then rounded and clamped.
    // Level 9 has the value 4096, so gain 2 gives 4096 / 2 - 2048 = 0. At the smallest gain the
    // quotient overflows to infinity, which must still clamp to 32767.
    const std::vector<Case> cases = {
        {1.0, 9, 2048},
        {2.0, 9, 0},
        {2.0, 0, -18432},
        {1.68, 15, 15019},  // 28672 / 1.68 - 2048 = 15018.67
        {1.68, 1, -19115},  // -19114.67
        // Halves go away from zero: -2047.5, -2048.5 and -2044.5.
        {8192.0, 9, -2048},
        {8192.0, 7, -2049},
        {8192.0, 15, -2045},
        // Beyond the 16-bit range the value is clamped.
        {0.5, 15, 32767},
        {0.5, 0, -32768},
        {1e-300, 14, 32767},
        {1e300, 0, -2048},
        {std::ldexp(1.0, -1074), 15, 32767},
    };
    for (const Case& c : cases) EXPECT_EQ(qdp::original_sample(c.level, c.gain), c.sample) << c.gain << " " << c.level;

    // Any gain: the nearest integer, wherever a wide quotient leaves no doubt.
    qdptest::Lcg random(17);
    for (int i = 0; i < 20000; ++i) {
        const double gain = std::ldexp(1.0 + random.next() / 4294967296.0, static_cast<int>(random.next() % 20) - 10);
        const int level = static_cast<int>(random.next() % 16);
        // In doubles the quotient is within 10^-11 of the exact one.
        const double x = qdp::level_value(level) / gain - 2048;
        const double rest = std::fabs(x - std::trunc(x));
        // Next to a half, the error of the double quotient could put x on the wrong side and make
        // the expected value itself wrong, so such draws are skipped. So are those beyond 32767 in
        // size, because std::round does not clamp as original_sample does.
        if (std::fabs(rest - 0.5) < 1e-9 || std::fabs(x) > 32767) continue;
        EXPECT_EQ(qdp::original_sample(level, gain), static_cast<int>(std::round(x))) << gain << " " << level;
    }
}

// A level outside 0..15 or a gain that is not finite and positive has no
// sample: refused, never an overflow or a value that means nothing.
TEST(SampleValues, ArgumentsOutsideTheirRangesAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int level;
        double gain;
    };
    // Level 8 has the value 0, so dividing it by an infinite or negative gain would give a
    // believable -2048. Only a check of the gain itself refuses these cases.
    const std::vector<Case> refused = {
        {-1, 1.0},      {16, 1.0},        {1000000, 1.68}, {INT_MIN, 1.0}, {INT_MAX, 1.0}, {8, nan},
        {8, inf},       {8, -inf},        {8, 0.0},        {8, -0.0},      {8, -1.68},     {0, -1e-300},
    };
    for (const Case& c : refused)
        EXPECT_THROW(qdp::original_sample(c.level, c.gain), std::invalid_argument) << c.level << " " << c.gain;
    for (const int level : {-1, 16, 1000000, INT_MIN})
        EXPECT_THROW(qdp::level_sample(level), std::invalid_argument) << level;
    for (const double gain : {nan, inf, -inf, -1.0, -1e-300})
        EXPECT_THROW(qdp::sample_table(gain), std::invalid_argument) << gain;
    // The ends of the ranges still give their samples.
    EXPECT_EQ(qdp::level_sample(0), -32768);
    EXPECT_EQ(qdp::level_sample(15), 28672);
    EXPECT_EQ(qdp::original_sample(15, std::numeric_limits<double>::max()), -2048);
    EXPECT_EQ(qdp::original_sample(15, std::numeric_limits<double>::denorm_min()), 32767);
    // Zero of either sign is valid here, where it selects the plain levels, although
    // original_sample refuses both.
    EXPECT_EQ(qdp::sample_table(-0.0), qdp::sample_table(0.0));
}

// The converter's payload read back gives the levels its pass tracked, then
// the flush's repeats of the last one, and the SNR recomputed from them is
// the pass's own.
TEST(RoundTrip, DecodedLevelsAreThePassLevels) {
    qdptest::Lcg random(2024);
    // The edge cases: no samples, a single one, the widest jump, and a run of -2048, the sample
    // that level 8 stands for at any gain.
    std::vector<std::vector<std::int16_t>> inputs = {{}, {0}, {32767, -32768}, std::vector<std::int16_t>(9, -2048)};
    for (int round = 0; round < 40; ++round) {
        std::vector<std::int16_t> samples(static_cast<std::size_t>(random.next() % 4000));
        // The four kinds are full-range noise, quiet noise, a smooth wave and random jumps between
        // the extremes. In the smooth one value stays within 4000 of zero, so six times it, at
        // most 24000, fits 16 bits.
        const int kind = round % 4;
        int value = 0;
        for (auto& s : samples) {
            if (kind == 0) s = random.sample();
            if (kind == 1) s = static_cast<std::int16_t>(random.sample() / 64);
            if (kind == 2) {
                value = (value * 15 + static_cast<int>(random.next() % 8001) - 4000) / 16;
                s = static_cast<std::int16_t>(value * 6);
            }
            if (kind == 3) s = static_cast<std::int16_t>(random.next() % 2 ? 32767 : -32768);
        }
        inputs.push_back(samples);
    }
    for (std::size_t which = 0; which < inputs.size(); ++which) {
        const std::vector<std::int16_t>& samples = inputs[which];
        const Bytes wav = qdptest::wav_bytes(samples);
        const qdp::Input input{wav.data(), static_cast<std::int32_t>(wav.size())};
        for (int g = 0; g < 3; ++g) {
            const double factor =
                std::ldexp(1.0 + (random.next() % 1000) / 1000.0, static_cast<int>(random.next() % 16) - 8);
            // A sample takes at most two symbols, half a byte, and the flush at most one byte
            // more. The emitter gets a bare pointer, so the buffer must have room for that worst
            // case before the pass starts; it is cut to sizeout afterwards.
            Bytes payload(samples.size() / 2 + 1);
            qdp::Emitter emitter;
            emitter.output = payload.data();
            const double snr = qdp::compress(input, emitter, factor);
            payload.resize(static_cast<std::size_t>(emitter.sizeout));

            // The levels the pass tracks, and the code bits of its samples.
            std::vector<int> tracked;
            std::int64_t code_bits = 0;
            int level = qdp::kStartLevel;
            for (std::int16_t s : samples) {
                // The difference is taken from the level reached so far, not from the previous
                // sample's target, because quantiz may return a smaller step than was asked for.
                // The decoder sees only these steps, so both sides stay together.
                const int e = qdp::quantiz(qdp::target_level(qdp::scaled_sample(s, factor)) - level);
                level += e;
                code_bits += qdp::delta_code(e).bits();
                tracked.push_back(level);
            }

            const Bytes bytes = qdptest::qdp_bytes(payload);
            const qdp::QdpFile file = qdp::read_qdp(bytes);
            ASSERT_TRUE(file.decodable()) << which << " " << factor;
            EXPECT_TRUE(file.block_count_matches());
            std::vector<int> decoded;
            qdp::decode_payload(file.payload, [&](int l) { decoded.push_back(l); });

            // The flush writes the zero symbols that complete the last byte.
            const std::size_t flush = static_cast<std::size_t>(4 - (code_bits / 2) % 4);
            std::vector<int> expected = tracked;
            expected.insert(expected.end(), flush, level);
            EXPECT_EQ(decoded, expected) << which << " " << factor;
            EXPECT_LE(file.fewest_samples(), static_cast<std::int64_t>(samples.size()));
            EXPECT_GE(file.most_samples(), static_cast<std::int64_t>(samples.size()));

            double signal = 0.0, noise = 0.0;
            for (std::size_t i = 0; i < samples.size(); ++i) {
                // The sums run over the samples only, not over the flush's extra levels. They use
                // the encoder's own functions in sample order, which is what lets the result be
                // compared for exact equality below.
                const double c = qdp::scaled_sample(samples[i], factor);
                signal = qdp::add_square(signal, c);
                noise = qdp::add_square(noise, qdp::level_error(decoded[i], c));
            }
            const double recomputed = qdp::snr_db(signal, noise);
            // NaN is unequal to itself, so a pass without a defined ratio needs a check of its
            // own.
            if (std::isnan(snr)) {
                EXPECT_TRUE(std::isnan(recomputed)) << which << " " << factor;
            } else {
                EXPECT_EQ(recomputed, snr) << which << " " << factor;
            }
        }
    }
}

}  // namespace
