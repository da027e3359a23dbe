// Any bytes as a QDP file: the reader must never crash nor misread, and what
// it reports must be consistent and safe to print.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "qdp/qdp.h"
#include "qdpformat/qdpformat.h"
#include "qdpunpack/qdpunpack.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Only the line ends of a report are control bytes.
void check_printable(const std::string& text) {
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        check(byte == '\n' || (byte >= 0x20 && byte != 0x7F));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const qdp::QdpFile file = qdp::read_qdp(bytes);
    if (!file.decodable()) {
        const std::string problem = qdp::problem_text(file);
        check(!problem.empty());
        check_printable(problem);
        return 0;
    }
    check(size >= qdp::kHeaderSize && std::memcmp(data, "QDP\x1A", 4) == 0);
    check(file.payload.size() == size - qdp::kHeaderSize);
    check(qdp::problem_text(file).empty());
    const std::string report = qdp::info_report(file);
    check_printable(report);
    for (const std::string& warning : qdp::file_warnings(file)) check_printable(warning);

    // A second pass sees the same levels that the summary counted, and the
    // converter's emitter, given their differences, packs the very same
    // bytes again: reading and writing share one code table.
    std::int64_t codes = 0;
    int lowest = qdp::kLevels, highest = -1, last = qdp::kStartLevel;
    std::vector<std::uint8_t> repacked(file.payload.size() + 1);
    qdp::Emitter emitter;
    emitter.output = repacked.data();
    qdp::decode_payload(file.payload, [&](int level) {
        check(level >= 0 && level < qdp::kLevels);
        check(level - last >= -qdp::kMaxStep && level - last <= qdp::kMaxStep);
        emitter.insert(level - last);
        last = level;
        lowest = std::min(lowest, level);
        highest = std::max(highest, level);
        ++codes;
    });
    check(emitter.bits == 0 && emitter.sizeout == file.payload_length());
    check(std::equal(file.payload.begin(), file.payload.end(), repacked.begin()));
    const qdp::PayloadSummary& s = file.summary;
    check(codes == s.codes);
    // Every symbol belongs to a whole code of one or two symbols.
    check(codes <= 4 * file.payload_length() && codes >= 2 * file.payload_length());
    check(s.trailing_zero_codes <= codes);
    if (codes > 0) check(lowest == s.lowest && highest == s.highest);
    if (file.ends_with_flush()) check(0 <= file.fewest_samples() && file.fewest_samples() <= file.most_samples());

    // The header's zero area read as a gain and a rate, as a user may type
    // any; the whole WAV file is written, into a device.
    double gain = 0;
    std::memcpy(&gain, data + 40, sizeof gain);
    if (!(gain > 0 && gain <= 1.7976931348623157e308)) gain = 0;
    if (gain > 0) {
        const auto table = qdp::sample_table(gain);
        for (int level = 1; level < qdp::kLevels; ++level)
            check(table[static_cast<std::size_t>(level)] >= table[static_cast<std::size_t>(level - 1)]);
    }
    std::uint32_t rate = 0;
    std::memcpy(&rate, data + 48, sizeof rate);
    rate = rate % static_cast<std::uint32_t>(qdp::kMaxRate) + 1;
    qdp::write_wav(file, "fuzz.qdp", "/dev/null", rate, gain);
    return 0;
}
