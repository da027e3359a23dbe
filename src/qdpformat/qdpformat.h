// The QDP file: a 128-byte header followed by a packed stream of delta
// codes, one code per sample, each code the change from the previous level.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qdp {

// Levels run 0..15; level L stands for 4096*L - 32768 on the scale of the
// scaled samples (after gain and offset).
inline constexpr int kLevels = 16;
inline constexpr int kStartLevel = 9;
inline constexpr int kMaxStep = 3;

constexpr int level_value(int level) { return 4096 * level - 32768; }

// One delta code: a 2-bit symbol, or the escape symbol 3 followed by a second
// symbol for the larger differences.
struct DeltaCode {
    int difference;
    int symbols;  // 1 or 2
    int first;
    int second;   // only when symbols == 2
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

// The symbol that follows the escape selects one of these differences.
inline constexpr std::array<int, 4> kEscapedDifference{-3, -2, +2, +3};
// A single symbol 0, 1 or 2 means these; 3 is the escape.
inline constexpr std::array<int, 3> kPlainDifference{0, +1, -1};
inline constexpr int kEscapeSymbol = 3;

// The packing state of one pass. `output` must hold every byte the pass
// completes: at most N/2 + 1 for N samples.
struct Emitter {
    std::uint8_t* output = nullptr;
    std::int32_t sizeout = 0;  // payload bytes completed
    std::int32_t current = 0;  // symbols since the last completed byte
    std::int32_t bits = 0;     // bits held in current: 0, 2, 4 or 6

    void reset() { sizeout = current = bits = 0; }

    // Symbols fill a byte from its most significant end.
    void single(int symbol) {
        current = current * 4 + symbol;
        bits += 2;
        if (bits == 8) {
            output[sizeout] = static_cast<std::uint8_t>(current & 0xFF);
            ++sizeout;
            bits = 0;
            current = 0;
        }
    }

    void insert(int difference) {
        const DeltaCode& code = delta_code(difference);
        single(code.first);
        if (code.symbols == 2) single(code.second);
    }

    // Four zero symbols always complete the byte being assembled; whatever
    // is left over is never stored.
    void flush() {
        for (int i = 0; i < 4; ++i) insert(0);
    }
};

// The payload length of a pass whose sample codes take `code_bits` bits:
// the flush always completes exactly one more byte.
constexpr std::int64_t payload_size(std::int64_t code_bits) { return code_bits / 8 + 1; }

// File layout.
inline constexpr std::size_t kHeaderSize = 128;
inline constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'D', 'P', 0x1A};
inline constexpr std::size_t kBlockCountOffset = 4;
inline constexpr std::size_t kTextOffset = 6;
inline constexpr std::size_t kTextSize = 32;
inline constexpr std::int32_t kBlockSize = 16384;

using Header = std::array<std::uint8_t, kHeaderSize>;

// The payload length in 16 KiB blocks, rounded up.
constexpr std::int64_t block_count(std::int64_t payload_length) {
    return (payload_length + kBlockSize - 1) / kBlockSize;
}

// The 32-byte text field: each word followed by one space, cut at 32 bytes,
// filled up with spaces.
std::array<std::uint8_t, kTextSize> header_text(std::span<const std::string> words);

Header make_header(std::int32_t sizeout, std::span<const std::string> words);

}  // namespace qdp
