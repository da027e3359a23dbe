// End to end against an independent model of the converter that does every
// rounding in exact rational arithmetic: the report and the file must match
// byte for byte, and every SNR of the search to the last bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <string>
#include <vector>

#include "api/convert.h"
#include "search/fast_evaluator.h"
#include "search/search.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Each name needs five files in the golden folder: .wav, .args, .stdout, .qdp and .trace. The
// trace test passes no .args words to the search, so they matter only to the tool run.
const std::vector<std::string> kCases = {"example", "noise",   "ramp", "short45", "single",
                                         "square",  "stereo8", "tone", "zeros"};

std::string golden(const std::string& name) { return std::string(QDPACK_GOLDEN_DIR) + "/" + name; }

// One argument per line, so a word may contain spaces and an empty line is an empty argument. A
// file that cannot be opened yields no words.
std::vector<std::string> words_of(const std::string& name) {
    std::ifstream in(golden(name + ".args"));
    std::vector<std::string> words;
    for (std::string word; std::getline(in, word);) words.push_back(word);
    return words;
}

std::string text_of(const std::string& path) {
    const Bytes bytes = qdptest::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

struct Traced {
    double factor;
    double snr;
    std::int32_t size;
};

// Reads one trial per line, in search order. The numbers go through strtod because it accepts
// "nan" and hexadecimal floats, which stream extraction into a double does not reliably do.
std::vector<Traced> trace_of(const std::string& name) {
    std::ifstream in(golden(name + ".trace"));
    std::vector<Traced> trials;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string factor, snr;
        std::int32_t size = 0;
        fields >> factor >> snr >> size;
        trials.push_back({std::strtod(factor.c_str(), nullptr), std::strtod(snr.c_str(), nullptr), size});
    }
    return trials;
}

// NaN never equals itself, so two NaNs are matched explicitly; there is no tolerance for other
// values.
bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(Golden, ToolWritesTheExpectedReportAndFile) {
    for (const std::string& name : kCases) {
        // A fresh folder for each case keeps an earlier out.qdp from being compared. The input is
        // copied in and passed by its bare name because the report prints the name as given, and a
        // full path would not match .stdout.
        qdptest::ScratchDir dir;
        fs::copy_file(golden(name + ".wav"), dir.path() / (name + ".wav"));
        std::vector<std::string> args = {name + ".wav", "out.qdp"};
        for (const std::string& word : words_of(name)) args.push_back(word);
        const qdptest::ToolRun run = qdptest::run_tool(QDPACK_BIN, dir, args);
        ASSERT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.out, text_of(golden(name + ".stdout"))) << name;
        EXPECT_EQ(qdptest::read_file(dir / "out.qdp"), qdptest::read_file(golden(name + ".qdp"))) << name;
    }
}

// Collects the trials through the search's callback and compares them by position, so an evaluator
// must lead the search through the same factors in the same order. The count is asserted first
// because the loop indexes both lists; that failure leaves only this function, and the caller goes
// on to the next evaluator.
void expect_trace(const std::string& name, qdp::Evaluator& evaluator, const std::string& how) {
    std::vector<qdp::SearchTrial> trials;
    qdp::search(evaluator, [&](const qdp::SearchTrial& trial) { trials.push_back(trial); });
    const std::vector<Traced> expected = trace_of(name);
    ASSERT_EQ(trials.size(), expected.size()) << name << " " << how;
    for (std::size_t i = 0; i < trials.size(); ++i) {
        EXPECT_EQ(trials[i].factor, expected[i].factor) << name << " " << how << " trial " << i;
        EXPECT_TRUE(same_double(trials[i].result.snr, expected[i].snr))
            << name << " " << how << " trial " << i << ": " << trials[i].result.snr << " vs " << expected[i].snr;
        EXPECT_EQ(trials[i].result.sizeout, expected[i].size) << name << " " << how << " trial " << i;
    }
}

TEST(Golden, EverySnrOfTheSearchToTheLastBit) {
    for (const std::string& name : kCases) {
        const Bytes file = qdptest::read_file(golden(name + ".wav"));
        // The input is built from a pointer into file, which therefore stays in scope for all the
        // evaluators below.
        const qdp::Input input{file.data(), static_cast<std::int32_t>(file.size())};
        qdp::PlainEvaluator plain(input);
        expect_trace(name, plain, "plain");
        // Every fast kernel the machine has, alone and on several threads,
        // with exact passes only (bounded ones are held to their bounds and
        // to the report elsewhere).
        for (qdp::Kernel kernel : qdp::available_kernels()) {
            for (unsigned threads : {1u, 3u}) {
                qdp::FastEvaluator fast(input, threads, kernel,
                                        qdp::BoundedUse{std::numeric_limits<std::int32_t>::max()});
                expect_trace(name, fast, std::string(qdp::kernel_name(kernel)) + " x" + std::to_string(threads));
            }
        }
    }
}

TEST(Golden, ExampleGeneratorIsReproducible) {
    qdptest::ScratchDir dir;
    // The pieces around the macros join as string literals at compile time, so each macro must be
    // one. The single quotes keep paths with spaces whole.
    const std::string line = QDPACK_EMULATOR " '" MAKE_EXAMPLE_BIN "' '" + (dir / "example.wav") + "'";
    ASSERT_EQ(std::system(line.c_str()), 0);
    // The other tests convert this same golden example.wav, so a change to the generator's output
    // also means renewing that case's .qdp, .stdout and .trace.
    EXPECT_EQ(qdptest::read_file(dir / "example.wav"), qdptest::read_file(golden("example.wav")));
}

}  // namespace
