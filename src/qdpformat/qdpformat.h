// Writing the QDP file drawn in qdp/qdp.h: the header, and the packing of
// delta codes into symbols and bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qdp/qdp.h"

namespace qdp {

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

using Header = std::array<std::uint8_t, kHeaderSize>;

// The 32-byte text field: each word followed by one space, cut at 32 bytes,
// filled up with spaces.
std::array<std::uint8_t, kTextSize> header_text(std::span<const std::string> words);

Header make_header(std::int32_t sizeout, std::span<const std::string> words);

}  // namespace qdp
