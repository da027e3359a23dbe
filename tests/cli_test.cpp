// The tool as a user runs it: exit statuses, messages, and files that are
// never lost or left half-written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include "qdp/qdp.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using qdptest::listing;
using qdptest::read_file;
using qdptest::write_file;

using qdptest::ToolRun;

// Runs the converter with the arguments, in `dir`.
ToolRun run_in(const qdptest::ScratchDir& dir, const std::vector<std::string>& args, const std::string& prefix = "") {
    // `prefix` is shell text put ahead of the command: the tests pass the left side of a pipe
    // ("cat in.wav |") or a limit ("ulimit -v 300000 &&").
    return qdptest::run_tool(QDPACK_BIN, dir, args, prefix);
}

// A random walk from a fixed seed, so that runs can be compared. Dividing by 8 and multiplying
// back only rounds towards zero to a multiple of 8, and the 7 undoes the first factor: from 0, a
// draw of 1000 gives 1000, then 142, and the sample is 142 * 9 = 1278. A step stays under 300
// before the 9; the cast keeps the low 16 bits if the walk leaves the range.
std::vector<std::int16_t> tune(std::size_t n) {
    std::vector<std::int16_t> samples(n);
    qdptest::Lcg random(99);
    int value = 0;
    for (auto& s : samples) {
        value = (value * 7 + static_cast<int>(random.next() % 4001) - 2000) / 8 * 8 / 7;
        s = static_cast<std::int16_t>(value * 9);
    }
    return samples;
}

// True for exactly one line: the first newline must be the last character. The prefix test has to
// come first, as on empty text find gives npos, which equals the wrapped size() - 1 and would
// pass.
bool one_error_line(const ToolRun& run, const std::string& needle) {
    return run.err.rfind("qdpack: ", 0) == 0 && run.err.find(needle) != std::string::npos &&
           run.err.find('\n') == run.err.size() - 1;
}

class Cli : public ::testing::Test {
protected:
    qdptest::ScratchDir dir;
    // Stands for a user's earlier file. Its first byte is 0x5A, 'Z', so a 'Q' found there later
    // shows that a new file was written.
    const Bytes old_output = Bytes(500, 0x5A);

    // 3000 samples of 2 bytes after a 44-byte header make 6044 bytes, the "original size" that the
    // tests look for in the report.
    void SetUp() override { write_file(dir / "in.wav", qdptest::wav_bytes(tune(3000))); }
};

// Runs `line` with bash in `dir`, $0 being the converter: for standard
// streams closed or full.
ToolRun bash_in(const qdptest::ScratchDir& dir, const std::string& line) {
    // The status is that of the last command in `line`, so a line that ends in a pipe has to exit
    // with PIPESTATUS[0] to hand on the converter's own status.
    return qdptest::run_tool("bash", dir, {"-c", line, QDPACK_BIN});
}

// Joins the names as the tool's message does: one name stands alone, two give "a or b", three "a,
// b or c". The list comes from the library, so the expected text fits whatever processor runs the
// tests.
std::string kernel_list() {
    const std::vector<std::string> names = qdp::kernels();
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// What --version says a run would use.
std::string version_text(const std::string& kernel) {
    // Asked of the library in the test process, so the expected text follows the machine rather
    // than a fixed number.
    const unsigned threads = qdp::default_threads();
    return "QDPACK 1.1\nkernel " + kernel + ", " + std::to_string(threads) +
           (threads == 1 ? " thread\n" : " threads\n");
}

// A wrong command line exits with 2, where a run that fails later exits with 1. Standard error is
// compared whole, so an added or reworded line fails here too.
TEST_F(Cli, WrongCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string what;
        bool usage = true;  // a wrong shape; a wrong value is told alone
    };
    const std::string bad_kernel = ": this processor runs " + kernel_list();
    const std::string bad_rate = ": the rate is a whole number of hertz from 1000 to 384000, such as 22050 or 22.05k";
    // The rates probe the edges: 999 and 384001 lie one outside the range, "22.0505k" is 22050.5
    // Hz and so not whole, and "22.05" without its k is no whole number either. The list is not
    // const because kernels are added below.
    std::vector<Case> cases = {
        {{}, "missing INPUT"},
        {{"in.wav"}, "missing OUTPUT"},
        {{"--kernel", "plain", "in.wav"}, "missing OUTPUT"},
        {{"--", "in.wav"}, "missing OUTPUT"},
        {{"--loud", "in.wav", "out.qdp"}, "unknown option '--loud'"},
        {{"--loud=yes", "in.wav", "out.qdp"}, "unknown option '--loud'"},
        {{"-k", "in.wav", "out.qdp"}, "unknown option '-k'"},
        {{"--kernel"}, "--kernel needs a value"},
        {{"--kernel", "plain", "--kernel=plain", "in.wav", "out.qdp"}, "--kernel is given twice", false},
        {{"--help=yes"}, "--help takes no value"},
        {{"--kernel", "bogus", "in.wav", "out.qdp"}, "bad --kernel 'bogus'" + bad_kernel, false},
        {{"--kernel=", "in.wav", "out.qdp"}, "bad --kernel ''" + bad_kernel, false},
        {{"--kernel", "AVX2", "in.wav", "out.qdp"}, "bad --kernel 'AVX2'" + bad_kernel, false},
        // --version names the kernel: a bad one is refused there too.
        {{"--version", "--kernel", "bogus"}, "bad --kernel 'bogus'" + bad_kernel, false},
        {{"--rate", "8000", "in.wav", "out.qdp"},
         "--rate needs --decode: the default mode reads the samples as they are", false},
        {{"--decode", "--rate", "999", "in.wav", "out.qdp"}, "bad --rate '999'" + bad_rate, false},
        {{"--decode", "--rate=384001", "in.wav", "out.qdp"}, "bad --rate '384001'" + bad_rate, false},
        {{"--decode", "--rate", "22.0505k", "in.wav", "out.qdp"}, "bad --rate '22.0505k'" + bad_rate, false},
        {{"--decode", "--rate", "22.05", "in.wav", "out.qdp"}, "bad --rate '22.05'" + bad_rate, false},
        {{"--decode", "--rate", "k", "in.wav", "out.qdp"}, "bad --rate 'k'" + bad_rate, false},
        {{"--decode", "--rate", "8.k", "in.wav", "out.qdp"}, "bad --rate '8.k'" + bad_rate, false},
        // Options after INPUT are not options.
        {{"in.wav", "--kernel", "plain"}, "'--kernel' after the file names: options go before them"},
        {{"in.wav", "-o.qdp"}, "'-o.qdp' after the file names: options go before them"},
    };
    // A kernel this processor cannot run is refused like an unknown one.
    const std::vector<std::string> runnable = qdp::kernels();
    // Names that do run here are skipped, since the tool would accept them. The loop variable is a
    // std::string, not a char pointer, so that the message can be joined with +.
    for (const std::string name : {"plain", "scalar", "fma", "avx2", "avx512", "neon", "wasm"})
        if (std::find(runnable.begin(), runnable.end(), name) == runnable.end())
            cases.push_back({{"--kernel", name, "in.wav", "out.qdp"}, "bad --kernel '" + name + "'" + bad_kernel, false});
    for (const Case& c : cases) {
        const ToolRun run = run_in(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.what;
        EXPECT_EQ(run.err, "qdpack: " + c.what +
                               (c.usage ? ": usage: qdpack INPUT OUTPUT [WORD ...] (qdpack --help tells more)\n" : "\n"));
        EXPECT_EQ(run.out, "");
    }
    // One look after the loop is enough: an out.qdp made by any of the cases would still be there.
    EXPECT_EQ(listing(dir), std::vector<std::string>{"in.wav"});
}

// Help wins over --version when both are given, and either one ends the run before the file names
// are used: the listing at the end shows no out.qdp.
TEST_F(Cli, HelpAndVersionAnywhereAmongTheOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string out;  // the whole of it, or for help its first line
    };
    const std::string usage = "usage: qdpack INPUT OUTPUT [WORD ...]\n";
    // Without --kernel the expected name is the first in qdp::kernels(), so the order of that list
    // matters: its front is the kernel a plain run uses.
    const std::vector<Case> cases = {
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"--kernel", "plain", "-h"}, usage},
        {{"--help", "--version"}, usage},
        {{"--help", "in.wav", "out.qdp"}, usage},
        {{"--version"}, version_text(qdp::kernels().front())},
        {{"--kernel", "plain", "--version"}, version_text("plain")},
        {{"--version", "--kernel=plain", "in.wav", "out.qdp"}, version_text("plain")},
    };
    for (const Case& c : cases) {
        const ToolRun run = run_in(dir, c.args);
        EXPECT_EQ(run.status, 0) << c.args[0];
        // Help is checked only by its first line and one option's entry, so its wording can change
        // without touching this test; the version text has to match in full.
        if (c.out == usage) {
            EXPECT_EQ(run.out.rfind(usage, 0), 0u) << run.out;
            EXPECT_NE(run.out.find("\n  --kernel NAME "), std::string::npos);
        } else {
            EXPECT_EQ(run.out, c.out);
        }
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(listing(dir), std::vector<std::string>{"in.wav"});
}

TEST_F(Cli, ConvertsAndReports) {
    const ToolRun run = run_in(dir, {"in.wav", "out.qdp", "ab", "cd"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // A prefix test: the text is fixed up to the first trial's size, and what the search finds
    // after that is left open.
    EXPECT_EQ(
        run.out.rfind("QDPACK 1.1\n\nconverting in.wav, original size 6044\n\nfactor: 0.00\tsnr: 0.000\tsize: ", 0),
        0u);
    const Bytes qdp = read_file(dir / "out.qdp");
    // If the line is missing, rfind gives npos and substr throws, which GoogleTest reports as a
    // failure of this test.
    const std::string last = run.out.substr(run.out.rfind("final size: "));
    // The reported size leaves out the 128-byte header, so it is the file's size less 128.
    EXPECT_EQ(last, "final size: " + std::to_string(qdp.size() - 128) + "\n");
    // The words are joined by one space and padded with spaces to a field of 32 bytes, at 6 to 37:
    // "ab cd" is 5 characters, hence 27 spaces.
    EXPECT_EQ(std::string(qdp.begin() + 6, qdp.begin() + 38), "ab cd" + std::string(27, ' '));
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"in.wav", "out.qdp"}));
}

TEST_F(Cli, ReplacesALongerFileWhole) {
    // Far longer than the new file: if the output were written over it without cutting it, the
    // size would stay at 100000 and the check below 2000 would fail.
    write_file(dir / "out.qdp", Bytes(100000, 0x77));
    ::chmod((dir / "out.qdp").c_str(), 0640);
    ASSERT_EQ(run_in(dir, {"in.wav", "out.qdp"}).status, 0);
    const Bytes qdp = read_file(dir / "out.qdp");
    EXPECT_LT(qdp.size(), 2000u);
    EXPECT_EQ(qdp[0], 'Q');
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.qdp").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. 0640 tells a kept mode from a fresh one, which
    // under the usual umask of 022 would be 0644.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";
}

TEST_F(Cli, WritesThroughALinkToTheFileItNames) {
    write_file(dir / "real.qdp", old_output);
    // The target is relative, so it is looked up from the link's own folder. Renaming a finished
    // file onto link.qdp would turn the link into a plain file and leave real.qdp old; the two
    // checks below catch either.
    fs::create_symlink("real.qdp", dir.path() / "link.qdp");
    ASSERT_EQ(run_in(dir, {"in.wav", "link.qdp"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.qdp"));
    EXPECT_EQ(read_file(dir / "real.qdp")[0], 'Q');
}

TEST_F(Cli, BadInputTouchesNoOutput) {
    fs::create_directory(dir.path() / "folder");
    write_file(dir / "out.qdp", old_output);
    struct Case {
        std::string input;
        std::string message;
    };
    // A folder can be opened for reading on Linux and fails only at the read, which is why its
    // message says "cannot read" and the missing file's says "cannot open".
    for (const Case& c : std::vector<Case>{{"missing.wav", "cannot open 'missing.wav': No such file or directory"},
                                           {"folder", "cannot read 'folder': Is a directory"}}) {
        // Two outputs for each bad input: one that exists and must keep its bytes, and one that
        // does not and must not appear.
        for (const std::string output : {"out.qdp", "new.qdp"}) {
            const ToolRun run = run_in(dir, {c.input, output});
            EXPECT_EQ(run.status, 1) << c.input;
            EXPECT_TRUE(one_error_line(run, c.message)) << run.err;
            EXPECT_EQ(read_file(dir / "out.qdp"), old_output);
            EXPECT_FALSE(fs::exists(dir.path() / "new.qdp"));
        }
    }
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"folder", "in.wav", "out.qdp"}));
}

TEST_F(Cli, UnreadableInput) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    // Mode 0 denies even the owner, but not root, hence the skip above.
    write_file(dir / "locked.wav", qdptest::wav_bytes(tune(10)));
    ::chmod((dir / "locked.wav").c_str(), 0);
    const ToolRun run = run_in(dir, {"locked.wav", "out.qdp"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(one_error_line(run, "cannot open 'locked.wav': Permission denied")) << run.err;
    EXPECT_FALSE(fs::exists(dir.path() / "out.qdp"));
}

TEST_F(Cli, ReadsAPipeToItsEnd) {
    ASSERT_EQ(run_in(dir, {"in.wav", "file.qdp"}).status, 0);
    // A pipe tells no size beforehand and may hand over its bytes in pieces, so the reader has to
    // go on until the end. The size in the report and the equal output show that nothing was cut
    // off.
    const ToolRun run = run_in(dir, {"/dev/stdin", "pipe.qdp"}, "cat in.wav |");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("converting /dev/stdin, original size 6044\n"), std::string::npos);
    EXPECT_EQ(read_file(dir / "pipe.qdp"), read_file(dir / "file.qdp"));
}

TEST_F(Cli, InputTooLargeForItsSizeFieldIsRefusedBeforeReading) {
    // A sparse file: no disk is used.
    {
        std::FILE* f = std::fopen((dir / "huge.wav").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 2^31 bytes, one more than the largest size accepted. ftruncate extends the empty file
        // with a hole that reads as zeros.
        ASSERT_EQ(::ftruncate(fileno(f), 2147483648LL), 0);
        std::fclose(f);
    }
    const ToolRun run = run_in(dir, {"huge.wav", "out.qdp"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(one_error_line(run, "file is larger than 2147483647 bytes")) << run.err;
    EXPECT_FALSE(fs::exists(dir.path() / "out.qdp"));
}

TEST_F(Cli, MemoryThatCannotBeObtained) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#else
    {
        std::FILE* f = std::fopen((dir / "big.wav").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 600 MiB is 629145600 bytes; the message expected below names one byte more than the file
        // holds.
        ASSERT_EQ(::ftruncate(fileno(f), 600LL << 20), 0);
        std::fclose(f);
    }
    // ulimit -v counts in units of 1024 bytes, so the limit is about 307 million bytes: room for
    // the tool to start, but not for a buffer of 600 MiB.
    const ToolRun run = run_in(dir, {"big.wav", "out.qdp"}, "ulimit -v 300000 &&");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(one_error_line(run, "cannot hold 'big.wav' in memory: 629145601 bytes could not be allocated"))
        << run.err;
    EXPECT_FALSE(fs::exists(dir.path() / "out.qdp"));
#endif
}

TEST_F(Cli, OutputThatCannotBeCreated) {
    fs::create_directory(dir.path() / "folder");
    struct Case {
        std::string output;
        std::string message;
    };
    // The three fail at different steps: the missing folder when the file is created, the folder
    // because it is no file, and /dev/full, which opens normally, only when bytes are written.
    for (const Case& c :
         std::vector<Case>{{"nowhere/out.qdp", "cannot create 'nowhere/out.qdp': No such file or directory"},
                           {"folder", "cannot write 'folder': Is a directory"},
                           {"/dev/full", "cannot write '/dev/full': No space left on device"}}) {
        const ToolRun run = run_in(dir, {"in.wav", c.output});
        EXPECT_EQ(run.status, 1) << c.output;
        EXPECT_TRUE(one_error_line(run, c.message)) << run.err;
    }
    // Together with the listing below, this also shows that no temporary file stays behind after a
    // failure, in the folder or beside it.
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"folder", "in.wav"}));
}

TEST_F(Cli, WritesIntoDevicesWithoutReplacingThem) {
    const ToolRun run = run_in(dir, {"in.wav", "/dev/null"});
    EXPECT_EQ(run.status, 0) << run.err;
    // A tool that renames a finished file into place would, when run as root, turn the device into
    // a plain file.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(Cli, NoRoomLeavesTheOldFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const std::string small = dir / "small";
    fs::create_directory(small);
    // On pages of 4 KiB this is room for two: the old file's 100 bytes take one, which leaves 4
    // KiB for the new file.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // A guard, so that the tmpfs is unmounted on every way out of the test, a failed ASSERT
    // included. As a local it goes before the fixture's `dir`, whose folder could not be removed
    // with the mount still in it.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{small};
    // 60000 samples in place of the fixture's 3000, so that the result does not fit in the space
    // left.
    write_file(dir / "in.wav", qdptest::wav_bytes(tune(60000)));
    write_file(small + "/out.qdp", Bytes(100, 0x33));
    const ToolRun run = run_in(dir, {"in.wav", "small/out.qdp"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(one_error_line(run, "cannot write 'small/out.qdp': No space left on device")) << run.err;
    EXPECT_EQ(read_file(small + "/out.qdp"), Bytes(100, 0x33));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(small)) names.push_back(entry.path().filename().string());
    // Only the old file may be left: a partly written temporary file would show up here as a
    // second name.
    EXPECT_EQ(names, std::vector<std::string>{"out.qdp"});
}

TEST_F(Cli, RefusesToOverwriteItsInput) {
    const Bytes input = read_file(dir / "in.wav");
    fs::create_hard_link(dir.path() / "in.wav", dir.path() / "hard.wav");
    fs::create_symlink("in.wav", dir.path() / "soft.wav");
    // Five names for one file. Comparing path text would miss most of them, and resolving links
    // still misses the hard link, which only the file's identity (device and inode) gives away.
    for (const std::string& output :
         std::vector<std::string>{"in.wav", "./in.wav", "hard.wav", "soft.wav", dir / "in.wav"}) {
        const ToolRun run = run_in(dir, {"in.wav", output});
        EXPECT_EQ(run.status, 1) << output;
        EXPECT_TRUE(one_error_line(run, "it is the input file")) << run.err;
        // Only the banner is out, without the "converting" line that a normal run prints next, so
        // the refusal comes before the search.
        EXPECT_EQ(run.out, "QDPACK 1.1\n\n") << "no work is done";
        EXPECT_EQ(read_file(dir / "in.wav"), input);
    }
}

TEST_F(Cli, WarnsAboutHeadersThatAreNotMono16BitPcm) {
    const Bytes plain = read_file(dir / "in.wav");
    struct Case {
        const char* name;
        // Offset at which `bytes` replace those of the plain file. In the plain header the format
        // is at 20, the channels at 22, the rate at 24, the bits per sample at 34 and the data
        // chunk at 36.
        std::size_t at;
        Bytes bytes;
        std::string warning;         // empty: no warning
        std::string rate = "22050";  // in the way out that the warning ends with; empty: none
    };
    // Fields are little-endian: 0x44, 0xAC, 0, 0 is 0xAC44, 44100 Hz. The extensible 'fmt ' chunk
    // starts at byte 20 and takes 40, and the data chunk's header 8, so samples start at 68. The
    // LIST case gives 36 + 8 + 4 + 8 = 56. The LIST size in "no data chunk" runs far past the end
    // of the file, so no later chunk can be found.
    const std::vector<Case> cases = {
        {"plain", 0, {}, ""},
        {"stereo", 22, {2, 0}, "2 channels (stereo)"},
        {"44.1 kHz stereo", 22, {2, 0, 0x44, 0xAC, 0, 0}, "2 channels (stereo)", "44100"},
        {"8-bit", 34, {8, 0}, "8-bit samples"},
        {"float", 20, {3, 0, 1, 0, 0x22, 0x56, 0, 0, 0x88, 0x58, 1, 0, 4, 0, 32, 0}, "32-bit float samples (format 3)"},
        {"compressed", 20, {0x11, 0}, "compressed: IMA ADPCM (format 17)"},
        {"unknown format", 20, {0x34, 0x12}, "not PCM (format 4660)"},
        // WAVE_FORMAT_EXTENSIBLE: a 40-byte 'fmt ' chunk, the real format in
        // its sub-format, the samples at byte 68.
        {"extensible 24-bit stereo", 16,
         {40, 0, 0, 0, 0xFE, 0xFF, 2, 0, 0x44, 0xAC, 0, 0, 0x98, 0x09, 0x04, 0, 6, 0, 24, 0, 22, 0, 24, 0, 3, 0, 0, 0,
          1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71, 'd', 'a', 't', 'a', 0, 0, 0, 0},
         "2 channels (stereo), 24-bit samples, a WAVE_FORMAT_EXTENSIBLE header: its samples start at byte 68",
         "44100"},
        {"extensible float", 16,
         {40, 0, 0, 0, 0xFE, 0xFF, 1, 0, 0x22, 0x56, 0, 0, 0x88, 0x58, 1, 0, 4, 0, 32, 0, 22, 0, 32, 0, 4, 0, 0, 0,
          3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71, 'd', 'a', 't', 'a', 0, 0, 0, 0},
         "32-bit float samples (format 3), a WAVE_FORMAT_EXTENSIBLE header: its samples start at byte 68"},
        // A LIST chunk of 4 bytes before the samples.
        {"list chunk", 36, {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O', 'd', 'a', 't', 'a'},
         "its samples start at byte 56, after a 'LIST' chunk"},
        {"no data chunk", 36, {'L', 'I', 'S', 'T', 0xFF, 0xFF, 0xFF, 0x7F}, "the data chunk is not at byte 36 (found 'LIST')"},
        {"raw bytes", 0, {'R', 'A', 'W', '!'}, "no RIFF/WAVE header", ""},
    };
    // Filled by the "plain" case, which has to stay first: later cases compare their reports with
    // it.
    std::string plain_out;
    for (const Case& c : cases) {
        Bytes file = plain;
        std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(c.at));
        // The same name for each case, as the report quotes it and would otherwise differ.
        write_file(dir / "case.wav", file);
        const ToolRun run = run_in(dir, {"case.wav", "out.qdp"});
        ASSERT_EQ(run.status, 0) << c.name;
        if (c.warning.empty()) {
            EXPECT_EQ(run.err, "") << c.name;
            plain_out = run.out;
        } else {
            // The way out: --decode, and --rate with the file's own rate.
            const std::string way_out = "; qdpack --decode reads it as sound" +
                                        (c.rate.empty() ? ""
                                                        : ", and --decode --rate HZ resamples its " + c.rate +
                                                              " Hz to the rate it will play at");
            EXPECT_EQ(run.err, "qdpack: warning: 'case.wav': " + c.warning +
                                   "; its bytes from 44 on are encoded as 16-bit mono samples all the same" + way_out +
                                   "\n");
            // Unless the case rewrote samples, the report does not change.
            if (c.at + c.bytes.size() <= 44) {
                // The header takes no part in the conversion, so equal samples give an equal
                // report. The extensible and LIST cases reach past byte 44 and change samples, so
                // they are left out.
                EXPECT_EQ(run.out, plain_out) << c.name;
            }
        }
    }
}

TEST_F(Cli, EmptyInputWarnsAndStillWrites) {
    write_file(dir / "empty.wav", qdptest::wav_bytes({}));
    const ToolRun run = run_in(dir, {"empty.wav", "out.qdp"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "qdpack: warning: 'empty.wav' has no samples after its 44-byte header\n");
    // With no samples the trial line shows an snr of nan, while the final line shows 0.00.
    EXPECT_NE(run.out.find("factor: 1.00\tsnr: nan\tsize: 1\n"), std::string::npos);
    EXPECT_NE(run.out.find("final factor: 1.00\nfinal snr: 0.00\nfinal size: 1\n"), std::string::npos);
    const Bytes qdp = read_file(dir / "out.qdp");
    // The 128-byte header and a payload of one byte, which is zero.
    ASSERT_EQ(qdp.size(), 129u);
    EXPECT_EQ(qdp[4], 1);
    EXPECT_EQ(qdp[128], 0);
}

// "-" is standard input as INPUT and standard output as OUTPUT; with the file
// on standard output the report goes, unchanged, to standard error.
TEST_F(Cli, StandardInputAndOutput) {
    const ToolRun normal = run_in(dir, {"in.wav", "out.qdp"});
    ASSERT_EQ(normal.status, 0) << normal.err;
    const Bytes file = read_file(dir / "out.qdp");
    fs::remove(dir.path() / "out.qdp");
    std::string piped_report = normal.out;
    const std::string named = "converting in.wav,";
    // The report names its input, so for a piped run only "in.wav" changes to "-"; the rest must
    // match to the letter.
    piped_report.replace(piped_report.find(named), named.size(), "converting -,");
    struct Case {
        std::vector<std::string> args;
        std::string prefix;
        std::string report;  // on standard error when the file is on standard output
    };
    for (const Case& c : std::vector<Case>{{{"in.wav", "-"}, "", normal.out},
                                           {{"-", "-"}, "cat in.wav |", piped_report},
                                           {{"--", "-", "-"}, "cat in.wav |", piped_report}}) {
        const ToolRun run = run_in(dir, c.args, c.prefix);
        ASSERT_EQ(run.status, 0) << run.err;
        // Standard output must hold the file's bytes and nothing else: one stray report line would
        // spoil it for the next program in a pipe.
        EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), file) << c.args[0];
        EXPECT_EQ(run.err, c.report) << c.args[0];
        EXPECT_EQ(listing(dir), std::vector<std::string>{"in.wav"});
    }
    const ToolRun in = run_in(dir, {"-", "piped.qdp"}, "cat in.wav |");
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, piped_report);
    EXPECT_EQ(in.err, "");
    EXPECT_EQ(read_file(dir / "piped.qdp"), file);
    fs::remove(dir.path() / "piped.qdp");

    // A failed run puts nothing of its file on standard output; a closed
    // one fails before the search.
    struct Failed {
        std::string line;
        // Compared with the end of standard error only, as the report may come before it. It is
        // empty where the line sends standard error to /dev/full and nothing is captured.
        std::string message;
        // Whether trial lines were printed before the failure. A closed descriptor can be noticed
        // at the start, but /dev/full refuses only the write, which comes after the search.
        bool searched;
        // The banner appears only in the last case, where the file goes to out.qdp and standard
        // output is free for the report.
        std::string out;
    };
    for (const Failed& f : std::vector<Failed>{
             {"\"$0\" in.wav - >&-", "qdpack: cannot write standard output: it is closed\n", false, ""},
             {"\"$0\" in.wav - >/dev/full", "qdpack: cannot write standard output: No space left on device\n", true,
              ""},
             {"\"$0\" missing.wav - | cat", "qdpack: cannot open 'missing.wav': No such file or directory\n", false,
              ""},
             {"\"$0\" in.wav - 2>/dev/full | cat", "", false, ""},
             {"\"$0\" - out.qdp <&-", "qdpack: cannot read standard input: it is closed\n", false, "QDPACK 1.1\n\n"},
         }) {
        // PIPESTATUS[0] is the status of the converter, not of cat; for a line without a pipe it
        // is simply that command's status.
        const ToolRun run = bash_in(dir, f.line + "; exit ${PIPESTATUS[0]}");
        EXPECT_EQ(run.status, 1) << f.line;
        EXPECT_EQ(run.out, f.out) << f.line;
        EXPECT_EQ(run.err.find("factor:") != std::string::npos, f.searched) << f.line;
        EXPECT_TRUE(run.err.size() >= f.message.size() &&
                    run.err.compare(run.err.size() - f.message.size(), f.message.size(), f.message) == 0)
            << f.line << ": " << run.err;
        EXPECT_EQ(listing(dir), std::vector<std::string>{"in.wav"}) << f.line;
    }
}

// OUTPUT naming one of the tool's own descriptors is written through it, as
// "-" is: a shell's file or pipe behind it is never replaced, and what else
// goes there stays. The report goes to standard error when the file goes to
// standard output, whatever the name for it.
TEST_F(Cli, OutputNamingAnOpenDescriptor) {
    const ToolRun normal = run_in(dir, {"in.wav", "out.qdp"});
    ASSERT_EQ(normal.status, 0) << normal.err;
    const Bytes file = read_file(dir / "out.qdp");
    fs::remove(dir.path() / "out.qdp");
    struct Case {
        std::string line;  // for bash, $0 being the converter: the file ends in got.qdp
        bool report_on_stderr;
    };
    // What counts is where a descriptor leads, not its number: "3> got.qdp" leaves standard output
    // to the report, while "> got.qdp 3>&1" makes 3 a copy of standard output, so the report must
    // move. The link case saves PIPESTATUS before rm, which would overwrite it.
    for (const Case& c : std::vector<Case>{
             {"\"$0\" in.wav /dev/stdout > got.qdp", true},
             {"\"$0\" in.wav /dev/stdout | cat > got.qdp; exit ${PIPESTATUS[0]}", true},
             {"\"$0\" in.wav /dev/fd/1 | cat > got.qdp; exit ${PIPESTATUS[0]}", true},
             {"\"$0\" in.wav /proc/self/fd/1 > got.qdp", true},
             {"ln -s /dev/stdout link; \"$0\" in.wav link | cat > got.qdp; s=${PIPESTATUS[0]}; rm link; exit $s", true},
             {"\"$0\" in.wav /dev/fd/3 3> got.qdp", false},
             {"\"$0\" in.wav /dev/fd/3 > got.qdp 3>&1", true},
             {"\"$0\" in.wav /dev/stderr 2> got.qdp", false},
         }) {
        const ToolRun run = bash_in(dir, c.line);
        ASSERT_EQ(run.status, 0) << c.line << ": " << run.err;
        EXPECT_EQ(read_file(dir / "got.qdp"), file) << c.line;
        EXPECT_EQ(c.report_on_stderr ? run.err : run.out, normal.out) << c.line;
        EXPECT_EQ(c.report_on_stderr ? run.out : run.err, "") << c.line;
        fs::remove(dir.path() / "got.qdp");
        EXPECT_EQ(listing(dir), std::vector<std::string>{"in.wav"}) << c.line;
    }

    // What the shell wrote before and after stays around the file.
    const ToolRun log = bash_in(dir, "{ echo start; \"$0\" in.wav /dev/stdout; echo rc=$?; } > log 2>/dev/null");
    // This is the status of the last echo; the converter's own is in the "rc=" line. Opening
    // /dev/stdout by name on Linux gives a new descriptor at offset 0, which would write over
    // "start", so the log comes out right only if the inherited descriptor and its offset are
    // used.
    ASSERT_EQ(log.status, 0);
    Bytes expected{'s', 't', 'a', 'r', 't', '\n'};
    expected.insert(expected.end(), file.begin(), file.end());
    for (const char ch : std::string("rc=0\n")) expected.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(read_file(dir / "log"), expected);
    fs::remove(dir.path() / "log");

    // Each pair is a line for bash and the end of its error text. A descriptor that is closed or
    // open only for reading can be told before any work, so no "factor:" line may appear.
    for (const std::vector<std::string>& f : std::vector<std::vector<std::string>>{
             {"\"$0\" in.wav /dev/fd/7", "qdpack: cannot write '/dev/fd/7': it is closed\n"},
             {"\"$0\" in.wav /dev/fd/7 7<in.wav", "qdpack: cannot write '/dev/fd/7': it is open for reading only\n"},
             {"\"$0\" in.wav /dev/stdout >&-", "qdpack: cannot write '/dev/stdout': it is closed\n"},
         }) {
        const ToolRun run = bash_in(dir, f[0]);
        EXPECT_EQ(run.status, 1) << f[0];
        EXPECT_TRUE(run.err.ends_with(f[1])) << f[0] << ": " << run.err;
        EXPECT_EQ(run.err.find("factor:"), std::string::npos) << "the search ran first";
        EXPECT_EQ(listing(dir), std::vector<std::string>{"in.wav"}) << f[0];
    }
}

// Whichever kernel is forced, the file and the report are the same.
TEST_F(Cli, EveryKernelWritesTheSameFile) {
    // Replaces the fixture's input with a longer one, 40000 samples instead of 3000.
    write_file(dir / "in.wav", qdptest::wav_bytes(tune(40000)));
    const ToolRun normal = run_in(dir, {"in.wav", "out.qdp"});
    ASSERT_EQ(normal.status, 0) << normal.err;
    const Bytes file = read_file(dir / "out.qdp");
    for (const std::string& kernel : qdp::kernels()) {
        const ToolRun run = run_in(dir, {"--kernel", kernel, "in.wav", kernel + ".qdp"});
        ASSERT_EQ(run.status, 0) << kernel << ": " << run.err;
        // The report can be compared whole because it does not name the output, which differs for
        // each kernel.
        EXPECT_EQ(run.out, normal.out) << kernel;
        EXPECT_EQ(run.err, "") << kernel;
        EXPECT_EQ(read_file(dir / (kernel + ".qdp")), file) << kernel;
    }
}

// A header word that looks like an option goes into the header, with a
// warning, unless it is one of the options: that was meant as one, and is a
// wrong command line. After "--" every word is plainly text.
TEST_F(Cli, WordsThatLookLikeOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
        std::string warnings;
    };
    const std::string warning = "' is a header word: options go before INPUT\n";
    // In the first case "--loud" and "--" are warned about but "-x" is not, and all three reach
    // the header. In the second, the leading "--" silences the warnings and lets even real option
    // names through as text.
    const std::vector<Case> cases = {
        {{"in.wav", "out.qdp", "--loud", "-x", "--"},
         "--loud -x --",
         "qdpack: warning: '--loud" + warning + "qdpack: warning: '--" + warning},
        {{"--", "in.wav", "out.qdp", "--kernel", "--optimal", "-h"}, "--kernel --optimal -h", ""},
    };
    for (const Case& c : cases) {
        const ToolRun run = run_in(dir, c.args);
        ASSERT_EQ(run.status, 0) << c.text << ": " << run.err;
        EXPECT_EQ(run.err, c.warnings);
        EXPECT_EQ(run.out.rfind("QDPACK 1.1\n\nconverting in.wav, original size 6044\n", 0), 0u);
        const Bytes qdp = read_file(dir / "out.qdp");
        // Text, one space, then 31 - size more make the 32-byte field: "--loud -x --" has 12
        // characters, so 1 + 19 spaces follow. This holds for texts of up to 31 characters.
        EXPECT_EQ(std::string(qdp.begin() + 6, qdp.begin() + 38), (c.text + " ").append(31 - c.text.size(), ' '));
    }
    // Cleared so that the last listing can show that none of the refused runs below wrote a file.
    fs::remove(dir.path() / "out.qdp");
    // "--rate=8000" is known as an option although a value is attached, and the message quotes the
    // word as typed.
    for (const std::string option : {"--optimal", "--help", "-h", "--kernel", "--rate=8000", "--decode", "--version"}) {
        const ToolRun run = run_in(dir, {"in.wav", "out.qdp", "word", option});
        EXPECT_EQ(run.status, 2) << option;
        EXPECT_EQ(run.err, "qdpack: '" + option +
                               "' after the file names: options go before INPUT (-- before INPUT keeps it as header "
                               "text): usage: qdpack INPUT OUTPUT [WORD ...] (qdpack --help tells more)\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(listing(dir), std::vector<std::string>{"in.wav"});
}

}  // namespace
