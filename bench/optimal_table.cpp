// The standard and the optimal mode side by side: final SNR and payload size
// for each WAV file named on the command line and for a few generated
// signals, as a Markdown table (the README's "Optimal encoding" table).
//
//   optimal_table [FILE.wav ...]
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "qdp/qdp.h"

namespace {

using Samples = std::vector<std::int16_t>;

// Deterministic noise, the same on every machine.
struct Lcg {
    std::uint64_t state;
    int next(int range) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(2 * range + 1)) - range;
    }
};

std::int16_t clamped(double x) {
    return static_cast<std::int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, x))));
}

// Five seconds at 22,050 Hz each.
constexpr int kRate = 22050;
constexpr int kCount = 5 * kRate;

// Voiced bursts: a 120 Hz buzz through two formant-like tones, in syllables.
Samples speech_like() {
    Samples s;
    Lcg rng{1};
    for (int i = 0; i < kCount; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double syllable = std::fmax(0.0, std::sin(2 * std::numbers::pi * 3.3 * t));
        const double buzz = std::sin(2 * std::numbers::pi * 120 * t) + 0.5 * std::sin(2 * std::numbers::pi * 240 * t);
        const double voice =
            buzz * (0.6 * std::sin(2 * std::numbers::pi * 700 * t) + 0.4 * std::sin(2 * std::numbers::pi * 1200 * t));
        s.push_back(clamped(12000 * syllable * voice + rng.next(300)));
    }
    return s;
}

Samples noise() {
    Samples s;
    Lcg rng{2};
    for (int i = 0; i < kCount; ++i) s.push_back(clamped(rng.next(12000)));
    return s;
}

// 50 Hz to 5 kHz.
Samples chirp() {
    Samples s;
    for (int i = 0; i < kCount; ++i) {
        const double t = static_cast<double>(i) / kRate;
        s.push_back(clamped(16000 * std::sin(2 * std::numbers::pi * (50 * t + 495 * t * t))));
    }
    return s;
}

// A 440 Hz tone 50 dB below full scale, with a little noise.
Samples quiet() {
    Samples s;
    Lcg rng{3};
    for (int i = 0; i < kCount; ++i) {
        const double t = static_cast<double>(i) / kRate;
        s.push_back(clamped(100 * std::sin(2 * std::numbers::pi * 440 * t) + rng.next(10)));
    }
    return s;
}

void row(const std::string& name, const std::vector<std::uint8_t>& input) {
    qdp::EncodeOptions options;
    const qdp::Encoded standard = qdp::encode_input(input, options);
    options.optimal = true;
    const qdp::Encoded optimal = qdp::encode_input(input, options);
    std::printf("| %s | %.2f | %d | %.2f | %d | %+.2f |\n", name.c_str(), standard.snr, standard.payload_size,
                optimal.snr, optimal.payload_size, optimal.snr - standard.snr);
    std::fflush(stdout);
}

std::vector<std::uint8_t> as_input(const Samples& samples) {
    std::vector<std::uint8_t> bytes(qdp::kInputHeaderSize);
    for (std::int16_t s : samples) {
        const auto bits = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("| input | standard SNR (dB) | standard size | optimal SNR (dB) | optimal size | gain (dB) |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "optimal_table: %s: cannot be read\n", argv[i]);
            return 1;
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string path = argv[i];
        row(path.substr(path.find_last_of('/') + 1), bytes);
    }
    row("speech-like", as_input(speech_like()));
    row("noise", as_input(noise()));
    row("chirp", as_input(chirp()));
    row("quiet", as_input(quiet()));
    return 0;
}
