#include "input.h"

#include "tools/wav.h"

namespace qdpbench {

namespace {

void put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

// -32768..32767 from a 32-bit phase.
std::int32_t triangle(std::uint32_t phase) {
    const auto ramp = static_cast<std::int32_t>(phase >> 15);
    return ramp < 65536 ? ramp - 32768 : 98303 - ramp;
}

}  // namespace

std::vector<std::uint8_t> music(std::uint32_t seconds) {
    constexpr std::uint32_t kRate = 44100;
    const std::uint32_t n = kRate * seconds;
    const auto header = qdp::wav_header(n, kRate);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.reserve(header.size() + 2 * static_cast<std::size_t>(n));

    // Note steps in millihertz-free form: phase increments per sample.
    constexpr std::uint32_t kSteps[] = {25480000, 28600000, 32110000, 34020000, 38190000, 42870000, 48120000, 50980000};
    std::uint32_t phase[3] = {0, 0, 0};
    std::uint64_t random = 12345;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t beat = i / (kRate / 4);
        std::int64_t mix = 0;
        for (std::uint32_t v = 0; v < 3; ++v) {
            phase[v] += kSteps[(beat * (v + 3) + v * 5) % 8] >> v;
            // Loudness rises and falls over each two-second phrase.
            const std::int64_t phrase = static_cast<std::int64_t>(i % (2 * kRate));
            const std::int64_t loudness = 2 * kRate - phrase > phrase ? phrase : 2 * kRate - phrase;
            mix += triangle(phase[v]) * (loudness + kRate / 4) / (static_cast<std::int64_t>(kRate) * (v + 2));
        }
        random = random * 6364136223846793005ULL + 1442695040888963407ULL;
        mix += static_cast<std::int64_t>((random >> 52) & 0x3FF) - 512;
        if (mix > 32767) mix = 32767;
        if (mix < -32768) mix = -32768;
        put(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(mix)) & 0xFFFF, 2);
    }
    return out;
}

}  // namespace qdpbench
