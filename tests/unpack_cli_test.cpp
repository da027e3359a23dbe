// The decoder as a user runs it: what it writes from a converted file, the
// report of --info, and bad files and command lines that write nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/files.h"
#include "search/convert.h"
#include "search/fast_evaluator.h"
#include "search/search.h"
#include "qdpunpack/qdpunpack.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using qdptest::listing;
using qdptest::qdp_bytes;
using qdptest::read_file;
using qdptest::ToolRun;
using qdptest::write_file;

// Each test reaches the decoder through this call or run_tool, as a real process, so exit status,
// standard output and standard error are judged as a shell would see them. File names in args are
// relative to the scratch directory.
ToolRun unpack(const qdptest::ScratchDir& dir, const std::vector<std::string>& args) {
    return qdptest::run_tool(QDPUNPACK_BIN, dir, args);
}

// Reads size bytes, at most 4, as a little-endian number: it starts at the highest byte and shifts
// the rest in below it. The bytes 0x22 0x56 give 0x56, then 0x5622, which is 22050. The index is
// not checked, so the caller must know that at + size lies inside bytes.
std::uint32_t le(const Bytes& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

// Turns the sample data back into signed values. A file of 44 bytes or fewer gives an empty
// vector, so a header without samples needs no special case.
std::vector<int> wav_samples(const Bytes& wav) {
    std::vector<int> samples;
    // Testing at + 1 keeps both bytes of a sample inside the file. The casts below go through 16
    // unsigned bits to bring the sign back: 0x8000 becomes -32768, not 32768.
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(le(wav, at, 2))));
    return samples;
}

// The header fields read one by one at their offsets.
void expect_wav_header(const Bytes& wav, std::uint32_t samples, std::uint32_t rate) {
    // The size comes first, and as an ASSERT, because the reads below index the header without a
    // check of their own. A failure here leaves this helper only; the calling test goes on.
    ASSERT_EQ(wav.size(), 44 + 2 * static_cast<std::size_t>(samples));
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8 leading bytes: 44 + 2n - 8 = 36 + 2n. Six samples make a
    // 56-byte file, a RIFF size of 48 and a data size of 12.
    EXPECT_EQ(le(wav, 4, 4), 36 + 2 * samples);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le(wav, 16, 4), 16u);
    EXPECT_EQ(le(wav, 20, 2), 1u);  // PCM
    EXPECT_EQ(le(wav, 22, 2), 1u);  // mono
    EXPECT_EQ(le(wav, 24, 4), rate);
    // Bytes per second, two for each mono sample. The product still fits 32 bits at the highest
    // rate tested: 2 * 2147483647 = 4294967294.
    EXPECT_EQ(le(wav, 28, 4), 2 * rate);
    EXPECT_EQ(le(wav, 32, 2), 2u);
    EXPECT_EQ(le(wav, 34, 2), 16u);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(le(wav, 40, 4), 2 * samples);
}

// Makes a repeatable wandering signal: the same n and seed give the same samples. Neighbouring
// samples stay related, since seven eighths of the last value carry over into the next.
std::vector<std::int16_t> tune(std::size_t n, std::uint64_t seed) {
    std::vector<std::int16_t> samples(n);
    qdptest::Lcg random(seed);
    int value = 0;
    for (auto& s : samples) {
        // The random part lies in -2000..2000, so a value that starts at 0 cannot leave that
        // range: (2000 * 7 + 2000) / 8 = 2000. Times 11 that is at most 22000 either way, which
        // fits 16 bits without wrapping.
        value = (value * 7 + static_cast<int>(random.next() % 4001) - 2000) / 8;
        s = static_cast<std::int16_t>(value * 11);
    }
    return samples;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch
// directory. That is why tests can compare the whole directory listing and count any stray file as
// a failure.
class Unpack : public ::testing::Test {
protected:
    qdptest::ScratchDir dir;
};

// qdpack's file decodes to the levels its final pass tracked, one to four
// repeats of the last one after them; with --gain, to those levels at the
// input's scale.
TEST_F(Unpack, DecodesWhatTheConverterWrote) {
    // No samples at all, a single one, and two longer inputs whose lengths differ modulo 4, since
    // a payload byte holds four 2-bit symbols.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2999}, std::size_t{3002}}) {
        const std::vector<std::int16_t> samples = tune(n, n);
        const Bytes wav_in = qdptest::wav_bytes(samples);
        write_file(dir / "in.wav", wav_in);
        ASSERT_EQ(qdptest::run_tool(QDPACK_BIN, dir, {"in.wav", "in.qdp", "x"}).status, 0);

        // The converter's own search, in process, for the gain it chose.
        const qdp::Input input{wav_in.data(), static_cast<std::int32_t>(wav_in.size())};
        // The input is built from a raw pointer into wav_in, so that vector has to stay alive and
        // unchanged while the search runs.
        qdp::PlainEvaluator evaluator(input);
        const double factor = qdp::search(evaluator).bestfactor;
        std::vector<int> levels;
        int level = qdp::kStartLevel;
        for (std::int16_t s : samples) {
            // The step is quantized from the gap between the target and the level reached so far,
            // not from the previous sample. The loop therefore follows the same level a decoder
            // rebuilds, and rounding errors do not pile up.
            level += qdp::quantiz(qdp::target_level(qdp::scaled_sample(s, factor)) - level);
            levels.push_back(level);
        }

        const ToolRun run = unpack(dir, {"in.qdp", "out.wav"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        const Bytes wav = read_file(dir / "out.wav");
        const std::vector<int> got = wav_samples(wav);
        // Both bounds are checked before got.size() is used to size the expected samples. With at
        // least n + 1 samples, the resize below can only pad, never cut off a level that should be
        // compared.
        ASSERT_GE(got.size(), n + 1) << n;
        ASSERT_LE(got.size(), n + 4) << n;
        expect_wav_header(wav, static_cast<std::uint32_t>(got.size()), 22050);
        std::vector<int> expected;
        // Without a gain each level is a fixed step of 4096: level 0 is -32768, level 9 is 4096
        // and level 15 is 28672.
        for (int l : levels) expected.push_back(4096 * l - 32768);
        // The padding repeats the last tracked level. With no input samples that is still the
        // start level, so the empty tune is covered by the same line.
        expected.resize(got.size(), 4096 * level - 32768);
        EXPECT_EQ(got, expected) << n;

        char gain[32];
        // Seventeen significant digits bring a double back exactly when it is parsed again. With
        // fewer, the decoder could work with a slightly different gain and round some samples
        // differently.
        std::snprintf(gain, sizeof gain, "%.17g", factor);
        const ToolRun gained = unpack(dir, {"--rate", "8000", "--gain", gain, "in.qdp", "gain.wav"});
        ASSERT_EQ(gained.status, 0) << gained.err;
        const Bytes wav_gain = read_file(dir / "gain.wav");
        expect_wav_header(wav_gain, static_cast<std::uint32_t>(got.size()), 8000);
        std::vector<int> at_scale;
        // Undoes the step formula to get the level back, for example (28672 + 32768) / 4096 = 15,
        // and then asks the library for that level at the input's scale.
        for (int value : expected) at_scale.push_back(qdp::original_sample((value + 32768) / 4096, factor));
        EXPECT_EQ(wav_samples(wav_gain), at_scale) << n;
    }
}

TEST_F(Unpack, RateAndGainForms) {
    // From the start level 9, the bits 11 11 are an escape and its second symbol, together +3, so
    // 0xFF gives 12 and then 15. The four zero codes hold 15, making the 6 samples checked below.
    // The first one is 4096 * 12 - 32768 = 16384.
    write_file(dir / "in.qdp", qdp_bytes({0xFF, 0x00}));  // levels 12 15 then 4 zero codes
    struct Case {
        std::vector<std::string> options;
        std::uint32_t rate;
        int first;
    };
    // With k the value is scaled exactly, so 2147483.647k still reaches the highest rate. The
    // expected first samples for gains 2, 4 and 0.5 fit 16384 / gain - 2048: 6144, 2048 and 30720.
    // A gain of 1e-3 would go far past 16 bits and stops at 32767.
    const std::vector<Case> cases = {
        {{}, 22050, 16384},
        {{"--rate=44100"}, 44100, 16384},
        {{"--rate", "1"}, 1, 16384},
        {{"--rate", "2147483647"}, 2147483647u, 16384},
        // The value counts, not its digits.
        {{"--rate", "00000000001"}, 1, 16384},
        {{"--rate=0000000000002147483647"}, 2147483647u, 16384},
        {{"--rate", "22.05k"}, 22050, 16384},
        {{"--rate", "8k"}, 8000, 16384},
        {{"--rate", "2147483.647k"}, 2147483647u, 16384},
        {{"--gain=2"}, 22050, 6144},
        {{"--gain", "+.5"}, 22050, 30720},
        {{"--gain", "1e-3"}, 22050, 32767},
        {{"--gain", "4", "--rate", "11025"}, 11025, 2048},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        // The file names are appended after the options because the decoder refuses options that
        // follow them.
        args.insert(args.end(), {"in.qdp", "out.wav"});
        const ToolRun run = unpack(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes wav = read_file(dir / "out.wav");
        expect_wav_header(wav, 6, c.rate);
        EXPECT_EQ(wav_samples(wav)[0], c.first) << args[0];
    }
    // "--" ends the options: a file may start with a dash.
    fs::rename(dir.path() / "in.qdp", dir.path() / "-in.qdp");
    EXPECT_EQ(unpack(dir, {"--", "-in.qdp", "-out.wav"}).status, 0);
    EXPECT_TRUE(fs::exists(dir.path() / "-out.wav"));
}

// Help and version win over other faults on the line, such as a rate of 0 or too many names, and
// end with status 0. Every other line here is a usage error with status 2, which sets it apart
// from the status 1 of a bad file.
TEST_F(Unpack, HelpVersionAndWrongCommandLines) {
    // Help anywhere among the options, whatever comes with it.
    for (const std::vector<std::string>& help : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--rate", "0", "--help"}, {"--info", "-h", "in.qdp", "a.wav", "b.wav"}}) {
        const ToolRun run = unpack(dir, help);
        EXPECT_EQ(run.status, 0);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: it gives 0 on a match and npos otherwise.
        EXPECT_EQ(run.out.rfind("usage: qdpunpack [--rate HZ] [--gain G] INPUT.qdp OUTPUT.wav\n"
                                "       qdpunpack --info INPUT.qdp\n",
                                0),
                  0u);
        EXPECT_NE(run.out.find("one to\nfour samples more than the original"), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
    for (const std::vector<std::string>& version :
         std::vector<std::vector<std::string>>{{"--version"}, {"--gain", "2", "--version", "in.qdp"}}) {
        const ToolRun run = unpack(dir, version);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "qdpunpack 1.1\n");
        EXPECT_EQ(run.err, "");
    }
    // The input exists and is valid, so a refusal below comes from the command line and not from
    // the file.
    write_file(dir / "in.qdp", qdp_bytes({0x00}));
    struct Case {
        std::vector<std::string> args;
        std::string what;
    };
    // Each text is the start of the expected message. The rates fail on both sides of the range
    // and on form: 2147483648 is one too high, a long row of zeros is still 0, and 8.0005k is
    // 8000.5 hertz, not a whole number. A gain must be finite, positive and used up to its last
    // character, with no leading space.
    const std::vector<Case> cases = {
        {{}, "missing INPUT.qdp"},
        {{"in.qdp"}, "missing OUTPUT.wav"},
        {{"--rate", "8000", "--", "in.qdp"}, "missing OUTPUT.wav"},
        {{"in.qdp", "a.wav", "b.wav"}, "too many file names"},
        {{"--info"}, "missing INPUT.qdp"},
        {{"--info", "in.qdp", "a.wav"}, "--info takes one file name"},
        {{"--info", "--gain", "2", "in.qdp"}, "--info takes neither --rate nor --gain"},
        {{"--rate"}, "--rate needs a value"},
        {{"--gain"}, "--gain needs a value"},
        // Options go before the file names.
        {{"in.qdp", "a.wav", "--gain"}, "'--gain' after the file names: options go before them"},
        {{"in.qdp", "--rate", "8000", "a.wav"}, "'--rate' after the file names: options go before them"},
        {{"in.qdp", "a.wav", "-h"}, "'-h' after the file names: options go before them"},
        {{"in.qdp", "-a.wav"}, "'-a.wav' after the file names: options go before them"},
        {{"--rate", "0", "in.qdp", "a.wav"},
         "bad --rate '0': the sample rate is a whole number of hertz from 1 to 2147483647, such as 22050 or 22.05k\n"},
        {{"--rate", "2147483648", "in.qdp", "a.wav"}, "bad --rate '2147483648'"},
        {{"--rate", "000000000000000000000", "in.qdp", "a.wav"}, "bad --rate '000000000000000000000'"},
        {{"--rate", "99999999999999999999999", "in.qdp", "a.wav"}, "bad --rate '99999999999999999999999'"},
        {{"--rate=", "in.qdp", "a.wav"}, "bad --rate ''"},
        {{"--rate", "8.0005k", "in.qdp", "a.wav"}, "bad --rate '8.0005k'"},
        {{"--rate", "8000Hz", "in.qdp", "a.wav"}, "bad --rate '8000Hz'"},
        {{"--rate", "-5", "in.qdp", "a.wav"}, "bad --rate '-5'"},
        {{"--rate", "8000", "--rate", "8000", "in.qdp", "a.wav"}, "--rate is given twice"},
        {{"--gain", "0", "in.qdp", "a.wav"}, "bad --gain '0': the gain is a positive number, such as 1.68"},
        {{"--gain", "-1.5", "in.qdp", "a.wav"}, "bad --gain '-1.5'"},
        {{"--gain", "nan", "in.qdp", "a.wav"}, "bad --gain 'nan'"},
        {{"--gain", "inf", "in.qdp", "a.wav"}, "bad --gain 'inf'"},
        {{"--gain", "1e999", "in.qdp", "a.wav"}, "bad --gain '1e999'"},
        {{"--gain", " 2", "in.qdp", "a.wav"}, "bad --gain ' 2'"},
        {{"--gain", "2x", "in.qdp", "a.wav"}, "bad --gain '2x'"},
        {{"--loud", "in.qdp", "a.wav"}, "unknown option '--loud'"},
        {{"--loud=3", "in.qdp", "a.wav"}, "unknown option '--loud'"},
        {{"-r", "8000", "in.qdp", "a.wav"}, "unknown option '-r'"},
        {{"--info=yes", "in.qdp"}, "--info takes no value"},
    };
    for (const Case& c : cases) {
        const ToolRun run = unpack(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.what;
        EXPECT_EQ(run.err.rfind("qdpunpack: " + c.what, 0), 0u) << run.err;
        // A wrong value is told alone; the usage follows where the shape is wrong.
        const bool value = c.what.rfind("bad --", 0) == 0 || c.what.find(" is given twice") != std::string::npos ||
                           c.what.find(" takes neither ") != std::string::npos;
        // The two sides must agree: the usage text is present exactly when the fault is not one of
        // value. A missing file name has to bring it; a bad rate must not.
        EXPECT_EQ(run.err.find(": usage: qdpunpack [--rate HZ] [--gain G] INPUT.qdp OUTPUT.wav | qdpunpack --info "
                               "INPUT.qdp (qdpunpack --help tells more)\n") != std::string::npos,
                  !value)
            << run.err;
        // Even with the usage attached the message is a single line, so the usage follows on after
        // a colon.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // None of the refused lines may have created an output file, a.wav included.
    EXPECT_EQ(listing(dir), std::vector<std::string>{"in.qdp"});
}

// Every bad file: exit 1, one line naming the file and the fault, and no
// output at all, an existing one left as it was.
TEST_F(Unpack, BadFilesWriteNothing) {
    fs::create_directory(dir.path() / "folder");
    Bytes bad_magic = qdp_bytes({0x00});
    // Only the fourth byte is wrong, 0x1B in place of 0x1A, so a check of the letters alone would
    // let the file through.
    bad_magic[3] = 0x1B;
    write_file(dir / "empty.qdp", {});
    Bytes short_file = qdp_bytes({});
    // With no payload the file is just the 128-byte header; one byte less, with the magic still
    // right, has to fail on length.
    short_file.resize(127);
    write_file(dir / "short.qdp", short_file);
    write_file(dir / "magic.qdp", bad_magic);
    write_file(dir / "wav.qdp", qdptest::wav_bytes(tune(100, 1)));
    // Each 01 is a step of +1. Six of them lift the level from 9 to 15, and the seventh would make
    // it 16. Codes 1 to 4 fill offset 128, so the seventh lies at offset 129, bits 3-2.
    write_file(dir / "high.qdp", qdp_bytes({0x55, 0x55}));
    // Four zero codes, then 11 00 pairs of -3 each: 9, 6, 3, 0, and the next would be -3. That is
    // code 8. Escaped codes take 4 bits, so only two fit a byte, and this one starts at offset
    // 130, bits 3-2.
    write_file(dir / "low.qdp", qdp_bytes({0x00, 0xCC, 0xCC, 0xC0}));
    // The second byte holds three zero codes and then 11, an escape whose second symbol would be
    // in a byte that does not exist.
    write_file(dir / "cut.qdp", qdp_bytes({0x00, 0x03}));
    const Bytes old_output(300, 0x5A);
    write_file(dir / "old.wav", old_output);
    struct Case {
        std::string input;
        std::string message;
    };
    // Length is judged before content: the empty file is reported as too short, not as lacking the
    // magic. For code errors the message gives the code's number counted from 1, the byte offset
    // in the whole file and the bits where the code begins.
    const std::vector<Case> cases = {
        {"missing.qdp", "qdpunpack: cannot open 'missing.qdp': No such file or directory"},
        {"folder", "qdpunpack: cannot read 'folder': Is a directory"},
        {"empty.qdp", "qdpunpack: 'empty.qdp': the file is 0 bytes long, shorter than the 128-byte header"},
        {"short.qdp", "qdpunpack: 'short.qdp': the file is 127 bytes long, shorter than the 128-byte header"},
        {"magic.qdp", "qdpunpack: 'magic.qdp': not a QDP file: it does not start with \"QDP\" and the byte 0x1A"},
        {"wav.qdp", "qdpunpack: 'wav.qdp': not a QDP file: it does not start with \"QDP\" and the byte 0x1A"},
        {"high.qdp",
         "qdpunpack: 'high.qdp': code 7, at file offset 129 (bits 3-2) takes the level from 15 to 16, "
         "outside 0..15"},
        {"low.qdp",
         "qdpunpack: 'low.qdp': code 8, at file offset 130 (bits 3-2) takes the level from 0 to -3, "
         "outside 0..15"},
        {"cut.qdp",
         "qdpunpack: 'cut.qdp': the payload ends inside a 4-bit code: code 8, at file offset 129 "
         "(bits 1-0) is an escape without its second symbol"},
    };
    // Taken after all the inputs and old.wav exist, so any new.wav or leftover temporary file
    // shows up as a difference at the end.
    const std::vector<std::string> before = listing(dir);
    for (const Case& c : cases) {
        // The same message must come whether the output exists or not, with a gain, and from
        // --info, which has to check the whole payload too.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{c.input, "old.wav"},
                                                   {c.input, "new.wav"},
                                                   {"--gain", "2", c.input, "new.wav"},
                                                   {"--info", c.input}}) {
            const ToolRun run = unpack(dir, args);
            EXPECT_EQ(run.status, 1) << c.input;
            EXPECT_EQ(run.err, c.message + "\n");
            EXPECT_EQ(run.out, "");
        }
    }
    EXPECT_EQ(read_file(dir / "old.wav"), old_output);
    EXPECT_EQ(listing(dir), before);
}

// Odd but decodable files: a warning each, and the file is decoded.
TEST_F(Unpack, WarningsAndTheInfoReport) {
    struct Case {
        const char* name;
        Bytes file;
        // Expected on standard error from both --info and a normal decode, letter for letter, so
        // an empty string means that neither may warn.
        std::string warnings;
        // The sample count is a range because a converted file ends in one to four extra zero
        // codes that look like real ones. Eight codes ending in two zeros mean 6 to 7 samples;
        // 65540 zero codes mean 65536 to 65539. Without a zero code at the end no range can be
        // given.
        std::string info;
        std::vector<int> samples;
    };
    const std::string prefix = "qdpunpack: warning: 'in.qdp': ";
    // In the first case the steps are +3 +3 -3 +1 0 -3 0 0, so the levels run 12 15 12 13 13 10 10
    // 10. Its text ends in a control byte and a backslash; both are shown as hex escapes, so an
    // escape in the report cannot be confused with text. In the last case 16385 bytes are one more
    // than a block of 16384 and need a second one.
    const std::vector<Case> cases = {
        {"converted",
         qdp_bytes({0xFF, 0xC4, 0xC0}, 1, std::string("my tune\x01\\", 9)),
         "",
         "text: my tune\\x01\\x5C\nblocks: 1 (matches the payload length)\npayload: 3 bytes\ncodes: 8\n"
         "original samples: 6 to 7\nlevels: 10 to 15\n",
         {16384, 28672, 16384, 20480, 20480, 8192, 8192, 8192}},
        {"inner spaces stay",
         qdp_bytes({0x00}, 1, "  a  b"),
         "",
         "text:   a  b\nblocks: 1 (matches the payload length)\npayload: 1 byte\ncodes: 4\n"
         "original samples: 0 to 3\nlevels: 9 to 9\n",
         {4096, 4096, 4096, 4096}},
        {"block count off, no flush",
         qdp_bytes({0x01}, 2),
         prefix + "the block count is 2, but a payload of 1 byte takes 1 block; the file is decoded all the same\n" +
             prefix + "the payload does not end with a zero code, as every converted file does; it may be cut short\n",
         "text:\nblocks: 2 (does not match the payload length: 1 block)\npayload: 1 byte\ncodes: 4\n"
         "original samples: unknown (the payload does not end with a zero code)\nlevels: 9 to 10\n",
         {4096, 4096, 4096, 8192}},
        {"no payload",
         qdp_bytes({}),
         prefix + "the payload is empty: a converted file has at least one byte after the header\n",
         "text:\nblocks: 0 (matches the payload length)\npayload: 0 bytes\ncodes: 0\n"
         "original samples: unknown (the payload does not end with a zero code)\nlevels: none\n",
         {}},
        {"a second block", qdp_bytes(Bytes(16385, 0x00), 2), "",
         "text:\nblocks: 2 (matches the payload length)\npayload: 16385 bytes\ncodes: 65540\n"
         "original samples: 65536 to 65539\nlevels: 9 to 9\n",
         std::vector<int>(65540, 4096)},
    };
    for (const Case& c : cases) {
        write_file(dir / "in.qdp", c.file);
        const ToolRun info = unpack(dir, {"--info", "in.qdp"});
        EXPECT_EQ(info.status, 0) << c.name;
        EXPECT_EQ(info.out, c.info) << c.name;
        EXPECT_EQ(info.err, c.warnings) << c.name;
        const ToolRun run = unpack(dir, {"in.qdp", "out.wav"});
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.err, c.warnings) << c.name;
        EXPECT_EQ(wav_samples(read_file(dir / "out.wav")), c.samples) << c.name;
        // Removed so that the next case cannot pass by reading the output of this one.
        fs::remove(dir.path() / "out.wav");
    }
}

// "-" is standard input as INPUT.qdp and standard output as OUTPUT.wav; a
// run that fails puts nothing on standard output.
TEST_F(Unpack, StandardInputAndOutput) {
    write_file(dir / "in.qdp", qdp_bytes({0xFF, 0xC4, 0xC0}, 1, "tune"));
    // A decode between ordinary files gives the reference for all the stream runs. Its output is
    // removed afterwards, so that the listings below should hold nothing but the input.
    ASSERT_EQ(unpack(dir, {"--rate", "8000", "in.qdp", "out.wav"}).status, 0);
    const Bytes wav = read_file(dir / "out.wav");
    fs::remove(dir.path() / "out.wav");
    const ToolRun info = unpack(dir, {"--info", "in.qdp"});
    struct Case {
        std::vector<std::string> args;
        // Shell text placed before the command; here it pipes the file into the decoder's standard
        // input.
        std::string prefix;
        std::string out;  // empty: the WAV file
    };
    // The third case shows that a dash keeps its meaning as a stream even after the end of the
    // options.
    for (const Case& c : std::vector<Case>{{{"--rate", "8000", "in.qdp", "-"}, "", ""},
                                           {{"--rate", "8000", "-", "-"}, "cat in.qdp |", ""},
                                           {{"--rate=8000", "--", "-", "-"}, "cat in.qdp |", ""},
                                           {{"--info", "-"}, "cat in.qdp |", info.out}}) {
        const ToolRun run = qdptest::run_tool(QDPUNPACK_BIN, dir, c.args, c.prefix);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        if (c.out.empty()) {
            EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), wav) << c.args.back();
        } else {
            EXPECT_EQ(run.out, c.out);
        }
        // Catches a decoder that takes the dash literally and creates a file of that name.
        EXPECT_EQ(listing(dir), std::vector<std::string>{"in.qdp"});
    }
    const ToolRun in = qdptest::run_tool(QDPUNPACK_BIN, dir, {"--rate", "8000", "-", "piped.wav"}, "cat in.qdp |");
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(read_file(dir / "piped.wav"), wav);
    fs::remove(dir.path() / "piped.wav");
    // A file named "-" is no standard stream; as the input it does not make
    // standard output the input.
    fs::copy_file(dir.path() / "in.qdp", dir.path() / "-");
    // Here a file called "-" is the input while the output is a bare dash. The decoder must not
    // take the two for the same file and refuse to overwrite its input.
    const ToolRun dash = unpack(dir, {"--rate", "8000", "./-", "-"});
    ASSERT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(Bytes(dash.out.begin(), dash.out.end()), wav);
    fs::remove(dir.path() / "-");

    write_file(dir / "bad.qdp", qdp_bytes({0x55, 0x55}));
    struct Failed {
        std::string line;  // for bash, $0 being the decoder; its status is the decoder's
        std::string message;
    };
    // A pipeline normally returns the status of its last command, here cat, so PIPESTATUS picks
    // out the decoder: index 0 when it comes first, 1 when another cat feeds it. The form <&- or
    // >&- closes a stream before the decoder starts, and /dev/full fails writes with a full-device
    // error.
    for (const Failed& f : std::vector<Failed>{
             {"\"$0\" bad.qdp - | cat; exit ${PIPESTATUS[0]}",
              "qdpunpack: 'bad.qdp': code 7, at file offset 129 (bits 3-2) takes the level from 15 to 16, "
              "outside 0..15"},
             {"cat bad.qdp | \"$0\" - - | cat; exit ${PIPESTATUS[1]}",
              "qdpunpack: standard input: code 7, at file offset 129 (bits 3-2) takes the level from 15 to 16, "
              "outside 0..15"},
             {"\"$0\" - out.wav <&-", "qdpunpack: cannot read standard input: it is closed"},
             {"\"$0\" in.qdp - >&-", "qdpunpack: cannot write standard output: it is closed"},
             {"\"$0\" in.qdp - >/dev/full", "qdpunpack: cannot write standard output: No space left on device"},
         }) {
        // With bash -c, the first argument after the command text becomes $0, which passes in the
        // decoder's path without quoting it into the script.
        const ToolRun run = qdptest::run_tool("bash", dir, {"-c", f.line, QDPUNPACK_BIN});
        EXPECT_EQ(run.status, 1) << f.line;
        EXPECT_EQ(run.out, "") << f.line;
        EXPECT_EQ(run.err, f.message + "\n") << f.line;
    }
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"bad.qdp", "in.qdp"}));
}

// OUTPUT naming one of the decoder's own descriptors is written through it,
// as "-" is: the shell's file or pipe stays, and so does what else went there.
TEST_F(Unpack, OutputNamingAnOpenDescriptor) {
    write_file(dir / "in.qdp", qdp_bytes({0xFF, 0xC4, 0xC0}, 1, "tune"));
    ASSERT_EQ(unpack(dir, {"in.qdp", "out.wav"}).status, 0);
    const Bytes wav = read_file(dir / "out.wav");
    fs::remove(dir.path() / "out.wav");
    // The descriptor is reached as a regular file, as a pipe, through /proc, and as number 3,
    // which shows that more than standard output is recognised.
    for (const std::string line : {
             "\"$0\" in.qdp /dev/stdout > got.wav",
             "\"$0\" in.qdp /dev/stdout | cat > got.wav; exit ${PIPESTATUS[0]}",
             "\"$0\" in.qdp /proc/self/fd/1 | cat > got.wav; exit ${PIPESTATUS[0]}",
             "\"$0\" in.qdp /dev/fd/3 3> got.wav",
         }) {
        const ToolRun run = qdptest::run_tool("bash", dir, {"-c", line, QDPUNPACK_BIN});
        ASSERT_EQ(run.status, 0) << line << ": " << run.err;
        EXPECT_EQ(run.out, "") << line;
        // The shell opened got.wav before the decoder ran. Were that file replaced by name or the
        // pipe bypassed, the bytes would not arrive here.
        EXPECT_EQ(read_file(dir / "got.wav"), wav) << line;
        fs::remove(dir.path() / "got.wav");
        EXPECT_EQ(listing(dir), std::vector<std::string>{"in.qdp"}) << line;
    }
    // The whole group shares one open file and one write position. The WAV bytes must land after
    // "start" and move the position on, so that "rc=0" follows them. Truncating, replacing or
    // rewinding the file would lose or overwrite one of the two lines.
    const ToolRun log = qdptest::run_tool(
        "bash", dir, {"-c", "{ echo start; \"$0\" in.qdp /dev/stdout; echo rc=$?; } > log", QDPUNPACK_BIN});
    ASSERT_EQ(log.status, 0) << log.err;
    Bytes expected{'s', 't', 'a', 'r', 't', '\n'};
    expected.insert(expected.end(), wav.begin(), wav.end());
    for (const char ch : std::string("rc=0\n")) expected.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(read_file(dir / "log"), expected);
}

TEST_F(Unpack, InfoOfAConvertedFileBracketsTheSampleCount) {
    // At most two symbols a sample keeps 5001 samples near 2500 bytes, well within one block, as
    // the report below expects. The two words of text on the command line are joined by a space.
    write_file(dir / "in.wav", qdptest::wav_bytes(tune(5001, 3)));
    ASSERT_EQ(qdptest::run_tool(QDPACK_BIN, dir, {"in.wav", "in.qdp", "a", "tune"}).status, 0);
    const ToolRun run = unpack(dir, {"--info", "in.qdp"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("text: a tune\nblocks: 1 (matches the payload length)\n", 0), 0u) << run.out;
    long long fewest = 0, most = 0;
    // Both numbers must be read. A report of "unknown" converts neither and stops the test here.
    ASSERT_EQ(std::sscanf(run.out.c_str() + run.out.find("original samples: "), "original samples: %lld to %lld",
                          &fewest, &most),
              2);
    EXPECT_LE(fewest, 5001);
    EXPECT_GE(most, 5001);
    // With one to four extra codes at the end, the count can lie between codes - 4 and codes - 1,
    // a spread of 3 at most.
    EXPECT_LE(most - fewest, 3);
}

TEST_F(Unpack, OutputThatCannotBeWrittenLeavesNothing) {
    Bytes payload(5000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = i % 2 ? 0x22 : 0x11;  // +2 and -2 in turn
    // The last byte becomes four zero codes, so the decoder has no reason to warn and standard
    // error can be compared with the failure message alone. The levels stay between 9 and 11.
    payload.back() = 0x00;
    write_file(dir / "in.qdp", qdp_bytes(payload));
    fs::create_directory(dir.path() / "folder");
    struct Case {
        std::string output;
        std::string message;
    };
    // The last two names are the same file spelled differently, so the input has to be recognised
    // as a file and not by comparing the text of the two arguments.
    for (const Case& c : std::vector<Case>{
             {"nowhere/out.wav", "qdpunpack: cannot create 'nowhere/out.wav': No such file or directory"},
             {"folder", "qdpunpack: cannot write 'folder': Is a directory"},
             {"/dev/full", "qdpunpack: cannot write '/dev/full': No space left on device"},
             {"in.qdp", "qdpunpack: cannot write 'in.qdp': it is the input file"},
             {"./in.qdp", "qdpunpack: cannot write './in.qdp': it is the input file"},
         }) {
        const ToolRun run = unpack(dir, {"in.qdp", c.output});
        EXPECT_EQ(run.status, 1) << c.output;
        EXPECT_EQ(run.err, c.message + "\n");
    }
    // The input must be whole after being named as its own output; opening it for writing before
    // the check would already have emptied it.
    EXPECT_EQ(read_file(dir / "in.qdp"), qdp_bytes(payload));
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"folder", "in.qdp"}));

    // A device is written into, a longer old file replaced whole.
    EXPECT_EQ(unpack(dir, {"in.qdp", "/dev/null"}).status, 0);
    // Still a device after the run: the decoder wrote into it and did not put a regular file in
    // its place.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // The old file is 100000 bytes and the new one 44 + 2 * 20000 = 40044, so old bytes left at
    // the end would show in the size.
    write_file(dir / "out.wav", Bytes(100000, 0x77));
    ASSERT_EQ(unpack(dir, {"in.qdp", "out.wav"}).status, 0);
    EXPECT_EQ(read_file(dir / "out.wav").size(), 44u + 2 * 20000);
}

TEST(WriteWav, RefusesMoreSamplesThanTheWavFileHolds) {
    // The limit comes from the 32-bit RIFF size: 36 + 2 * 2147483629 = 4294967294, or 0xFFFFFFFE.
    // One more sample would make it 4294967296, which no longer fits.
    EXPECT_EQ(qdp::kMaxWavSamples, 2147483629);
    const auto largest = qdp::wav_header(qdp::kMaxWavSamples, 22050);
    EXPECT_EQ(le(Bytes(largest.begin(), largest.end()), 4, 4), 0xFFFFFFFEu);

    qdptest::ScratchDir dir;
    const Bytes bytes = qdp_bytes({0x55, 0x00});  // 8 codes
    const qdp::QdpFile file = qdp::read_qdp(bytes);
    try {
        // The last argument sets the sample limit, so the refusal can be tested with 8 codes
        // against a limit of 7 and not with gigabytes of data.
        qdp::write_wav(file, "in.qdp", dir / "out.wav", 22050, 0.0, 7);
        ADD_FAILURE() << "no failure";
    } catch (const qdp::Failure& failure) {
        EXPECT_EQ(std::string(failure.what()), "'in.qdp': its 8 codes make more samples than a WAV file holds (7)");
    }
    // The count is checked before any output is created, so a refusal leaves the directory empty.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // The limit is inclusive: 8 codes with a limit of 8 are written, two bytes for each after the
    // header.
    qdp::write_wav(file, "in.qdp", dir / "out.wav", 22050, 0.0, 8);
    EXPECT_EQ(read_file(dir / "out.wav").size(), 44u + 16);
}

}  // namespace
