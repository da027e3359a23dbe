/*
 * Builds the tests' inputs and gathers what the code under test produces. Crafted WAV and QDP
 * images are byte vectors, which a test can hand over in memory or write into a scratch folder for
 * a tool run. Tool runs go through the shell, with both output streams caught in files inside that
 * folder and read back afterwards. The encoding helpers call the library directly, and the SNR
 * helper decodes the finished file again instead of relying on the encoder's own figure.
 */
#include "support.h"

#include <gtest/gtest.h>

#include "standard/encoder.h"
#include "tools/wav.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qdptest {

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qdptest.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, which then
    // holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> listing(const ScratchDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so tests can compare lists only after sorting.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> wav_bytes(const std::vector<std::int16_t>& samples) {
    const auto header = qdp::wav_header(static_cast<std::int64_t>(samples.size()), 22050);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    for (std::int16_t s : samples) {
        // Going through unsigned keeps the shift free of sign bits: -2 becomes 0xFFFE and is
        // stored as FE, FF.
        const auto bits = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return out;
}

std::vector<std::uint8_t> qdp_bytes(const std::vector<std::uint8_t>& payload, int block_count,
                                    const std::string& text) {
    std::vector<std::uint8_t> out(128, 0);
    out[0] = 'Q';
    out[1] = 'D';
    out[2] = 'P';
    out[3] = 0x1A;
    // A negative count means derive it, rounding up to whole 16384-byte blocks: 16385 bytes give
    // 2, an empty payload 0. Passing a count lets a test make the header disagree with the
    // payload.
    if (block_count < 0) block_count = static_cast<int>((payload.size() + 16383) / 16384);
    out[4] = static_cast<std::uint8_t>(block_count & 0xFF);
    out[5] = static_cast<std::uint8_t>((block_count >> 8) & 0xFF);
    // Text beyond 32 bytes is cut, and shorter text is padded with spaces.
    for (std::size_t i = 0; i < 32; ++i) out[6 + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

namespace {
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and reopens it.
    for (char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}
}  // namespace

ToolRun run_tool(const std::string& tool, const ScratchDir& dir, const std::vector<std::string>& args,
                 const std::string& prefix) {
    // The prefix stays unquoted so that the shell interprets its pipes and commands.
    std::string line =
        "cd " + shell_quote(dir.path().string()) + " && " + prefix + " " + QDPACK_EMULATOR " " + shell_quote(tool);
    for (const std::string& arg : args) line += " " + shell_quote(arg);
    const std::string out = dir / ".stdout";
    const std::string err = dir / ".stderr";
    line += " >" + shell_quote(out) + " 2>" + shell_quote(err);
    // With a pipe in the prefix, this redirection would override the piped input.
    if (prefix.find('|') == std::string::npos) line += " </dev/null";
    const int raw = std::system(line.c_str());
    ToolRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", ""};
    const std::vector<std::uint8_t> o = read_file(out), e = read_file(err);
    run.out.assign(o.begin(), o.end());
    run.err.assign(e.begin(), e.end());
    // The listing helper includes hidden names, so leftover capture files would show up in it.
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

std::vector<std::string> search_report(qdp::Evaluator& evaluator, qdp::SearchResult* result) {
    std::vector<std::string> lines;
    const qdp::SearchResult searched = qdp::search(evaluator, [&](const qdp::SearchTrial& trial) {
        lines.push_back(qdp::progress_line(qdp::public_trial(trial)));
    });
    lines.push_back(qdp::final_lines(searched.bestfactor, searched.bestsnr));
    if (result != nullptr) *result = searched;
    return lines;
}

qdp::Encoded encoded(const std::vector<std::int16_t>& samples, bool optimal, const std::string& kernel,
                     unsigned threads) {
    qdp::EncodeOptions options;
    options.optimal = optimal;
    options.kernel = kernel;
    options.threads = threads;
    return qdp::encode(samples, options);
}

double written_snr(const std::vector<std::int16_t>& samples, const qdp::Encoded& run) {
    const qdp::QdpFile file = qdp::read_qdp(run.file);
    double signal = 0.0;
    double noise = 0.0;
    std::size_t i = 0;
    qdp::decode_payload(file.payload, [&](int level) {
        // Codes past the last sample are ignored; too few leave i short, which the check below
        // reports.
        if (i >= samples.size()) return;
        const double c = qdp::scaled_sample(samples[i++], run.factor);
        signal = qdp::add_square(signal, c);
        noise = qdp::add_square(noise, qdp::level_error(level, c));
    });
    EXPECT_EQ(i, samples.size());
    return qdp::snr_db(signal, noise);
}

}  // namespace qdptest
