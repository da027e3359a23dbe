// qdp: 16-bit sound into QDP files for hardware that plays 4-bit levels, and
// QDP files back. The library behind the qdpack and qdpunpack tools: it does
// no console output, reads and writes no files and never exits; it reports
// through return values, the exceptions below and a callback for each gain
// tried.
//
// The QDP file
// ------------
//
//   offset  size  contents
//   0       4     "QDP" and the byte 0x1A
//   4       2     payload length in 16,384-byte blocks, rounded up, little-endian
//                 (the low 16 bits of the count)
//   6       32    header text: each word and one space, cut at 32, space padded
//   38      90    zero
//   128     ...   the payload
//
// The payload is a stream of 2-bit symbols, four to a byte, the first in the
// most significant bits:
//
//   byte:  [ s0 s0 | s1 s1 | s2 s2 | s3 s3 ]
//
// Each sample is a level from 0 to 15, and each code is the change from the
// level before (the first from level 9), one or two symbols:
//
//   change  symbols        change  symbols
//    0      00             -3      11 00
//   +1      01             -2      11 01
//   -1      10             +2      11 10
//                          +3      11 11
//
// Level L stands for 4096*L - 32768 on the scale of the scaled samples,
// gain * (sample + 2048). The stream ends with one to four zero symbols
// that complete its last byte; the number of samples is not stored.
//
// The input
// ---------
// The converter reads a file of kInputHeaderSize header bytes (a plain WAV
// header, never examined) followed by 16-bit little-endian samples; an odd
// last byte is ignored.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The library's version, as the build's (CMake's project version; a test
// holds the two together): QDP_VERSION_STRING is MAJOR.MINOR, with .PATCH
// where that is not 0.
#define QDP_VERSION_MAJOR 1
#define QDP_VERSION_MINOR 1
#define QDP_VERSION_PATCH 0
#define QDP_VERSION_STRING "1.1"

// What a shared library exports: this header's functions and classes, and
// nothing else of the library (which is built with hidden visibility).
#if defined(_WIN32)
#if defined(QDP_BUILDING_SHARED)
#define QDP_API __declspec(dllexport)
#elif defined(QDP_SHARED)
#define QDP_API __declspec(dllimport)
#else
#define QDP_API
#endif
#else
#define QDP_API __attribute__((visibility("default")))
#endif

namespace qdp {

// The library's version: QDP_VERSION_STRING, as the library was built.
QDP_API const char* version();

// ---- The format ----

inline constexpr std::size_t kInputHeaderSize = 44;

inline constexpr std::size_t kHeaderSize = 128;
inline constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'D', 'P', 0x1A};
inline constexpr std::size_t kBlockCountOffset = 4;
inline constexpr std::size_t kTextOffset = 6;
inline constexpr std::size_t kTextSize = 32;
inline constexpr std::int32_t kBlockSize = 16384;

inline constexpr int kLevels = 16;
inline constexpr int kStartLevel = 9;
inline constexpr int kMaxStep = 3;

// The value a level (0 to kLevels - 1, not checked here: the passes use it
// on every sample) stands for on the scale of the scaled samples.
constexpr int level_value(int level) { return 4096 * level - 32768; }

// The payload length in 16 KiB blocks, rounded up.
constexpr std::int64_t block_count(std::int64_t payload_length) {
    return (payload_length + kBlockSize - 1) / kBlockSize;
}

// One delta code: a 2-bit symbol, or the escape symbol 3 followed by a second
// symbol for the larger changes.
struct DeltaCode {
    int difference;
    int symbols;  // 1 or 2
    int first;
    int second;  // only when symbols == 2
    int bits() const { return 2 * symbols; }
};

// The code table, indexed by difference + 3.
inline constexpr std::array<DeltaCode, 7> kDeltaCodes{{
    {-3, 2, 3, 0},
    {-2, 2, 3, 1},
    {-1, 1, 2, 0},
    {0, 1, 0, 0},
    {+1, 1, 1, 0},
    {+2, 2, 3, 2},
    {+3, 2, 3, 3},
}};

constexpr const DeltaCode& delta_code(int difference) {
    return kDeltaCodes[static_cast<std::size_t>(difference + kMaxStep)];
}

// The table read the other way: a single symbol 0, 1 or 2 means these; 3 is
// the escape, and the symbol after it selects one of the others.
inline constexpr int kEscapeSymbol = 3;
inline constexpr std::array<int, 3> kPlainDifference{0, +1, -1};
inline constexpr std::array<int, 4> kEscapedDifference{-3, -2, +2, +3};

// ---- Encoding ----

// The library's failures.
struct QDP_API Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A block of memory that could not be had: its size and, where the library
// names it, what it was for ("the file", "the optimal path", ...). what()
// says both: "26460000 bytes for the optimal path could not be allocated".
struct QDP_API AllocationError : Error {
    std::size_t bytes;
    std::string purpose;
    explicit AllocationError(std::size_t bytes_, std::string purpose_ = {})
        : Error(std::to_string(bytes_) + " bytes" + (purpose_.empty() ? "" : " for " + purpose_) +
                " could not be allocated"),
          bytes(bytes_),
          purpose(std::move(purpose_)) {}
};

// One gain tried: the gain, the SNR of the 16-level approximation at it in dB
// (+inf without noise, NaN without signal or noise) and the payload length.
struct Trial {
    double factor = 0.0;
    double snr = 0.0;
    std::int32_t size = 0;
};

// A stage of the search as it begins: its number (1 for the first), how many
// gains it tries and the lowest and highest of them; stage 0 is the final
// pass at the chosen gain.
struct StageStart {
    int stage = 0;
    std::size_t gains = 0;
    double lowest = 0.0;
    double highest = 0.0;
};

struct EncodeOptions {
    std::vector<std::string> words;  // the header text's words
    // Threads to run on, the caller's included; 0, or more than the
    // processors the process may use (default_threads()): one for each of
    // those. The result does not depend on it. Where the system refuses
    // some threads, the run makes do with fewer.
    unsigned threads = 0;
    // The pass kernel, by name (see kernels()); empty: the best this
    // processor runs. The result does not depend on it.
    std::string kernel;
    // The optimal mode: of every level path the format can express, the one
    // with the least noise, at the gain where that is best. The search is
    // the staged one with that path's SNR, and then one more stage of one
    // gain, the standard search's best, so that the result is never worse
    // than the standard mode's; `stages` and on_trial show that last stage
    // too. The file plays on every player alike.
    bool optimal = false;
    // Called on the caller's thread for every gain tried, in order.
    std::function<void(const Trial&)> on_trial;
    // Called on the caller's thread as each stage's passes begin, and before
    // the final pass: to show how far a long run has come.
    std::function<void(const StageStart&)> on_stage;
};

struct Encoded {
    std::vector<std::uint8_t> file;          // the whole QDP file: header and payload
    double factor = 1.0;                     // the gain chosen
    double snr = 0.0;                        // its SNR
    std::int32_t payload_size = 0;           // file.size() - kHeaderSize
    std::vector<std::vector<Trial>> stages;  // every gain tried, stage by stage
};

// The most samples one input may hold: its bytes must fit a signed 32-bit
// length.
inline constexpr std::int64_t kMaxSamples = (2147483647 - static_cast<std::int64_t>(kInputHeaderSize)) / 2;

// Searches the gain with the best SNR and encodes the samples at it. The
// memory for the file is obtained before the search; memory that cannot be
// had, then or later, is an AllocationError that names it. Throws Error for
// more than kMaxSamples samples or an unknown kernel.
QDP_API Encoded encode(std::span<const std::int16_t> samples, const EncodeOptions& options = {});

// The same for the bytes of a file as the converter reads it: a header of
// kInputHeaderSize bytes, then the samples. At most 2,147,483,647 bytes.
QDP_API Encoded encode_input(std::span<const std::uint8_t> input, const EncodeOptions& options = {});

// The kernels this processor can run, the best first; "plain" always last.
QDP_API std::vector<std::string> kernels();

// The threads a run with threads = 0 uses: every processor this process may
// use (what taskset allows).
QDP_API unsigned default_threads();

// The report lines, each with its line end, as the converter prints them.
QDP_API std::string progress_line(const Trial& trial);
QDP_API std::string final_lines(double factor, double snr);
QDP_API std::string final_size_line(std::int32_t payload_size);

// ---- Reading a file back ----

// What can make a file undecodable.
enum class Problem {
    none,
    too_short,           // shorter than the header
    bad_magic,           // does not start with kMagic
    level_out_of_range,  // a code takes the level outside 0..kLevels-1
    cut_code,            // the payload ends after an escape symbol
};

// Where a code lies: its number in the payload, counted from 1, and its
// first symbol, as a byte offset from the start of the file (header
// included) and the symbol's place in that byte, 0 for bits 7-6 to 3 for
// bits 1-0.
struct CodePlace {
    std::int64_t code = 0;
    std::int64_t offset = 0;
    int symbol = 0;
};

// What one pass over a payload found. The decoding stops at the first
// problem; the counts then cover the codes before it.
struct PayloadSummary {
    Problem problem = Problem::none;
    CodePlace where;     // the offending code, for level_out_of_range and cut_code
    int from_level = 0;  // level_out_of_range: the level before the code
    int to_level = 0;    // ... and the one it would lead to
    std::int64_t codes = 0;
    std::int64_t trailing_zero_codes = 0;  // codes of difference 0 at the very end
    int lowest = kStartLevel;              // over the decoded levels; kStartLevel when there are none
    int highest = kStartLevel;
};

// Decodes every code of `payload` (the bytes after the header), calling
// on_level(level) with the level after each one, in order. Stops at the
// first problem, before the code that has it.
template <typename OnLevel>
PayloadSummary decode_payload(std::span<const std::uint8_t> payload, OnLevel&& on_level) {
    PayloadSummary summary;
    int level = kStartLevel;
    bool escaped = false;    // an escape symbol waits for its second symbol
    std::int64_t start = 0;  // symbol index of the current code's first symbol
    const auto place = [&](std::int64_t code) {
        return CodePlace{code, static_cast<std::int64_t>(kHeaderSize) + start / 4, static_cast<int>(start % 4)};
    };
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const unsigned byte = payload[i];
        for (int s = 0; s < 4; ++s) {
            const auto symbol = static_cast<std::size_t>((byte >> (6 - 2 * s)) & 3u);
            int difference;
            if (escaped) {
                difference = kEscapedDifference[symbol];
                escaped = false;
            } else {
                start = static_cast<std::int64_t>(i) * 4 + s;
                if (symbol == kEscapeSymbol) {
                    escaped = true;
                    continue;
                }
                difference = kPlainDifference[symbol];
            }
            const int next = level + difference;
            if (next < 0 || next >= kLevels) {
                summary.problem = Problem::level_out_of_range;
                summary.where = place(summary.codes + 1);
                summary.from_level = level;
                summary.to_level = next;
                return summary;
            }
            level = next;
            ++summary.codes;
            summary.trailing_zero_codes = difference == 0 ? summary.trailing_zero_codes + 1 : 0;
            if (summary.codes == 1) {
                summary.lowest = summary.highest = level;
            } else {
                summary.lowest = std::min(summary.lowest, level);
                summary.highest = std::max(summary.highest, level);
            }
            on_level(level);
        }
    }
    if (escaped) {
        summary.problem = Problem::cut_code;
        summary.where = place(summary.codes + 1);
    }
    return summary;
}

// A whole file as read: the header fields, and the summary of its payload.
struct QDP_API QdpFile {
    Problem problem = Problem::none;  // too_short and bad_magic here; the rest in summary
    std::int64_t file_size = 0;
    std::array<std::uint8_t, kTextSize> text{};
    std::int32_t block_count = 0;  // as stored
    std::span<const std::uint8_t> payload;
    PayloadSummary summary;

    // The file can be decoded: a header, the magic, and codes that keep the
    // level in range to the end of a whole code.
    bool decodable() const { return problem == Problem::none && summary.problem == Problem::none; }
    std::int64_t payload_length() const { return static_cast<std::int64_t>(payload.size()); }
    // The block count a converter writes for this payload: the 16-bit
    // field keeps the low 16 bits of the count.
    std::int32_t expected_block_count() const {
        return static_cast<std::int32_t>(qdp::block_count(payload_length()) & 0xFFFF);
    }
    bool block_count_matches() const { return block_count == expected_block_count(); }
    // A converter's payload ends with one to four zero codes, the flush; the
    // number of samples of the original lies between the number of codes less
    // the trailing zero codes (at most four) and the number of codes less one.
    // Without a trailing zero code the file was not written whole by a
    // converter, and the original count is not known.
    bool ends_with_flush() const { return summary.trailing_zero_codes > 0; }
    std::int64_t fewest_samples() const;
    std::int64_t most_samples() const { return summary.codes - 1; }
};

// Reads the header and checks every code of the payload. Any bytes at all
// may come in; what is wrong with them is reported, never trusted. `file`
// must outlive the result, which refers into it.
QDP_API QdpFile read_qdp(std::span<const std::uint8_t> file);
QdpFile read_qdp(std::vector<std::uint8_t>&& file) = delete;  // would leave the result dangling

// The functions below take a level from 0 to kLevels - 1 and a gain that
// is finite and above 0 (the converter's gains all are); anything else is
// a caller's mistake and throws std::invalid_argument rather than give a
// sample that means nothing.

// The sample a level plays as: its own value, 4096*level - 32768.
QDP_API std::int16_t level_sample(int level);

// The level back on the input's scale, the converter's gain and offset
// undone: level_value(level) / gain - 2048, rounded to the nearest integer,
// halves away from zero, and clamped to the 16-bit range (so a gain near
// 0 gives an end of it). The quotient is formed with 113-bit precision, so
// the rounding is that of the exact value for any gain.
QDP_API std::int16_t original_sample(int level, double gain);

// The sample of every level, as above; a gain of exactly 0 stands for none,
// and gives the levels' own values.
QDP_API std::array<std::int16_t, kLevels> sample_table(double gain);

}  // namespace qdp
