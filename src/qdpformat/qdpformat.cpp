/*
 * Assembles the header that precedes the payload from two inputs, the payload's length in bytes
 * and the words for the text field.
 */
#include "qdpformat/qdpformat.h"

#include <algorithm>

namespace qdp {

std::array<std::uint8_t, kTextSize> header_text(std::span<const std::string> words) {
    std::array<std::uint8_t, kTextSize> text;
    text.fill(' ');
    std::size_t at = 0;
    auto put = [&](std::uint8_t byte) {
        // Bytes beyond the field are dropped, so a long word is cut rather than refused.
        if (at < kTextSize) text[at++] = byte;
    };
    for (const std::string& word : words) {
        for (char ch : word) put(static_cast<std::uint8_t>(ch));
        put(' ');
    }
    return text;
}

Header make_header(std::int32_t sizeout, std::span<const std::string> words) {
    Header header{};
    std::copy(kMagic.begin(), kMagic.end(), header.begin());
    const std::int64_t blocks = block_count(sizeout);
    // Low byte first, the order in which read_qdp joins them; 65537 blocks are stored as 1, 0.
    header[kBlockCountOffset] = static_cast<std::uint8_t>(blocks & 0xFF);
    header[kBlockCountOffset + 1] = static_cast<std::uint8_t>((blocks >> 8) & 0xFF);
    const auto text = header_text(words);
    std::copy(text.begin(), text.end(), header.begin() + kTextOffset);
    return header;
}

}  // namespace qdp
