// qdpack --decode on a 10-minute 44.1 kHz stereo FLAC (made here with
// libsndfile): the time to decode and resample it to 22,050 Hz, on the
// threads a run uses and on one, against the time of the search and final
// pass that follow. `decode_bench FILE` keeps the FLAC there, to measure the
// converter's memory on it:
//     /usr/bin/time -v build/qdpack --decode --rate 22050 FILE out.qdp
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qdp/qdp.h"
#include "qdpack/decode.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 600;

// Two channels of a slowly changing chord with some noise: FLAC cannot
// shrink it to nothing, so decoding has real work.
bool write_flac(const std::string& path) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* sound = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sound == nullptr) return false;
    std::vector<short> block(2 * kRate);
    std::uint32_t noise = 1;
    for (int second = 0; second < kSeconds; ++second) {
        const double root = 110.0 * std::pow(2.0, (second % 12) / 12.0);
        for (int i = 0; i < kRate; ++i) {
            const double t = second + static_cast<double>(i) / kRate;
            noise = noise * 1664525u + 1013904223u;
            const double n = static_cast<double>(noise >> 20) / 4096.0 - 0.5;
            const double left = 0.3 * std::sin(2 * M_PI * root * t) + 0.2 * std::sin(2 * M_PI * root * 1.5 * t);
            const double right = 0.3 * std::sin(2 * M_PI * root * 1.25 * t) + 0.05 * n;
            block[2 * static_cast<std::size_t>(i)] = static_cast<short>(std::lround(left * 32767));
            block[2 * static_cast<std::size_t>(i) + 1] = static_cast<short>(std::lround(right * 32767));
        }
        if (sf_writef_short(sound, block.data(), kRate) != kRate) return false;
    }
    return sf_close(sound) == 0;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const bool keep = argc > 1;
    const std::string path = keep ? argv[1] : (std::filesystem::temp_directory_path() / "decode_bench.flac").string();
    if (!write_flac(path)) {
        std::fprintf(stderr, "decode_bench: cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
        return 1;
    }
    std::printf("%d s of 44.1 kHz stereo FLAC, %lld bytes\n", kSeconds,
                static_cast<long long>(std::filesystem::file_size(path)));
    try {
        auto start = std::chrono::steady_clock::now();
        {
            qdp::SoundInput sound(path);
            const qdp::ByteBuffer plain = sound.decode(0, [](const std::string&, bool) {});
            std::printf("decode alone, at 44100 Hz:       %.0f ms\n", ms_since(start));
        }
        // One thread reads it as a stream, in the same segments.
        start = std::chrono::steady_clock::now();
        {
            qdp::SoundInput sound(path);
            const auto untold = [](const std::string&, bool) {};
            const qdp::ByteBuffer plain = sound.decode(22050, untold, 1);
            std::printf("decode and resample, one thread: %.0f ms\n", ms_since(start));
        }
        start = std::chrono::steady_clock::now();
        qdp::SoundInput sound(path);
        const qdp::ByteBuffer plain = sound.decode(22050, [](const std::string&, bool) {});
        const double decode_ms = ms_since(start);
        start = std::chrono::steady_clock::now();
        const qdp::Encoded encoded = qdp::encode_input(plain, {});
        const double encode_ms = ms_since(start);
        std::printf("decode and resample to 22050 Hz: %.0f ms (%zu samples)\n", decode_ms,
                    (plain.size() - qdp::kInputHeaderSize) / 2);
        std::printf("search and final pass:           %.0f ms (final size %d)\n", encode_ms, encoded.payload_size);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "decode_bench: %s\n", error.what());
        return 1;
    }
    if (!keep) std::filesystem::remove(path);
    return 0;
}
