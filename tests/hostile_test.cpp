// Both tools under hostile conditions: long and strange names, closed and
// failing standard streams, signals, links, other users' files, memory
// limits and inputs that lie about their size. Whatever happens, a run that
// exits 0 wrote the file a normal run writes, and any other run wrote one
// line on standard error (where it is open) and created or changed no file,
// nor left a temporary file behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using qdptest::listing;
using qdptest::read_file;
using qdptest::ScratchDir;
using qdptest::ToolRun;
using qdptest::write_file;

std::vector<std::int16_t> noise(std::size_t n, std::uint64_t seed = 7) {
    std::vector<std::int16_t> samples(n);
    qdptest::Lcg random(seed);
    for (auto& s : samples) s = static_cast<std::int16_t>(random.sample() / 4);
    return samples;
}

// A stereo header: the converter warns on standard error.
Bytes stereo_wav(std::size_t n) {
    Bytes wav = qdptest::wav_bytes(noise(n));
    wav[22] = 2;
    return wav;
}

// Runs a bash script in `dir`; $Q is the converter and $U the decoder. The
// status is the script's (128 + N for a tool that died of signal N).
ToolRun script(const ScratchDir& dir, const std::string& text) {
    return qdptest::run_tool("bash", dir, {"-c", text},
                             std::string("Q='") + QDPACK_BIN + "' U='" + QDPUNPACK_BIN + "'");
}

bool one_error_line(const std::string& err, const std::string& tool, const std::string& needle) {
    return err.rfind(tool + ": ", 0) == 0 && err.find(needle) != std::string::npos && err.find('\n') == err.size() - 1;
}

// The names in `dir` that look like a temporary output file.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.') names.push_back(name);
    }
    return names;
}

class Hostile : public ::testing::Test {
protected:
    ScratchDir dir;
    const Bytes old_output = Bytes(500, 0x5A);

    // What a normal run writes for `wav`.
    Bytes normal_file(const Bytes& wav) {
        write_file(dir / "normal.wav", wav);
        const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {"normal.wav", "normal.qdp"});
        EXPECT_EQ(run.status, 0) << run.err;
        Bytes qdp = read_file(dir / "normal.qdp");
        fs::remove(dir.path() / "normal.wav");
        fs::remove(dir.path() / "normal.qdp");
        return qdp;
    }
};

// Names as long as users make them are printed in full and work: input
// names past any small buffer, output names up to the folder's limit, and a
// folder deeper than PATH_MAX reached through relative names.
TEST_F(Hostile, LongNames) {
    const Bytes wav = qdptest::wav_bytes(noise(3000));
    const Bytes expected = normal_file(wav);
    for (std::size_t length : {std::size_t{150}, std::size_t{255}}) {
        const std::string name = std::string(length - 4, 'i') + ".wav";
        write_file(dir / name, wav);
        const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {name, "out.qdp"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("\n\nconverting " + name + ", original size 6044\n\nfactor: "), std::string::npos)
            << length;
        EXPECT_EQ(read_file(dir / "out.qdp"), expected);
        fs::remove(dir.path() / name);
        fs::remove(dir.path() / "out.qdp");
    }
    write_file(dir / "in.wav", wav);
    // The temporary name is longer than the target's: it must still fit.
    for (std::size_t length : {std::size_t{247}, std::size_t{248}, std::size_t{251}, std::size_t{255}}) {
        const std::string name = std::string(length - 4, 'o') + ".qdp";
        write_file(dir / name, old_output);
        const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {"in.wav", name});
        ASSERT_EQ(run.status, 0) << length << ": " << run.err;
        EXPECT_EQ(read_file(dir / name), expected) << length;
        EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
        fs::remove(dir.path() / name);
    }
    const ToolRun too_long = qdptest::run_tool(QDPACK_BIN, dir, {"in.wav", std::string(256, 'x')});
    EXPECT_EQ(too_long.status, 1);
    EXPECT_TRUE(one_error_line(too_long.err, "qdpack", ": File name too long")) << too_long.err;
    EXPECT_EQ(listing(dir), std::vector<std::string>{"in.wav"});

    // 20 folders of 220 bytes: deeper than PATH_MAX. The output is a link to
    // a file beside it, which is replaced; the link stays. (rm, unlike
    // std::filesystem, removes a tree that deep.)
    const std::string folder(220, 'd');
    const ToolRun run = script(dir, "root=$(pwd); for i in $(seq 20); do mkdir " + folder + " && cd " + folder +
                                        " || exit 9; done; test \"$(pwd | wc -c)\" -gt " + std::to_string(PATH_MAX) +
                                        " || exit 8; cat \"$root/in.wav\" > in.wav && echo old > real.qdp && "
                                        "ln -s real.qdp link.qdp && \"$Q\" in.wav link.qdp >/dev/null && "
                                        "test -L link.qdp && cat real.qdp; s=$?; cd \"$root\" && rm -rf " +
                                        folder + "; exit $s");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), expected);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"in.wav"});
}

// A closed standard descriptor is taken by /dev/null at start-up, so no
// file the tool opens can take its place; a report that cannot be written
// fails the run before its file appears.
TEST_F(Hostile, ClosedAndFailingStandardStreams) {
    write_file(dir / "in.wav", stereo_wav(3000));
    const Bytes expected = normal_file(stereo_wav(3000));
    struct Case {
        std::string redirections;
        int status;
        std::string message;  // on standard error, for a failed run
    };
    const std::vector<Case> cases = {
        {"<&-", 0, ""},
        {">/dev/null 2>&-", 0, ""},
        {">/dev/null 2>/dev/full", 0, ""},
        {">&-", 1, "qdpack: cannot write the report: standard output is closed"},
        {">&- 2>&-", 1, ""},
        {">&- <&-", 1, "qdpack: cannot write the report: standard output is closed"},
        {">/dev/full", 1, "qdpack: cannot write the report: No space left on device"},
    };
    for (const Case& c : cases) {
        write_file(dir / "old.qdp", old_output);
        const ToolRun run = script(dir, "\"$Q\" in.wav new.qdp " + c.redirections +
                                            " 2>>err.txt; s=$?; "
                                            "\"$Q\" in.wav old.qdp " +
                                            c.redirections + "; exit $s");
        EXPECT_EQ(run.status, c.status) << c.redirections;
        if (c.status == 0) {
            EXPECT_EQ(read_file(dir / "new.qdp"), expected) << c.redirections;
            EXPECT_EQ(read_file(dir / "old.qdp"), expected) << c.redirections;
        } else {
            EXPECT_FALSE(fs::exists(dir.path() / "new.qdp")) << c.redirections;
            EXPECT_EQ(read_file(dir / "old.qdp"), old_output) << c.redirections;
            if (!c.message.empty()) {
                EXPECT_EQ(run.err, c.message + "\n") << c.redirections;
            }
        }
        fs::remove(dir.path() / "new.qdp");
        fs::remove(dir.path() / "err.txt");
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"in.wav", "old.qdp"})) << c.redirections;
    }
    // Help, version and --info are reports too.
    write_file(dir / "in.qdp", qdptest::qdp_bytes({0x00}));
    for (const std::string command : {"\"$Q\" --help", "\"$Q\" --version", "\"$U\" --help", "\"$U\" --info in.qdp"}) {
        const std::string tool = command.find("$Q") != std::string::npos ? "qdpack" : "qdpunpack";
        for (const std::string redirection : {">&-", ">/dev/full"}) {
            const ToolRun run = script(dir, command + " " + redirection);
            EXPECT_EQ(run.status, 1) << command << " " << redirection;
            EXPECT_TRUE(one_error_line(run.err, tool, ": cannot write the report: ")) << run.err;
        }
    }
}

// In a forked child: becomes `tool` with the arguments.
[[noreturn]] void become(const char* tool, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(tool)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(tool, argv.data());
    ::_exit(127);
}

// Starts `tool` in `dir` with no console, the given signals ignored as a
// caller may leave them, and no core files.
pid_t start(const char* tool, const ScratchDir& dir, const std::vector<std::string>& args,
            const std::vector<int>& ignored = {}) {
    // Blocked until the child ignores them: a signal sent at once must not
    // find it between fork and exec with the test's own actions.
    sigset_t block, before;
    sigemptyset(&block);
    for (int sig : ignored) sigaddset(&block, sig);
    // Under the sanitizers, a signal such as SIGSEGV that the tool raises
    // again at its old action must end it, not start a sanitizer's report.
    const char* handlers = ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string no_handlers = std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + handlers;
    const char* thread_options = std::getenv("TSAN_OPTIONS");
    std::string no_thread_handlers =
        std::string("TSAN_OPTIONS=") + (thread_options != nullptr ? thread_options : "") + handlers;
    ::sigprocmask(SIG_BLOCK, &block, &before);
    const pid_t child = ::fork();
    if (child != 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return child;
    }
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    for (int sig : ignored) std::signal(sig, SIG_IGN);
    ::putenv(no_handlers.data());
    ::putenv(no_thread_handlers.data());
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    become(tool, args);
}

// Waits until the run's temporary file exists (the search is then under
// way); false if the run ended first.
bool wait_for_temporary(pid_t child, const ScratchDir& dir, int& status) {
    for (int i = 0; i < 40000; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return false;
        if (!temporaries(dir.path()).empty()) return true;
        ::usleep(250);
    }
    return false;
}

// The signals whose default action ends a process, found by raising each in
// a child at its default action rather than from any list: all that the
// tools must handle, but SIGKILL (which nothing can catch) and SIGPIPE
// (which they ignore). Those between the standard and the real-time signals
// belong to the C library.
std::vector<int> signals_that_end_a_process() {
    std::vector<int> found;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || sig == SIGPIPE || (sig > SIGSYS && sig < SIGRTMIN)) continue;
        const pid_t child = ::fork();
        if (child == 0) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            std::signal(sig, SIG_DFL);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, sig);
            ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
            ::raise(sig);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, WUNTRACED);
        if (WIFSTOPPED(status)) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        } else if (WIFSIGNALED(status) && WTERMSIG(status) == sig) {
            found.push_back(sig);
        }
    }
    return found;
}

// Every signal whose default action ends the process ends it as before,
// the temporary file removed and the old output as it was.
TEST_F(Hostile, SignalsThatEndTheRunLeaveNothingBehind) {
    write_file(dir / "in.wav", qdptest::wav_bytes(noise(20000000)));
    const std::vector<int> signals = signals_that_end_a_process();
    for (int sig : {SIGTERM, SIGPWR, SIGSYS, SIGRTMIN, SIGRTMAX})
        ASSERT_NE(std::find(signals.begin(), signals.end(), sig), signals.end()) << "signal " << sig << " not found";
    for (int sig : signals) {
        write_file(dir / "out.qdp", old_output);
        const pid_t child = start(QDPACK_BIN, dir, {"in.wav", "out.qdp"});
        ASSERT_GE(child, 0);
        int status = 0;
        const bool seen = wait_for_temporary(child, dir, status);
        if (seen) {
            ::kill(child, sig);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) GTEST_SKIP() << "the run ended before the signal";
        ASSERT_TRUE(seen) << sig;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig << ", status " << status;
        EXPECT_EQ(read_file(dir / "out.qdp"), old_output) << sig;
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"in.wav", "out.qdp"})) << sig;
        // One signal's leftover must not fail the next.
        for (const std::string& name : temporaries(dir.path())) fs::remove(dir.path() / name);
    }
}

// A signal that the caller ignored (nohup, a background job) stays ignored:
// the run goes on and writes its file, however often it comes.
TEST_F(Hostile, IgnoredSignalsStayIgnored) {
    const Bytes wav = qdptest::wav_bytes(noise(400000));
    const Bytes expected = normal_file(wav);
    write_file(dir / "in.wav", wav);
    for (int sig : {SIGHUP, SIGINT}) {
        const pid_t child = start(QDPACK_BIN, dir, {"in.wav", "out.qdp"}, {sig});
        ASSERT_GE(child, 0);
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) != child) {
            ::kill(child, sig);
            ::usleep(200);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << ", status " << status;
        EXPECT_EQ(read_file(dir / "out.qdp"), expected);
        fs::remove(dir.path() / "out.qdp");
    }
}

// Runs `tool` in `dir` with standard output a non-blocking pipe that is read
// only once it is full, and then slowly, and standard error to err.txt.
// Returns what came through the pipe.
Bytes run_into_a_slow_pipe(const char* tool, const ScratchDir& dir, const std::vector<std::string>& args, int& status) {
    int fds[2];
    if (::pipe(fds) != 0 || ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::close(err);
        become(tool, args);
    }
    ::close(fds[1]);
    const int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
    bool ended = false;
    for (int waited = 0; waited < 20000; ++waited) {
        int held = 0;
        // A write of a page's part leaves the last pages unfilled.
        if (::ioctl(fds[0], FIONREAD, &held) == 0 && held >= capacity - 8192) {
            ::usleep(50000);
            break;
        }
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
        ::usleep(1000);
    }
    Bytes got;
    std::uint8_t block[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], block, sizeof block);
        if (n <= 0) break;
        got.insert(got.end(), block, block + n);
        ::usleep(200);
    }
    ::close(fds[0]);
    if (!ended) ::waitpid(child, &status, 0);
    return got;
}

// A non-blocking standard output that is full is waited on, not a failed
// write: the whole file comes through, in both tools.
TEST_F(Hostile, FullNonBlockingStandardOutputIsWaitedOn) {
    const Bytes wav = qdptest::wav_bytes(noise(600000));
    const Bytes qdp = normal_file(wav);
    write_file(dir / "in.wav", wav);
    write_file(dir / "in.qdp", qdp);
    ASSERT_EQ(qdptest::run_tool(QDPUNPACK_BIN, dir, {"in.qdp", "out.wav"}).status, 0);
    const Bytes decoded = read_file(dir / "out.wav");
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const Bytes& expected;
    };
    for (const Case& c : {Case{QDPACK_BIN, {"in.wav", "-"}, qdp}, Case{QDPACK_BIN, {"in.wav", "/dev/stdout"}, qdp},
                          Case{QDPUNPACK_BIN, {"in.qdp", "-"}, decoded}}) {
        ASSERT_GT(c.expected.size(), std::size_t{1} << 17) << "more than the pipe holds";
        int status = -1;
        const Bytes got = run_into_a_slow_pipe(c.tool, dir, c.args, status);
        const Bytes err = read_file(dir / "err.txt");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.args[1] << ": status " << status << ", " << std::string(err.begin(), err.end());
        EXPECT_EQ(got.size(), c.expected.size()) << c.args[1];
        EXPECT_TRUE(got == c.expected) << c.args[1];
    }
}

// Writes that fail part-way, each through another mechanism: a reader that
// goes away (the report's, or a FIFO's), a file-size limit with SIGXFSZ at
// its default and ignored, and an fsync that fails.
TEST_F(Hostile, FailedWritesLeaveNothingBehind) {
    write_file(dir / "in.wav", qdptest::wav_bytes(noise(600000)));
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:${ASAN_OPTIONS:-}";
    struct Case {
        std::string name;
        std::string run;  // $Q writing out.qdp (old contents) or a FIFO
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"report to a pipe closed early", "\"$Q\" in.wav out.qdp | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}", 1,
         "qdpack: cannot write the report: Broken pipe"},
        {"FIFO whose reader leaves",
         "mkfifo fifo; head -c 10 fifo >/dev/null & \"$Q\" in.wav fifo >/dev/null; s=$?; "
         "wait; rm fifo; exit $s",
         1, "qdpack: cannot write 'fifo': Broken pipe"},
        {"file-size limit", "ulimit -f 64; \"$Q\" in.wav out.qdp >/dev/null", 128 + SIGXFSZ, ""},
        {"file-size limit, SIGXFSZ ignored", "ulimit -f 64; trap '' XFSZ; \"$Q\" in.wav out.qdp >/dev/null", 1,
         "qdpack: cannot write 'out.qdp': File too large"},
        {"fsync fails", "LD_PRELOAD='" FAIL_FSYNC_SHIM "' " + asan + " \"$Q\" in.wav out.qdp >/dev/null", 1,
         "qdpack: cannot write 'out.qdp': Input/output error"},
    };
    for (const Case& c : cases) {
        write_file(dir / "out.qdp", old_output);
        const ToolRun run = script(dir, c.run);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        if (!c.message.empty()) {
            EXPECT_EQ(run.err, c.message + "\n") << c.name;
        }
        EXPECT_EQ(read_file(dir / "out.qdp"), old_output) << c.name;
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"in.wav", "out.qdp"})) << c.name;
    }
}

// A link is written through to the file at the end of its chain; a link
// that leads nowhere is refused, never replaced by a file.
TEST_F(Hostile, OutputLinks) {
    const Bytes wav = qdptest::wav_bytes(noise(3000));
    const Bytes expected = normal_file(wav);
    write_file(dir / "in.wav", wav);
    fs::create_directory(dir.path() / "sub");
    write_file(dir / "real.qdp", old_output);
    fs::create_symlink("../real.qdp", dir.path() / "sub" / "inner");
    fs::create_symlink("sub/inner", dir.path() / "chain.qdp");
    ASSERT_EQ(qdptest::run_tool(QDPACK_BIN, dir, {"in.wav", "chain.qdp"}).status, 0);
    EXPECT_EQ(read_file(dir / "real.qdp"), expected);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "chain.qdp") && fs::is_symlink(dir.path() / "sub" / "inner"));

    fs::create_symlink("nothing.qdp", dir.path() / "dangling.qdp");
    fs::create_symlink("loop.b", dir.path() / "loop.a");
    fs::create_symlink("loop.a", dir.path() / "loop.b");
    fs::create_symlink("missing/x.qdp", dir.path() / "nofolder.qdp");
    struct Case {
        std::string output;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"dangling.qdp",
              "cannot write 'dangling.qdp': it is a symbolic link to 'nothing.qdp', which does not exist"},
             {"nofolder.qdp",
              "cannot write 'nofolder.qdp': it is a symbolic link to 'missing/x.qdp', which does not "
              "exist"},
             {"loop.a", "cannot write 'loop.a': Too many levels of symbolic links"},
         }) {
        const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {"in.wav", c.output});
        EXPECT_EQ(run.status, 1) << c.output;
        EXPECT_EQ(run.err, "qdpack: " + c.message + "\n");
        EXPECT_TRUE(fs::is_symlink(dir.path() / c.output));
    }
    EXPECT_EQ(fs::read_symlink(dir.path() / "dangling.qdp"), "nothing.qdp");
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"chain.qdp", "dangling.qdp", "in.wav", "loop.a", "loop.b",
                                                      "nofolder.qdp", "real.qdp", "sub"}));
}

// A replaced file keeps its owner, group and permissions; another hard link
// to it keeps the old contents, as with any writer that renames.
TEST_F(Hostile, ReplacedFileKeepsOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    write_file(dir / "in.wav", qdptest::wav_bytes(noise(3000)));
    write_file(dir / "out.qdp", old_output);
    ASSERT_EQ(::chown((dir / "out.qdp").c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod((dir / "out.qdp").c_str(), 0664), 0);
    fs::create_hard_link(dir.path() / "out.qdp", dir.path() / "other.qdp");
    ASSERT_EQ(qdptest::run_tool(QDPACK_BIN, dir, {"in.wav", "out.qdp"}).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.qdp").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(read_file(dir / "out.qdp")[0], 'Q');
    EXPECT_EQ(read_file(dir / "other.qdp"), old_output);
}

// A new file gets the mode that creating it gives, 0666 less the umask; a
// replaced file keeps its own, whatever the umask. Both tools.
TEST_F(Hostile, NewFilesGetTheModeTheUmaskGives) {
    write_file(dir / "in.wav", qdptest::wav_bytes(noise(3000)));
    write_file(dir / "in.qdp", qdptest::qdp_bytes({0x00}));
    struct Case {
        std::string umask;
        mode_t created;
    };
    for (const Case& c : std::vector<Case>{{"022", 0644}, {"077", 0600}, {"002", 0664}}) {
        for (const std::string old : {"old.qdp", "old.wav"}) {
            write_file(dir / old, old_output);
            ASSERT_EQ(::chmod((dir / old).c_str(), 0640), 0);
        }
        const ToolRun run = script(dir, "umask " + c.umask +
                                            "; \"$Q\" in.wav new.qdp >/dev/null && \"$Q\" in.wav old.qdp >/dev/null"
                                            " && \"$U\" in.qdp new.wav && \"$U\" in.qdp old.wav");
        ASSERT_EQ(run.status, 0) << run.err;
        for (const std::string name : {"new.qdp", "new.wav", "old.qdp", "old.wav"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, name.starts_with("new") ? c.created : 0640) << name << ", umask " << c.umask;
            EXPECT_NE(read_file(dir / name), old_output) << name;
            fs::remove(dir.path() / name);
        }
    }
}

// As root without the right to give files away, the group call succeeds
// where the owner's fails: a set-user-id bit goes whenever the owner could
// not be kept, a set-group-id bit whenever the group could not, whatever
// else succeeded. Both tools.
TEST_F(Hostile, SetIdBitsGoWithAnOwnerOrGroupNotKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    if (std::system("setpriv --bounding-set=-chown true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs setpriv and the right to drop a capability";
    write_file(dir / "in.wav", qdptest::wav_bytes(noise(3000)));
    write_file(dir / "in.qdp", qdptest::qdp_bytes({0x00}));
    struct Case {
        std::string command;  // writes v
        uid_t uid;
        gid_t gid;
        mode_t mode;
        mode_t kept;  // owned by root then
    };
    const std::string qdpack = "\"$Q\" in.wav v >/dev/null", qdpunpack = "\"$U\" in.qdp v";
    for (const Case& c : std::vector<Case>{
             {qdpack, 1001, 0, 04755, 0755},
             {qdpack, 1001, 0, 06755, 02755},
             {qdpack, 0, 1001, 02755, 0755},
             {qdpack, 0, 1001, 06755, 04755},
             {qdpack, 1001, 1001, 06755, 0755},
             {qdpunpack, 1001, 0, 06755, 02755},
         }) {
        write_file(dir / "v", old_output);
        ASSERT_EQ(::chown((dir / "v").c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod((dir / "v").c_str(), c.mode), 0);
        const ToolRun run = script(dir, "setpriv --bounding-set=-chown " + c.command);
        ASSERT_EQ(run.status, 0) << c.command << ": " << run.err;
        struct stat st {};
        ASSERT_EQ(::stat((dir / "v").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.kept)
            << c.command << std::oct << ", from " << c.mode << " " << std::dec << c.uid << ":" << c.gid;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_NE(read_file(dir / "v"), old_output);
    }
}

// What keeps the output from being written is found before the search: as
// another user, a folder that user cannot write, and another user's file in
// a sticky folder, which the rename at the end could not replace.
TEST_F(Hostile, OutputThatCannotBeWrittenFailsBeforeTheSearch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write_file(dir / "in.wav", qdptest::wav_bytes(noise(3000)));
    ASSERT_EQ(::chmod((dir / "in.wav").c_str(), 0644), 0);
    fs::create_directory(dir.path() / "sticky");
    ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
    fs::create_directory(dir.path() / "locked");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
    for (const std::string folder : {"sticky", "locked"}) {
        write_file(dir / folder + "/out.qdp", old_output);
        ASSERT_EQ(::chmod((dir / folder + "/out.qdp").c_str(), 0666), 0);
    }
    struct Case {
        std::string output;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"sticky/out.qdp",
              "qdpack: cannot replace 'sticky/out.qdp': it belongs to another user, in a folder "
              "where only a file's owner may replace it"},
             {"locked/out.qdp", "qdpack: cannot create 'locked/out.qdp': Permission denied"},
             {"locked/new.qdp", "qdpack: cannot create 'locked/new.qdp': Permission denied"},
         }) {
        const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {"in.wav", c.output},
                                              "setpriv --reuid=65534 --regid=65534 --clear-groups");
        EXPECT_EQ(run.status, 1) << c.output;
        EXPECT_EQ(run.err, c.message + "\n");
        EXPECT_EQ(run.out.find("factor:"), std::string::npos) << "the search ran first";
        for (const std::string folder : {"sticky", "locked"}) {
            EXPECT_EQ(read_file(dir / folder + "/out.qdp"), old_output);
            EXPECT_EQ(temporaries(dir.path() / folder), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(dir.path() / folder / "new.qdp"));
        }
    }
}

// Files whose size reads as 0 (as in /proc) are read to their end like a pipe.
TEST_F(Hostile, InputWhoseSizeReadsAsZero) {
    struct stat st {};
    if (::stat("/proc/version", &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no /proc/version of size 0";
    const Bytes copy = read_file("/proc/version");
    ASSERT_GT(copy.size(), 44u);
    const Bytes expected = normal_file(copy);
    const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {"/proc/version", "out.qdp"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("converting /proc/version, original size " + std::to_string(copy.size()) + "\n"),
              std::string::npos);
    EXPECT_EQ(read_file(dir / "out.qdp"), expected);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Peak resident memory of a run of `tool`, in KiB, with `input` fed to its
// standard input through a pipe.
long peak_memory_fed(const char* tool, const ScratchDir& dir, const std::vector<std::string>& args, const Bytes& input,
                     int& status) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
        become(tool, args);
    }
    ::close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);
    for (std::size_t done = 0; done < input.size();) {
        const ssize_t put = ::write(fds[1], input.data() + done, input.size() - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    ::close(fds[1]);
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) return -1;
    return usage.ru_maxrss;
}
#endif

// Every large buffer is obtained at loading, before the search, and a pipe
// is read without a second copy of it.
TEST_F(Hostile, MemoryIsObtainedBeforeTheSearch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory changes what a limit allows and what a run holds";
#else
    // The input fits under the limit; the input and the room for its file
    // do not.
    constexpr long kInput = 400L << 20;
    {
        // A plain WAV header, so that no warning comes before the failure.
        write_file(dir / "big.wav", qdptest::wav_bytes({}));
        std::FILE* f = std::fopen((dir / "big.wav").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(fileno(f), kInput), 0);
        std::fclose(f);
    }
    const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {"big.wav", "out.qdp"},
                                          "ulimit -v " + std::to_string((kInput >> 10) + 100 * 1024) + " &&");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "qdpack: cannot make room for 'out.qdp': " + std::to_string(128 + (kInput - 44) / 4 + 1) +
                           " bytes for the file could not be allocated\n");
    EXPECT_EQ(run.out.find("factor:"), std::string::npos) << "the search ran first";
    EXPECT_EQ(listing(dir), std::vector<std::string>{"big.wav"});
    fs::remove(dir.path() / "big.wav");

    // 64 MiB through a pipe; the output's folder is missing, so the run ends
    // once everything is obtained.
    const Bytes piped(64 << 20, 0x11);
    int status = 0;
    const long peak = peak_memory_fed(QDPACK_BIN, dir, {"/dev/stdin", "missing/out.qdp"}, piped, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, 2 * (64 << 10) + (16 << 10)) << "KiB at the peak, for 64 MiB of input";
#endif
}

// A refused block of the search names itself and its size, and is refused
// before the search: the optimal path of a 400 MiB input, past its room.
TEST_F(Hostile, RefusedMemoryIsNamedWithItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory changes what a limit allows";
#else
    constexpr long kInput = 400L << 20;
    constexpr long kSamples = (kInput - 44) / 2;
    write_file(dir / "big.wav", qdptest::wav_bytes({}));
    ASSERT_EQ(::truncate((dir / "big.wav").c_str(), kInput), 0);
    // The input and the file's room fit, with 100 MiB to spare; the path,
    // a byte a sample, does not.
    const long cap = (kInput + kInput / 4 + (100L << 20)) >> 10;
    const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {"--optimal", "big.wav", "out.qdp"},
                                          "ulimit -v " + std::to_string(cap) + " &&");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "qdpack: cannot make room for 'out.qdp': " + std::to_string(kSamples) +
                           " bytes for the optimal path could not be allocated\n");
    EXPECT_EQ(run.out.find("factor:"), std::string::npos) << "the search ran first";
    EXPECT_EQ(listing(dir), std::vector<std::string>{"big.wav"});
#endif
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The highest virtual memory of a run of the converter in `dir`, in KiB,
// sampled until it ends: with `shim` preloaded, or else on one processor.
long peak_virtual_kib(const ScratchDir& dir, const std::vector<std::string>& args, const char* shim, int& status) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<int>(::sched_getcpu()), &one);
        if (shim != nullptr) ::setenv("LD_PRELOAD", shim, 1);
        else if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(127);
        become(QDPACK_BIN, args);
    }
    long peak = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        std::FILE* f = std::fopen(("/proc/" + std::to_string(child) + "/status").c_str(), "r");
        char line[256];
        while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "VmPeak:", 7) == 0) peak = std::max(peak, std::atol(line + 7));
        if (f != nullptr) std::fclose(f);
        ::usleep(2000);
    }
    return peak;
}
#endif

// The threads' stacks and the C library's heaps for them cost address space
// whatever the work: shown 16 processors whatever the machine has, the
// optimal mode (two sets of threads) on 20 seconds of sound takes little more
// than on one; a
// 10-minute input converts within 1 GiB, and a cap that the input itself
// exceeds fails with a message, never a signal.
TEST_F(Hostile, VirtualMemoryDoesNotGrowWithTheThreads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory changes what a limit allows";
#else
    write_file(dir / "ten.wav", qdptest::wav_bytes(noise(44100 * 600)));
    write_file(dir / "one.wav", qdptest::wav_bytes(noise(44100 * 20, 11)));
    const std::string many = std::string("LD_PRELOAD='") + MANY_CORES_SHIM + "' ";
    const ToolRun threads = qdptest::run_tool(QDPACK_BIN, dir, {"--version"}, many);
    ASSERT_NE(threads.out.find(", 16 threads"), std::string::npos) << threads.out;

    int status = 0;
    const std::vector<std::string> optimal = {"--optimal", "one.wav", "out.qdp"};
    const long alone = peak_virtual_kib(dir, optimal, nullptr, status);
    EXPECT_EQ(status, 0);
    const long sixteen = peak_virtual_kib(dir, optimal, MANY_CORES_SHIM, status);
    EXPECT_EQ(status, 0);
    // 30 more threads, on stacks of 1 MiB.
    EXPECT_LT(sixteen - alone, 48L << 10) << alone << " KiB on one thread, " << sixteen << " on 16";
    fs::remove(dir / "out.qdp");

    struct Case {
        long cap_kib;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {1L << 20, 0, ""},
        {40L << 10, 1,
         "qdpack: cannot hold 'ten.wav' in memory: " + std::to_string(44 + 2 * 44100 * 600 + 1) +
             " bytes could not be allocated\n"},
    };
    for (const Case& c : cases) {
        const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {"ten.wav", "out.qdp"},
                                              "ulimit -v " + std::to_string(c.cap_kib) + " && " + many);
        EXPECT_EQ(run.status, c.status) << c.cap_kib << " KiB: " << run.err;
        EXPECT_EQ(run.err, c.err) << c.cap_kib;
        EXPECT_EQ(fs::exists(dir / "out.qdp"), c.status == 0) << c.cap_kib;
        EXPECT_TRUE(temporaries(dir.path()).empty()) << c.cap_kib;
        fs::remove(dir / "out.qdp");
    }
#endif
}

// Control bytes, DEL and bytes that are not UTF-8 in names reach the
// terminal only as \xNN; the report keeps the name as given.
TEST_F(Hostile, StrangeBytesInNamesAreShownEscaped) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"esc\x1B[2J.wav", "esc\\x1B[2J.wav"},
        {"line\nbreak.wav", "line\\x0Abreak.wav"},
        {"del\x7F.wav", "del\\x7F.wav"},
        {"back\\slash.wav", "back\\x5Cslash.wav"},
        {"latin1 \xE9.wav", "latin1 \\xE9.wav"},
        {"c1 \xC2\x9B"
         "31m.wav",
         "c1 \\xC2\\x9B31m.wav"},
        {"overlong \xC0\xAF.wav", "overlong \\xC0\\xAF.wav"},
        {"cut \xE2\x82.wav", "cut \\xE2\\x82.wav"},
        {"utf-8 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5.wav", "utf-8 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5.wav"},
    };
    for (const Case& c : cases) {
        const ToolRun missing = qdptest::run_tool(QDPACK_BIN, dir, {c.name, "out.qdp"});
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.err, "qdpack: cannot open '" + c.shown + "': No such file or directory\n");
        const ToolRun unpack = qdptest::run_tool(QDPUNPACK_BIN, dir, {c.name, "out.wav"});
        EXPECT_EQ(unpack.err, "qdpunpack: cannot open '" + c.shown + "': No such file or directory\n");

        write_file(dir / c.name, stereo_wav(100));
        const ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, {c.name, "out.qdp"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err.rfind("qdpack: warning: '" + c.shown + "': 2 channels", 0), 0u) << run.err;
        EXPECT_NE(run.out.find("converting " + c.name + ", original size"), std::string::npos);
        fs::remove(dir.path() / c.name);
    }
}

// A payload whose length alone proves that its samples cannot fit a WAV
// file is refused before it is read, let alone decoded.
TEST_F(Hostile, DecoderRefusesAHugePayloadByItsLength) {
    {
        write_file(dir / "huge.qdp", qdptest::qdp_bytes({}));
        std::FILE* f = std::fopen((dir / "huge.qdp").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(fileno(f), 128 + 1073741815LL), 0);
        std::fclose(f);
    }
    // With far less memory than the file, only refusing it unread gives the
    // reason. (The sanitizers need more address space than that.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string limit;
#else
    const std::string limit = "ulimit -v 200000 &&";
#endif
    const ToolRun run = qdptest::run_tool(QDPUNPACK_BIN, dir, {"huge.qdp", "out.wav"}, limit);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "qdpunpack: 'huge.qdp': its payload of 1073741815 bytes makes at least 2147483630 samples, "
              "more than a WAV file holds (2147483629)\n");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"huge.qdp"});
}

}  // namespace
