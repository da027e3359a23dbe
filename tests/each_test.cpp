// --each: a folder of samples in one command, every file as a run of its
// own would write it, the reports in the order of the files, and no input
// ever replaced.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qdptest::listing;
using qdptest::read_file;
using qdptest::ToolRun;
using qdptest::write_file;

// Runs the built command-line tools on generated WAV files in a scratch folder and compares exit
// status, messages, reports and the files left behind. The helpers make repeatable sounds from a
// seed, list a folder in sorted order and start qdpack with the scratch folder as the place its
// file names refer to. Single-file runs serve as the reference for --each, so the tests need no
// stored outputs. One test starts the tool by fork and exec instead, because it must send a signal
// while the conversion is still going on.
std::vector<std::int16_t> sound(std::uint64_t seed, std::size_t n) {
    std::vector<std::int16_t> samples(n);
    qdptest::Lcg random(seed);
    int value = 0;
    for (auto& s : samples) {
        // A decaying random walk: value stays within 3000 of zero, so five times it, at most
        // 15000, fits 16 bits.
        value = (value * 15 + static_cast<int>(random.next() % 6001) - 3000) / 16;
        s = static_cast<std::int16_t>(value * 5);
    }
    return samples;
}

// Sorted because a directory iterator gives its entries in no fixed order.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

ToolRun qdpack(const qdptest::ScratchDir& dir, const std::vector<std::string>& args) {
    return qdptest::run_tool(QDPACK_BIN, dir, args);
}

// Twelve files side by side, in both modes: each file and each report is
// the one its own run gives, in the order of the files.
TEST(Each, ConvertsEveryFileAsItsOwnRunWould) {
    qdptest::ScratchDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        names.push_back("s" + std::to_string(i) + ".wav");
        // The lengths grow from 500 to 8200 samples, so files worked on side by side take
        // different times and reports printed as they finish could come out of order. With s10
        // after s9, the order is also not the alphabetical one.
        write_file(dir / names.back(), qdptest::wav_bytes(sound(static_cast<std::uint64_t>(i), static_cast<std::size_t>(500 + 700 * i))));
    }
    // The second mode runs over the outputs of the first, so it also shows that an existing QDP
    // file is replaced without --force.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--optimal"}}) {
        std::string reports;
        std::vector<Bytes> files;
        for (const std::string& name : names) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {name, "one.qdp", "my", "text"});
            // The loose words are joined with a space, which is why the --each run below passes
            // the same text as one argument. The reports can only match if they do not depend on
            // the output's name, which is one.qdp here.
            const ToolRun one = qdpack(dir, args);
            ASSERT_EQ(one.status, 0) << one.err;
            reports += one.out;
            // Read at once, because the next single run writes to the same name.
            files.push_back(read_file(dir / "one.qdp"));
        }
        std::filesystem::remove(dir.path() / "one.qdp");
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--each", "--text", "my text"});
        args.insert(args.end(), names.begin(), names.end());
        const ToolRun each = qdpack(dir, args);
        ASSERT_EQ(each.status, 0) << each.err;
        EXPECT_EQ(each.err, "");
        EXPECT_EQ(each.out, reports);
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(read_file(dir / ("s" + std::to_string(i) + ".qdp")), files[i]) << names[i];
    }
}

// --into puts the files in another folder, with their previews beside them;
// qdpunpack --each decodes the QDP files to WAV files of the same names.
TEST(Each, IntoAFolderWithPreviewsAndBack) {
    qdptest::ScratchDir dir;
    std::filesystem::create_directory(dir.path() / "in");
    std::filesystem::create_directory(dir.path() / "out");
    write_file(dir / "in/a.wav", qdptest::wav_bytes(sound(1, 3000)));
    write_file(dir / "in/b.take2.wav", qdptest::wav_bytes(sound(2, 2000)));
    write_file(dir / "in/noext", qdptest::wav_bytes(sound(3, 1000)));
    // Only the last extension gives way, so b.take2.wav becomes b.take2.qdp, and a name without
    // one just gains .qdp. With --each, --preview takes no file name; in the single run below it
    // does.
    const ToolRun each = qdpack(dir, {"--each", "--into", "out", "--preview", "in/a.wav", "in/b.take2.wav", "in/noext"});
    ASSERT_EQ(each.status, 0) << each.err;
    EXPECT_EQ(names_in(dir.path() / "out"),
              (std::vector<std::string>{"a.preview.wav", "a.qdp", "b.take2.preview.wav", "b.take2.qdp", "noext.preview.wav",
                                        "noext.qdp"}));
    const ToolRun one = qdpack(dir, {"--preview", "p.wav", "in/b.take2.wav", "b.qdp"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(read_file(dir / "out/b.take2.qdp"), read_file(dir / "b.qdp"));
    EXPECT_EQ(read_file(dir / "out/b.take2.preview.wav"), read_file(dir / "p.wav"));

    // Without --into, the WAV files land beside their QDP files in out, so the single run can
    // write its a.wav to the scratch folder for comparison.
    const ToolRun back = qdptest::run_tool(QDPUNPACK_BIN, dir, {"--each", "--gain", "2", "out/a.qdp", "out/noext.qdp"});
    ASSERT_EQ(back.status, 0) << back.err;
    ASSERT_EQ(qdptest::run_tool(QDPUNPACK_BIN, dir, {"--gain", "2", "out/a.qdp", "a.wav"}).status, 0);
    EXPECT_EQ(read_file(dir / "out/a.wav"), read_file(dir / "a.wav"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "out/noext.wav"));
}

// One file's failure stops none of the others; the last line counts them.
// An output that would be an input, or another file's output, is refused:
// no input is ever replaced, whatever the names.
TEST(Each, FailuresAndNamesThatMeet) {
    qdptest::ScratchDir dir;
    const Bytes wav = qdptest::wav_bytes(sound(4, 800));
    // Every file holds the same WAV bytes, even x.qdp, so an input overwritten with converted data
    // would show when they are read back.
    for (const char* name : {"a.wav", "a.flac", "x", "x.qdp", "ok.wav"}) write_file(dir / name, wav);
    // a.wav and a.flac both lead to a.qdp; the first one named keeps it and the second is refused.
    // x would write over the input x.qdp, and x.qdp over itself. With the missing file that makes
    // four failures, while a.wav and ok.wav are still converted.
    const ToolRun each = qdpack(dir, {"--each", "a.wav", "a.flac", "missing.wav", "x", "x.qdp", "ok.wav"});
    EXPECT_EQ(each.status, 1);
    EXPECT_EQ(each.err,
              "qdpack: cannot convert 'a.flac': its output 'a.qdp' is also written for 'a.wav'\n"
              "qdpack: cannot open 'missing.wav': No such file or directory\n"
              "qdpack: cannot convert 'x': its output 'x.qdp' is one of the inputs\n"
              "qdpack: cannot convert 'x.qdp': its output 'x.qdp' is one of the inputs\n"
              "qdpack: 4 of 6 files failed\n");
    for (const char* name : {"a.wav", "a.flac", "x", "x.qdp", "ok.wav"}) EXPECT_EQ(read_file(dir / name), wav) << name;
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"a.flac", "a.qdp", "a.wav", "ok.qdp", "ok.wav", "x", "x.qdp"}));
    // A sound file in the way is refused as for one file.
    write_file(dir / "ok.qdp", wav);
    EXPECT_EQ(qdpack(dir, {"--each", "ok.wav"}).err,
              "qdpack: cannot replace 'ok.qdp': it is a WAV sound file (RIFF/WAVE); --force replaces it\n"
              "qdpack: 1 of 1 file failed\n");
}

// A signal while files are written side by side removes every temporary
// file, not only the last one made.
TEST(Each, ASignalLeavesNoTemporaryFileOfAny) {
    qdptest::ScratchDir dir;
    // Two million samples a file and the plain kernel keep the run going long enough for its
    // temporary files to be seen.
    std::vector<std::string> args{"--kernel", "plain", "--each"};
    for (int i = 0; i < 4; ++i) {
        args.push_back("f" + std::to_string(i) + ".wav");
        write_file(dir / args.back(), qdptest::wav_bytes(sound(static_cast<std::uint64_t>(i), 2000000)));
    }
    const std::vector<std::string> inputs = listing(dir);
    // Forked here rather than through run_tool, since the test needs the process id while the tool
    // runs. The child leaves by _exit if chdir or execv fails, so it never goes on to run the test
    // program's own code.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        std::vector<char*> argv{const_cast<char*>(QDPACK_BIN)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(QDPACK_BIN, argv.data());
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    // Two files at once at least, on any machine of two cores or more.
    const std::size_t side_by_side = std::min<std::size_t>(2, std::max(1u, std::thread::hardware_concurrency()));
    int status = 0;
    bool ended = false;
    for (;;) {
        const std::vector<std::string> names = listing(dir);
        // Temporary files are recognised by a leading dot, which no input or finished output has
        // here.
        const auto temporary = std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; });
        if (static_cast<std::size_t>(temporary) >= side_by_side) break;
        // WNOHANG lets the loop go on polling while the child runs. Once this call has reaped the
        // child its id is no longer valid to signal, so the test is skipped before the kill.
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        ::usleep(1000);
    }
    if (ended) GTEST_SKIP() << "the run ended before its files were seen";
    ::kill(child, SIGTERM);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The tool must end by the signal itself, not by an exit code after its cleanup, so that its
    // caller can tell it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::vector<std::string> left = listing(dir);
    // A file finished before the signal arrived may rightly have left its output, so .qdp names
    // are set aside before comparing with the inputs.
    left.erase(std::remove_if(left.begin(), left.end(), [](const std::string& n) { return n.ends_with(".qdp"); }),
               left.end());
    EXPECT_EQ(left, inputs) << "no temporary file left";
}

TEST(Each, WrongCommandLines) {
    qdptest::ScratchDir dir;
    write_file(dir / "a.wav", qdptest::wav_bytes(sound(5, 100)));
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string usage = ": usage: qdpack INPUT OUTPUT [WORD ...] (qdpack --help tells more)\n";
    // Status 2 is for command lines wrong in themselves, status 1 for those that fail on what the
    // disk holds, such as a missing folder. The last case names an a.qdp that does not exist, so
    // the refusal has to come before any file is opened.
    const std::vector<Case> cases = {
        {QDPACK_BIN, {"--each"}, 2, "qdpack: missing FILE" + usage},
        {QDPACK_BIN, {"--each", "a.wav", "--optimal"}, 2,
         "qdpack: '--optimal' after the file names: options go before them" + usage},
        {QDPACK_BIN, {"--each", "-"}, 2,
         "qdpack: --each converts named files: standard input has no name to give its output\n"},
        {QDPACK_BIN, {"--into", "out", "a.wav", "b.qdp"}, 2,
         "qdpack: --into goes with --each: one file is written where OUTPUT says\n"},
        {QDPACK_BIN, {"--each", "--into", "nowhere", "a.wav"}, 1,
         "qdpack: cannot write into 'nowhere': No such file or directory\n"},
        {QDPACK_BIN, {"--each", "--into", "a.wav", "a.wav"}, 1, "qdpack: cannot write into 'a.wav': Not a directory\n"},
        {QDPUNPACK_BIN, {"--each", "--info", "a.qdp"}, 2, "qdpunpack: --info describes one file: it takes no --each\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = qdptest::run_tool(c.tool, dir, c.args);
        EXPECT_EQ(run.status, c.status) << c.err;
        EXPECT_EQ(run.err, c.err);
        // A refused command must leave nothing behind: no output, no temporary file and no newly
        // made folder.
        EXPECT_EQ(listing(dir), std::vector<std::string>{"a.wav"});
    }
}

}  // namespace
