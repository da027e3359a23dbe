// Reading a QDP file back: its header fields and the levels its codes
// describe. Any bytes at all may come in; what is wrong with them is
// reported, never trusted.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qdpformat/qdpformat.h"

namespace qdp {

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
    CodePlace where;         // the offending code, for level_out_of_range and cut_code
    int from_level = 0;      // level_out_of_range: the level before the code
    int to_level = 0;        // ... and the one it would lead to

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
    bool escaped = false;  // an escape symbol waits for its second symbol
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
struct QdpFile {
    Problem problem = Problem::none;  // too_short and bad_magic here; the rest in payload
    std::int64_t file_size = 0;
    std::array<std::uint8_t, kTextSize> text{};
    std::int32_t block_count = 0;     // as stored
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

// Reads the header and checks every code of the payload. `file` must
// outlive the result, which refers into it.
QdpFile read_qdp(std::span<const std::uint8_t> file);
QdpFile read_qdp(std::vector<std::uint8_t>&& file) = delete;  // would leave the result dangling

// The sample a level plays as: its own value, 4096*level - 32768.
std::int16_t level_sample(int level);

// The level back on the input's scale, the converter's gain (> 0) and
// offset undone: level_value(level) / gain - 2048, rounded to the nearest
// integer, halves away from zero, and clamped to the 16-bit range.
// The quotient is formed with 113-bit precision, so the rounding is that of
// the exact value for any double gain.
std::int16_t original_sample(int level, double gain);

// The sample of every level, as above: with gain <= 0, the levels' own
// values.
std::array<std::int16_t, kLevels> sample_table(double gain);

}  // namespace qdp
