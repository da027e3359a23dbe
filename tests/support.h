// Small helpers shared by the tests: scratch folders, files, crafted inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/convert.h"
#include "search/fast_evaluator.h"
#include "search/search.h"

namespace qdptest {

// A fresh folder, removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> read_file(const std::string& path);

// The names in a folder, hidden ones included, sorted.
std::vector<std::string> listing(const ScratchDir& dir);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A plain 44-byte WAV header (16-bit mono PCM, 22050 Hz) and the samples.
std::vector<std::uint8_t> wav_bytes(const std::vector<std::int16_t>& samples);

// A QDP file: the 128-byte header with the magic, the block count and the
// text, then the payload.
std::vector<std::uint8_t> qdp_bytes(const std::vector<std::uint8_t>& payload, int block_count = -1,
                                    const std::string& text = "");

// The search's report through `evaluator`: every progress line, then the
// final lines. The search's result goes to `result` unless it is null.
std::vector<std::string> search_report(qdp::Evaluator& evaluator, qdp::SearchResult* result = nullptr);

// One run of a command-line tool: exit status and what it printed.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// What runs the project's programs where they are built for another
// processor (qemu-user, from the toolchain file); empty where they run
// themselves.
#ifndef QDPACK_EMULATOR
#define QDPACK_EMULATOR ""
#endif

// Runs `tool` with the arguments in `dir`; `prefix` goes before it on the
// shell line (a ulimit, say, or "cat FILE |" to feed it). Standard input is
// empty unless the prefix pipes into the tool. The tool runs under
// QDPACK_EMULATOR.
ToolRun run_tool(const std::string& tool, const ScratchDir& dir, const std::vector<std::string>& args,
                 const std::string& prefix = "");

// The samples encoded in either mode, with a kernel (empty: the best) and a
// thread count (0: every processor).
qdp::Encoded encoded(const std::vector<std::int16_t>& samples, bool optimal, const std::string& kernel = "",
                     unsigned threads = 0);

// The SNR of the levels a file holds, at the gain it was written with,
// summed as a pass sums them (a file of fewer codes than samples fails the
// test).
double written_snr(const std::vector<std::int16_t>& samples, const qdp::Encoded& run);

// Deterministic pseudo-random numbers that do not depend on the library.
struct Lcg {
    std::uint64_t state;
    explicit Lcg(std::uint64_t seed) : state(seed) {}
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    std::int16_t sample() { return static_cast<std::int16_t>(static_cast<std::uint16_t>(next())); }
};

}  // namespace qdptest
