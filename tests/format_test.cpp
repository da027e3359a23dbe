/*
 * Checks the packed code stream and the file header against expected bytes, mostly spelled out as
 * literals. The emitter tests send differences through emit, which returns what one Emitter wrote,
 * flush included. The header tests read single bytes by position or compare whole strings through
 * text_of. The version test ties the macros to the build's values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdpformat/qdpformat.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Codes for the given differences, then the end-of-pass flush.
Bytes emit(const std::vector<int>& differences) {
    // A difference takes at most 4 bits, so n of them need at most n/2 + 1 bytes with the flush.
    // The 0xEE filler exposes a byte that is counted but never written.
    std::vector<std::uint8_t> buffer(differences.size() / 2 + 1, 0xEE);
    qdp::Emitter emitter;
    emitter.output = buffer.data();
    for (int d : differences) emitter.insert(d);
    emitter.flush();
    return Bytes(buffer.begin(), buffer.begin() + emitter.sizeout);
}

struct EmitCase {
    const char* name;
    std::vector<int> differences;
    Bytes payload;
};

TEST(Emitter, PacksCodesFromTheHighBitsAndFlushes) {
    // The codes behind these bytes: 0 is 00, +1 is 01, -1 is 10, -3 is 1100, -2 is 1101, +2 is
    // 1110, +3 is 1111. So 0, +1, -1, +3 gives 00011011 and 11, padded to 0xC0.
    const std::vector<EmitCase> cases = {
        {"no samples: the flush is one zero byte", {}, {0x00}},
        {"one flush symbol dropped", {0, +1, -1, +3}, {0x1B, 0xC0}},
        {"escaped codes, whole zero byte from the flush", {-3, -2, +2, +3}, {0xCD, 0xEF, 0x00}},
        {"four 2-bit codes", {0, 0, 0, 0}, {0x00, 0x00}},
        {"five 2-bit codes", {1, 1, 1, 1, 1}, {0x55, 0x40}},
        {"a 4-bit code across a byte boundary", {0, 0, 0, +2}, {0x03, 0x80}},
        {"every difference", {-3, -2, -1, 0, 1, 2, 3}, {0xCD, 0x87, 0xBC}},
    };
    for (const EmitCase& c : cases) EXPECT_EQ(emit(c.differences), c.payload) << c.name;
}

TEST(Emitter, PayloadSizeFollowsCodeBits) {
    // B code bits always give B/8 + 1 bytes.
    for (int twos = 0; twos < 12; ++twos) {
        for (int fours = 0; fours < 12; ++fours) {
            // An odd number of leading 2-bit codes shifts the 4-bit ones so that they can cross
            // bytes. One 2-bit and two 4-bit codes make 10 bits, hence 2 bytes.
            std::vector<int> differences(static_cast<std::size_t>(twos), 1);
            differences.insert(differences.end(), static_cast<std::size_t>(fours), -2);
            const auto bytes = emit(differences);
            EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), qdp::payload_size(2 * twos + 4 * fours));
        }
    }
}

TEST(Header, BlockCountRoundsUpToWholeBlocks) {
    // The count is stored low byte first: 4194304 / 16384 = 256 gives 0x00, 0x01.
    const std::vector<std::pair<std::int32_t, std::pair<int, int>>> cases = {
        {1, {0x01, 0x00}},       {16384, {0x01, 0x00}},   {16385, {0x02, 0x00}},
        {4194304, {0x00, 0x01}}, {4194305, {0x01, 0x01}}, {0, {0x00, 0x00}},
    };
    for (const auto& [length, bytes] : cases) {
        const qdp::Header header = qdp::make_header(length, {});
        EXPECT_EQ(header[4], bytes.first) << length;
        EXPECT_EQ(header[5], bytes.second) << length;
    }
}

std::string text_of(const std::vector<std::string>& words) {
    const auto text = qdp::header_text(words);
    return std::string(text.begin(), text.end());
}

TEST(Header, TextIsWordsEachFollowedByASpaceCutAt32) {
    EXPECT_EQ(text_of({}), std::string(32, ' '));
    EXPECT_EQ(text_of({"ab", "cd"}), "ab cd" + std::string(27, ' '));
    EXPECT_EQ(text_of({"0123456789abcdef", "0123456789ABCDEF"}), "0123456789abcdef 0123456789ABCDE");
    EXPECT_EQ(text_of({std::string(31, 'x')}), std::string(31, 'x') + " ");
    EXPECT_EQ(text_of({"", "a"}), " a" + std::string(30, ' '));
    // Bytes pass unchanged, whatever they are.
    EXPECT_EQ(text_of({"\xC3\xA9\t"}), "\xC3\xA9\t" + std::string(29, ' '));
}

TEST(Header, LayoutIsMagicCountTextThenZeros) {
    const std::vector<std::string> words = {"a", "long", "header", "text", "that", "is", "cut", "off"};
    const qdp::Header header = qdp::make_header(20000, words);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "QDP\x1A");
    EXPECT_EQ(header[4], 2);
    EXPECT_EQ(header[5], 0);
    EXPECT_EQ(std::string(header.begin() + 6, header.begin() + 38), "a long header text that is cut o");
    for (std::size_t i = 38; i < 128; ++i) EXPECT_EQ(header[i], 0) << i;
}

// The header's version macros are the build's project version, and the
// library says the same.
TEST(Header, VersionMacrosAreTheProjectVersion) {
    EXPECT_EQ(QDP_VERSION_MAJOR, QDPACK_PROJECT_VERSION_MAJOR);
    EXPECT_EQ(QDP_VERSION_MINOR, QDPACK_PROJECT_VERSION_MINOR);
    // If the project macro expands to nothing, the + 0 still leaves a valid expression, equal to
    // 0.
    EXPECT_EQ(QDP_VERSION_PATCH, QDPACK_PROJECT_VERSION_PATCH + 0);
    EXPECT_STREQ(QDP_VERSION_STRING, QDPACK_PROJECT_VERSION);
    // A zero patch is left out, so the version string must not end in ".0" as a third part.
    const std::string parts = std::to_string(QDP_VERSION_MAJOR) + "." + std::to_string(QDP_VERSION_MINOR) +
                              (QDP_VERSION_PATCH != 0 ? "." + std::to_string(QDP_VERSION_PATCH) : "");
    EXPECT_EQ(parts, QDP_VERSION_STRING);
    EXPECT_STREQ(qdp::version(), QDP_VERSION_STRING);
}

}  // namespace
