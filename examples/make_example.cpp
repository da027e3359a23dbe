// Writes the bundled example: three seconds of a short tune at 22050 Hz,
// 16-bit mono PCM, with a plain 44-byte WAV header.
//
// Only integer arithmetic is used, so the file is the same byte for byte on
// every machine and compiler, and tests may compare against it.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/wav.h"

namespace {

constexpr std::uint32_t kRate = 22050;
constexpr std::uint32_t kSeconds = 3;

// Note frequencies in millihertz: a rising and falling phrase.
constexpr std::uint32_t kTune[] = {261626, 329628, 391995, 523251, 391995, 329628,
                                   293665, 349228, 440000, 349228, 293665, 246942};

void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// A triangle wave from a 32-bit phase, -32768..32767.
std::int32_t triangle(std::uint32_t phase) {
    const std::int32_t ramp = static_cast<std::int32_t>(phase >> 15);  // 0..131071
    return ramp < 65536 ? ramp - 32768 : 98303 - ramp;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_example OUTPUT.wav\n");
        return 2;
    }
    const std::uint32_t samples = kRate * kSeconds;
    const std::uint32_t note_length = samples / (sizeof kTune / sizeof kTune[0]);

    const auto header = qdp::wav_header(samples, kRate);
    std::vector<std::uint8_t> wav(header.begin(), header.end());

    std::uint32_t phase = 0;
    std::uint32_t overtone = 0;
    std::uint32_t noise = 12345;
    for (std::uint32_t i = 0; i < samples; ++i) {
        const std::uint32_t note = i / note_length < sizeof kTune / sizeof kTune[0] ? i / note_length : 0;
        const std::uint64_t freq = kTune[note];
        // Phase increment per sample: freq/1000 * 2^32 / rate.
        const auto increment = static_cast<std::uint32_t>((freq << 32) / (1000ULL * kRate));
        phase += increment;
        overtone += increment * 3;
        // A fast attack and a linear decay over each note.
        const std::uint32_t into = i % note_length;
        const std::int64_t envelope = into < 200 ? into * 1000 / 200 : 1000 - (into - 200) * 700 / note_length;
        noise = noise * 1664525u + 1013904223u;
        const std::int64_t hiss = static_cast<std::int32_t>(noise >> 16) - 32768;
        const std::int64_t mixed = (triangle(phase) * 3 + triangle(overtone)) / 5 * envelope / 1000 + hiss / 64;
        const std::int64_t clipped = mixed > 32767 ? 32767 : (mixed < -32768 ? -32768 : mixed);
        put16(wav, static_cast<std::uint32_t>(clipped) & 0xFFFF);
    }

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(wav.data(), 1, wav.size(), out) == wav.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
