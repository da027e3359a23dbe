#include "tools/wav.h"

#include <cstring>
#include <vector>

#include "tools/files.h"

namespace qdp {

namespace {

// The offsets of the fields of the 44-byte header.
constexpr std::size_t kRiffAt = 0;
constexpr std::size_t kRiffSizeAt = 4;
constexpr std::size_t kWaveAt = 8;
constexpr std::size_t kFmtAt = 12;
constexpr std::size_t kFmtSizeAt = 16;
constexpr std::size_t kFormatTagAt = 20;
constexpr std::size_t kChannelsAt = 22;
constexpr std::size_t kRateAt = 24;
constexpr std::size_t kByteRateAt = 28;
constexpr std::size_t kFrameSizeAt = 32;
constexpr std::size_t kBitsAt = 34;
constexpr std::size_t kDataAt = 36;
constexpr std::size_t kDataSizeAt = 40;

constexpr unsigned kFormatPcm = 1;
constexpr unsigned kFormatExtensible = 0xFFFE;

void put_le(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

void put_tag(std::uint8_t* at, const char* tag) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(tag[i]);
}

bool has_tag(std::span<const std::uint8_t> file, std::size_t at, const char* tag) {
    return file.size() >= at + 4 && std::memcmp(file.data() + at, tag, 4) == 0;
}

unsigned u16(std::span<const std::uint8_t> file, std::size_t at) {
    return static_cast<unsigned>(file[at] | (file[at + 1] << 8));
}

// A chunk tag as it can be shown on a terminal.
std::string printable_tag(std::span<const std::uint8_t> file, std::size_t at) {
    std::string shown;
    for (std::size_t i = at; i < at + 4; ++i) {
        const std::uint8_t byte = file[i];
        if (byte >= 0x20 && byte < 0x7F && byte != '\'' && byte != '\\') {
            shown += static_cast<char>(byte);
        } else {
            shown += hex_escaped(byte);
        }
    }
    return shown;
}

std::uint32_t u32(std::span<const std::uint8_t> file, std::size_t at) {
    return u16(file, at) | static_cast<std::uint32_t>(u16(file, at + 2)) << 16;
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += ", ";
        joined += part;
    }
    return joined;
}

}  // namespace

std::array<std::uint8_t, kInputHeaderSize> wav_header(std::int64_t samples, std::int64_t rate) {
    std::array<std::uint8_t, kInputHeaderSize> h{};
    const auto data = static_cast<std::uint64_t>(samples) * 2;
    put_tag(&h[kRiffAt], "RIFF");
    put_le(&h[kRiffSizeAt], 36 + data, 4);
    put_tag(&h[kWaveAt], "WAVE");
    put_tag(&h[kFmtAt], "fmt ");
    put_le(&h[kFmtSizeAt], 16, 4);
    put_le(&h[kFormatTagAt], kFormatPcm, 2);
    put_le(&h[kChannelsAt], 1, 2);
    put_le(&h[kRateAt], static_cast<std::uint64_t>(rate), 4);
    put_le(&h[kByteRateAt], static_cast<std::uint64_t>(rate) * 2, 4);
    put_le(&h[kFrameSizeAt], 2, 2);
    put_le(&h[kBitsAt], 16, 2);
    put_tag(&h[kDataAt], "data");
    put_le(&h[kDataSizeAt], data, 4);
    return h;
}

std::string wav_advice(std::span<const std::uint8_t> file) {
    if (!has_tag(file, kRiffAt, "RIFF") || !has_tag(file, kWaveAt, "WAVE")) return "no RIFF/WAVE header";
    if (file.size() < kInputHeaderSize) return "the WAV header is shorter than 44 bytes";
    if (!has_tag(file, kFmtAt, "fmt ")) return "no 'fmt ' chunk at byte 12";

    std::vector<std::string> found;
    const unsigned format = u16(file, kFormatTagAt);
    if (format != kFormatPcm && format != kFormatExtensible)
        found.push_back("not PCM (format " + std::to_string(format) + ")");
    const unsigned channels = u16(file, kChannelsAt);
    if (channels != 1) found.push_back(std::to_string(channels) + (channels == 2 ? " channels (stereo)" : " channels"));
    const unsigned bits = u16(file, kBitsAt);
    if (bits != 16) found.push_back(std::to_string(bits) + "-bit samples");
    if (!has_tag(file, kDataAt, "data"))
        found.push_back("the data chunk is not at byte 36 (found '" + printable_tag(file, kDataAt) + "')");
    return join(found);
}

std::string decode_hint(std::span<const std::uint8_t> file) {
    std::string hint = "; qdpack --decode reads it as sound";
    const bool has_rate = has_tag(file, kRiffAt, "RIFF") && has_tag(file, kWaveAt, "WAVE") &&
                          file.size() >= kInputHeaderSize && has_tag(file, kFmtAt, "fmt ");
    if (has_rate)
        hint += ", and --decode --rate HZ resamples its " + std::to_string(u32(file, kRateAt)) +
                " Hz to the rate it will play at";
    return hint;
}

}  // namespace qdp
