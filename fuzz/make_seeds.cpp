// Writes the fuzzers' seed corpora: a few small QDP files made by the
// converter's own encoder and a few crafted ones, and WAV headers of the
// kinds the advice tells about.
//
//     make_seeds QDP_DIR WAV_DIR
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "search/convert.h"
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds QDP_DIR WAV_DIR\n");
        return 2;
    }
    const std::filesystem::path qdp_dir = argv[1], wav_dir = argv[2];
    std::filesystem::create_directories(qdp_dir);
    std::filesystem::create_directories(wav_dir);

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
