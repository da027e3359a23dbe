// The progress line: on a terminal, a long run rewrites one line in place
// and clears it at the end; elsewhere, nothing of it appears.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Runs the converter in `dir` with standard error a terminal and standard
// output a file; returns what reached the terminal.
std::string on_a_terminal(const qdptest::ScratchDir& dir, const std::vector<std::string>& args, int& status) {
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
        std::vector<char*> argv{const_cast<char*>(QDPACK_BIN)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(QDPACK_BIN, argv.data());
        ::_exit(127);
    }
    std::string seen;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EIO once the child has closed the terminal
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    ::waitpid(child, &status, 0);
    return seen;
}

class Progress : public ::testing::Test {
protected:
    qdptest::ScratchDir dir;
    // Long enough with the plain pass that any machine takes over half a
    // second.
    void SetUp() override {
        std::vector<std::int16_t> samples(4000000);
        qdptest::Lcg random(3);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(8000 * std::sin(0.01 * static_cast<double>(i)) +
                                                   static_cast<int>(random.next() % 601) - 300);
        qdptest::write_file(dir / "long.wav", qdptest::wav_bytes(samples));
    }
};

TEST_F(Progress, ALineRewrittenInPlaceOnATerminal) {
    int status = 0;
    const std::string seen = on_a_terminal(dir, {"--kernel", "plain", "long.wav", "out.qdp"}, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    // Which stage is under way at half a second depends on the machine.
    EXPECT_NE(seen.find("\rqdpack: stage "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" s)\x1b[K"), std::string::npos) << seen;
    // Nothing but the line itself: no line end, and it is cleared at the end.
    EXPECT_EQ(seen.find('\n'), std::string::npos) << seen;
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.substr(seen.size() - 4), "\r\x1b[K");
    // The report is whole, and as a run without a terminal writes it.
    const std::vector<std::uint8_t> report = qdptest::read_file(dir / "stdout.txt");
    const qdptest::ToolRun piped = qdptest::run_tool(QDPACK_BIN, dir, {"--kernel", "plain", "long.wav", "out2.qdp"});
    EXPECT_EQ(std::string(report.begin(), report.end()), piped.out);
    EXPECT_EQ(piped.err, "") << "no progress where standard error is not a terminal";
}

TEST_F(Progress, QuietShowsNothing) {
    int status = 0;
    const std::string seen = on_a_terminal(dir, {"-q", "--kernel", "plain", "long.wav", "out.qdp"}, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(seen, "");
    EXPECT_TRUE(qdptest::read_file(dir / "stdout.txt").empty());
    // A failure is still told.
    const std::string failed = on_a_terminal(dir, {"-q", "missing.wav", "out.qdp"}, status);
    EXPECT_EQ(failed, "qdpack: cannot open 'missing.wav': No such file or directory\r\n");
}

}  // namespace
