// Writes a WAV file of a generated tone (integer arithmetic only, so the
// same bytes everywhere), then converts the same samples with qdp::encode,
// which must give the file that converting the WAV file gives.
#include <qdp/qdp.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::vector<std::int16_t> tone(30000);
    int phase = 0, step = 40;
    for (std::size_t i = 0; i < tone.size(); ++i) {
        phase = (phase + step) % 4096;
        if (i % 5000 == 4999) step += 17;
        const int triangle = phase < 2048 ? phase : 4095 - phase;
        tone[i] = static_cast<std::int16_t>((triangle - 1024) * 9);
    }
    std::vector<std::uint8_t> wav(qdp::kInputHeaderSize);
    const char* riff = "RIFF....WAVEfmt ";
    for (int i = 0; i < 16; ++i) wav[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riff[i]);
    for (std::int16_t s : tone) {
        wav.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
        wav.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
    std::ofstream(argv[1], std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    qdp::EncodeOptions options;
    options.threads = 2;
    const qdp::Encoded qdp = qdp::encode(tone, options);
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(qdp.file.data()), static_cast<std::streamsize>(qdp.file.size()));
    return qdp.payload_size + qdp::kHeaderSize == qdp.file.size() ? 0 : 1;
}
