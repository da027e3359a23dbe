// Writes the fuzzers' seed corpora: a few small QDP files made by the
// converter's own encoder and a few crafted ones, WAV headers of the kinds
// the advice tells about, and recipes of inputs and gains for the kernels'
// differential fuzzer.
//
//     make_seeds QDP_DIR WAV_DIR KERNEL_DIR
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "standard/encoder.h"
#include "api/convert.h"
#include "search/fast_evaluator.h"
#include "search/search.h"
#include "qdpformat/qdpformat.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void put(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

void tag(Bytes& out, const char* text) { out.insert(out.end(), text, text + 4); }

Bytes wav(std::uint16_t format, std::uint16_t channels, std::uint16_t bits, const char* data_tag,
          const std::vector<std::int16_t>& samples) {
    Bytes out;
    tag(out, "RIFF");
    put(out, static_cast<std::uint32_t>(36 + 2 * samples.size()), 4);
    tag(out, "WAVE");
    tag(out, "fmt ");
    put(out, 16, 4);
    put(out, format, 2);
    put(out, channels, 2);
    put(out, 22050, 4);
    put(out, 22050u * channels * bits / 8, 4);
    put(out, static_cast<std::uint32_t>(channels * bits / 8), 2);
    put(out, bits, 2);
    tag(out, data_tag);
    put(out, static_cast<std::uint32_t>(2 * samples.size()), 4);
    for (std::int16_t s : samples) put(out, static_cast<std::uint16_t>(s), 2);
    return out;
}

// A sound made with integer arithmetic only: a rough sawtooth with a little
// noise, or clipping square waves.
std::vector<std::int16_t> sound(std::size_t n, int kind) {
    std::vector<std::int16_t> samples(n);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1103515245u + 12345u;
        const int saw = static_cast<int>(i % 50) * 1200 - 30000;
        const int jitter = static_cast<int>((noise >> 16) % 2001) - 1000;
        int value = kind == 0 ? saw + jitter : kind == 1 ? ((i / 7) % 2 ? 32767 : -32768) : jitter / 10;
        samples[i] = static_cast<std::int16_t>(value);
    }
    return samples;
}

Bytes qdp_file(const Bytes& payload, int blocks) {
    const std::vector<std::string> words{"seed"};
    qdp::Header header = qdp::make_header(static_cast<std::int32_t>(payload.size()), words);
    if (blocks >= 0) header[qdp::kBlockCountOffset] = static_cast<std::uint8_t>(blocks);
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A recipe of the differential fuzzer (kernel_differential_fuzzer.cpp):
// flags, the gains (nine bytes each), then sample records (three bytes).
struct Recipe {
    Bytes bytes;
    Recipe(std::uint8_t flags, const std::vector<Bytes>& gains) {
        bytes = {flags, static_cast<std::uint8_t>(gains.size() - 1)};
        for (const Bytes& gain : gains) bytes.insert(bytes.end(), gain.begin(), gain.end());
    }
    // `mode` as the fuzzer reads it, the sample 1 + r * r times.
    Recipe& add(int mode, int r, std::uint8_t lo, std::uint8_t hi = 0) {
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(mode << 6 | r), lo, hi});
        return *this;
    }
};

// 2^exponent * (1 + m * 2^-56), m of 56 bits, with the shape byte (a hair
// above, an ulp below, a power of two).
Bytes gain(int exponent, std::uint64_t m, std::uint8_t shape) {
    Bytes out{static_cast<std::uint8_t>(exponent + 9)};
    for (int i = 6; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((m >> (8 * i)) & 0xFF));
    out.push_back(shape);
    return out;
}

void write_recipes(const std::filesystem::path& dir) {
    // 64 * (1 + 2^-26): a loud lead-in, then samples that scale a hair past
    // the midpoint of levels 8 and 9 (-2016 is -2048 + 32).
    const Bytes hair = gain(6, 0, 0x80 | 6);
    write(dir / "loud-then-midpoint", Recipe(0, {hair}).add(3, 30, 1).add(1, 10, 32).bytes);
    write(dir / "unequal-lanes",
          Recipe(2, {gain(-8, 0, 0x3F), hair, gain(-6, 0, 0x3F), hair, gain(0, 0x2807A1B2C3D4, 0), hair})
              .add(3, 30, 1)
              .add(1, 10, 32)
              .bytes);
    // Scaled values of 1 to 16 at gains of full significands.
    Recipe small(1, {gain(0, 0x1163F00D1234, 0x85), gain(0, 0xC903BEEF5678, 0x93), gain(0, 0x5AFA12345678, 0x41)});
    for (std::uint8_t k = 1; k < 16; ++k) small.add(1, 1, k);
    write(dir / "small-scaled-values", small.bytes);
    // And some whose error at a far level, rounded once from the double
    // difference, is not the pass's (rounded twice): each alone, repeated,
    // so that the level's survivor ends on that error.
    std::uint64_t m = 0x4D3C2B1A0918;
    int found = 0;
    for (int tries = 0; found < 6 && tries < 1000000; ++tries) {
        m = (m * 0x5851F42D4C957F2Dull + 11) & 0xFFFFFFFFFFFFFFull;
        const double g = 1.0 + std::ldexp(static_cast<double>(m), -56);
        const int k = 1 + static_cast<int>((m >> 40) % 15);
        const double c = qdp::scaled_sample(k - qdp::kOffset, g);
        bool differs = false;
        for (int level = 0; level < qdp::kLevels; ++level)
            differs |= qdp::level_error(level, c) != static_cast<double>(qdp::level_value(level)) - c;
        if (!differs || std::fabs(c) >= 16.0) continue;
        write(dir / ("small-scaled-value-" + std::to_string(found++)),
              Recipe(0, {gain(0, m, 0)}).add(1, 2, static_cast<std::uint8_t>(k)).bytes);
    }
    // Ties: powers of two and samples on level values and midpoints.
    Recipe ties(5, {gain(0, 0, 0x3F), gain(-1, 0, 0x3F), gain(1, 0, 0x7F)});
    for (std::uint8_t k = 0; k < 16; ++k) ties.add(2, k % 3, k, static_cast<std::uint8_t>(k % 2 == 0 ? 0 : 0x80));
    write(dir / "ties", ties.bytes);
    // A sound, as the other corpora's: at gains the search tries.
    Recipe sounds(9, {gain(0, 0x5001ABCDEF01, 0), gain(-2, 0x03C8, 0x40), gain(2, 0x960900000000, 0)});
    for (std::int16_t s : sound(400, 0))
        sounds.add(0, 0, static_cast<std::uint8_t>(s & 0xFF), static_cast<std::uint8_t>((s >> 8) & 0xFF));
    write(dir / "sound", sounds.bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_seeds QDP_DIR WAV_DIR KERNEL_DIR\n");
        return 2;
    }
    const std::filesystem::path qdp_dir = argv[1], wav_dir = argv[2], kernel_dir = argv[3];
    std::filesystem::create_directories(qdp_dir);
    std::filesystem::create_directories(wav_dir);
    std::filesystem::create_directories(kernel_dir);
    write_recipes(kernel_dir);

    // Converted files, at the gains a search would try and off them.
    int count = 0;
    for (int kind = 0; kind < 3; ++kind) {
        for (double factor : {0.25, 1.0, 3.0}) {
            const Bytes input = wav(1, 1, 16, "data", sound(static_cast<std::size_t>(200 + 150 * kind), kind));
            const qdp::Input in{input.data(), static_cast<std::int32_t>(input.size())};
            const std::vector<std::string> words{"seed", std::to_string(kind)};
            write(qdp_dir / ("converted" + std::to_string(count++) + ".qdp"), qdp::encode_file(in, factor, words));
        }
    }
    // The edges of the reader.
    write(qdp_dir / "empty-payload.qdp", qdp_file({}, -1));
    write(qdp_dir / "flush-only.qdp", qdp_file({0x00}, -1));
    write(qdp_dir / "every-difference.qdp", qdp_file({0xCD, 0x87, 0xBC}, -1));
    write(qdp_dir / "cut-escape.qdp", qdp_file({0x00, 0x03}, -1));
    write(qdp_dir / "level-too-high.qdp", qdp_file({0x55, 0x55}, -1));
    write(qdp_dir / "block-count-off.qdp", qdp_file({0x00}, 9));
    write(qdp_dir / "header-only-short.qdp", Bytes{'Q', 'D', 'P', 0x1A, 1, 0});

    // WAV headers: plain, and each thing the advice names.
    const std::vector<std::int16_t> few = sound(40, 0);
    write(wav_dir / "plain.wav", wav(1, 1, 16, "data", few));
    write(wav_dir / "stereo.wav", wav(1, 2, 16, "data", few));
    write(wav_dir / "8-bit.wav", wav(1, 1, 8, "data", few));
    write(wav_dir / "float.wav", wav(3, 1, 32, "data", few));
    write(wav_dir / "extensible.wav", wav(0xFFFE, 1, 16, "data", few));
    write(wav_dir / "list-chunk.wav", wav(1, 1, 16, "LIST", few));
    Bytes cut = wav(1, 1, 16, "data", {});
    cut.resize(30);
    write(wav_dir / "short-header.wav", cut);
    write(wav_dir / "raw.wav", Bytes(60, 0x41));
    return 0;
}
