// --preview writes what the QDP file plays as at the exact final factor:
// the same bytes as qdpunpack --gain given that factor in full, which the
// report's two decimals are not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "qdp/qdp.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qdptest::read_file;
using qdptest::ToolRun;
using qdptest::write_file;

// Enough digits that strtod gives the double back.
std::string exact(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A plain header at `rate` Hz.
Bytes wav_at(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    Bytes bytes = qdptest::wav_bytes(samples);
    for (int i = 0; i < 4; ++i) {
        bytes[24 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rate >> (8 * i));
        bytes[28 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((2 * rate) >> (8 * i));
    }
    return bytes;
}

TEST(Preview, IsWhatQdpunpackGivesAtTheExactFactor) {
    qdptest::ScratchDir dir;
    std::vector<std::int16_t> tune(6000);
    qdptest::Lcg random(5);
    for (std::size_t i = 0; i < tune.size(); ++i)
        tune[i] = static_cast<std::int16_t>(static_cast<int>(i % 200) * 90 - 9000 + static_cast<int>(random.next() % 301));
    struct Case {
        const char* name;
        Bytes input;
        std::vector<std::string> options;
        std::string rate;  // the preview's
    };
    const std::vector<Case> cases = {
        {"tune at 11025 Hz", wav_at(tune, 11025), {}, "11025"},
        {"tune, optimal", wav_at(tune, 16000), {"--optimal"}, "16000"},
        // The report says 0.12 for a factor of 0.11765: far from the preview.
        {"constant, optimal", wav_at(std::vector<std::int16_t>(3000, 32767), 8000), {"--optimal"}, "8000"},
        {"no header", Bytes(3000, 0x41), {}, "22050"},
        // --decode: the rate asked for, or the sound's own.
        {"decoded", wav_at(tune, 11025), {"--decode"}, "11025"},
        {"resampled", wav_at(tune, 11025), {"--decode", "--rate", "8000"}, "8000"},
    };
    const bool decodes = qdptest::run_tool(QDPACK_BIN, dir, {"--decode", "in.wav", "x.qdp"}).err.find("built without") ==
                         std::string::npos;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool decoded = std::find(c.options.begin(), c.options.end(), "--decode") != c.options.end();
        if (decoded && !decodes) continue;
        write_file(dir / "in.wav", c.input);
        std::vector<std::string> args = c.options;
        for (const char* arg : {"--preview", "preview.wav", "in.wav", "out.qdp"}) args.push_back(arg);
        const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        qdp::EncodeOptions options;
        options.optimal = std::find(c.options.begin(), c.options.end(), "--optimal") != c.options.end();
        const Bytes preview = read_file(dir / "preview.wav");
        const std::uint32_t rate = static_cast<std::uint32_t>(std::stoul(c.rate));
        EXPECT_EQ(preview[24] | preview[25] << 8 | preview[26] << 16, static_cast<int>(rate));
        // Resampled, the samples encoded are not at hand here: the rate and
        // the count tell enough.
        const Bytes qdp = read_file(dir / "out.qdp");
        EXPECT_EQ(preview.size(), 44 + 2 * static_cast<std::size_t>(qdp::read_qdp(qdp).summary.codes));
        if (std::find(c.options.begin(), c.options.end(), "--rate") != c.options.end()) continue;
        // Decoded without resampling, the samples are the plain file's.
        const qdp::Encoded encoded = qdp::encode_input(c.input, options);
        ASSERT_EQ(qdp, encoded.file);
        const ToolRun unpacked = qdptest::run_tool(
            QDPUNPACK_BIN, dir, {"--rate", c.rate, "--gain", exact(encoded.factor), "out.qdp", "unpacked.wav"});
        ASSERT_EQ(unpacked.status, 0) << unpacked.err;
        EXPECT_EQ(read_file(dir / "preview.wav"), read_file(dir / "unpacked.wav"));
    }
}

// A preview that cannot be written fails the run before the search, and
// neither file appears.
TEST(Preview, FailsBeforeTheWorkAndLeavesNothing) {
    qdptest::ScratchDir dir;
    write_file(dir / "in.wav", qdptest::wav_bytes(std::vector<std::int16_t>(1000, 100)));
    write_file(dir / "song.wav", qdptest::wav_bytes(std::vector<std::int16_t>(10, 1)));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--preview", "in.wav", "in.wav", "out.qdp"}, 1, "qdpack: cannot write 'in.wav': it is the input file\n"},
        {{"--preview", "out.qdp", "in.wav", "out.qdp"}, 2, "qdpack: --preview names OUTPUT: the two are different files\n"},
        {{"--preview", "./out.qdp", "in.wav", "out.qdp"}, 1, "qdpack: cannot write './out.qdp': it is OUTPUT too\n"},
        {{"--preview", "-", "in.wav", "out.qdp"}, 2, "qdpack: bad --preview '-': the preview is a WAV file to write\n"},
        {{"--preview", "no/such/folder/p.wav", "in.wav", "out.qdp"}, 1,
         "qdpack: cannot create 'no/such/folder/p.wav': No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, c.args);
        EXPECT_EQ(run.status, c.status) << c.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out.find("factor:"), std::string::npos) << "no search ran";
        EXPECT_EQ(qdptest::listing(dir), (std::vector<std::string>{"in.wav", "song.wav"}));
    }
    // An existing WAV file is the preview's own kind: replaced, as qdpunpack
    // replaces one.
    const ToolRun replaced = qdptest::run_tool(QDPACK_BIN, dir, {"--preview", "song.wav", "in.wav", "out.qdp"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_GT(read_file(dir / "song.wav").size(), 44u + 2 * 1000u);
}

}  // namespace
