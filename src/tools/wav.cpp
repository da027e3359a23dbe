/*
 * Builds the header of a mono 16-bit PCM WAV file, tells in words how another file's header
 * departs from that form, and writes decoded sound behind such a header. Writer and readers share
 * one set of field offsets. u16, u32 and printable_tag check no bounds, so their callers must test
 * the length first. The advice, rate and hint functions only inspect bytes, while write_decoded
 * sends its bytes to an OutputFile and leaves commit() to its caller.
 */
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
// Holds only for a 16-byte 'fmt ' body: 12 + 8 + 16 = 36. Longer bodies or chunks in between move
// 'data' further on.
constexpr std::size_t kDataAt = 36;
constexpr std::size_t kDataSizeAt = 40;

constexpr unsigned kFormatPcm = 1;
constexpr unsigned kFormatExtensible = 0xFFFE;

// Lowest byte first: 44100 (0xAC44) in four bytes becomes 44 AC 00 00. Bits above `bytes` bytes
// are dropped.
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
        // The quote is escaped because messages put the tag between single quotes, and the
        // backslash because it starts an escape.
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

// The RIFF size counts what follows its own field, 44 - 8 = 36 header bytes plus the samples: 1000
// samples give a data size of 2000 and a RIFF size of 2036. `samples` must not be negative, and
// both sizes must fit in 32 bits.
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

namespace {

// The format codes a WAV file's users meet, by the names they know them by.
struct FormatName {
    unsigned code;
    const char* name;
    bool compressed;
};
constexpr FormatName kFormatNames[] = {
    {3, "float", false},        {2, "Microsoft ADPCM", true}, {6, "A-law", true},    {7, "mu-law", true},
    {0x11, "IMA ADPCM", true},  {0x31, "GSM 6.10", true},     {0x50, "MPEG", true},  {0x55, "MP3", true},
    {0x2000, "AC-3", true},     {0x674F, "Vorbis", true},     {0xF1AC, "FLAC", true},
};

// An extensible header keeps its real format code in the first two bytes
// of its sub-format GUID, at byte 44 of a 40-byte 'fmt ' chunk.
constexpr std::size_t kSubFormatAt = 44;
constexpr std::uint32_t kExtensibleFmtSize = 40;

// The bit depth is told only for uncompressed formats: code 3 with 32 bits gives "32-bit float
// samples (format 3)", code 0x11 gives "compressed: IMA ADPCM (format 17)".
std::string format_text(unsigned format, unsigned bits) {
    const std::string code = " (format " + std::to_string(format) + ")";
    for (const FormatName& known : kFormatNames) {
        if (known.code != format) continue;
        if (known.compressed) return std::string("compressed: ") + known.name + code;
        return std::to_string(bits) + "-bit " + known.name + " samples" + code;
    }
    return "not PCM" + code;
}

// Where the samples start: the body of the first 'data' chunk, found by
// walking the chunks from byte 12; 0 if the bytes end first.
std::size_t data_offset(std::span<const std::uint8_t> file, std::string& first_chunk) {
    for (std::size_t at = kFmtAt; at + 8 <= file.size();) {
        if (has_tag(file, at, "data")) return at + 8;
        // Empty means not set yet, since a shown tag has at least four characters; it stays empty
        // if only 'fmt ' comes before 'data'.
        if (first_chunk.empty() && !has_tag(file, at, "fmt ")) first_chunk = printable_tag(file, at);
        const std::uint64_t size = u32(file, at + 4);
        // Chunk bodies are padded to an even length, so a size of 5 advances by 8 + 6 = 14. The
        // sum is taken in 64 bits, so rounding up the largest size cannot wrap.
        at += 8 + static_cast<std::size_t>(size + (size & 1));
    }
    return 0;
}

}  // namespace

// A header without the expected frame gets one reason alone; past those checks, every departure is
// collected. Stereo 24-bit PCM gives "2 channels (stereo), 24-bit samples", and a plain header
// gives an empty string.
std::string wav_advice(std::span<const std::uint8_t> file) {
    if (!has_tag(file, kRiffAt, "RIFF") || !has_tag(file, kWaveAt, "WAVE")) return "no RIFF/WAVE header";
    if (file.size() < kInputHeaderSize) return "the WAV header is shorter than 44 bytes";
    if (!has_tag(file, kFmtAt, "fmt ")) return "no 'fmt ' chunk at byte 12";

    std::vector<std::string> found;
    // Both the chunk's stated size and the file's length must cover the sub-format code before it
    // is read; otherwise 0xFFFE itself is reported as the format.
    const bool extensible = u16(file, kFormatTagAt) == kFormatExtensible &&
                            u32(file, kFmtSizeAt) >= kExtensibleFmtSize && file.size() >= kSubFormatAt + 2;
    const unsigned format = extensible ? u16(file, kSubFormatAt) : u16(file, kFormatTagAt);
    const unsigned bits = u16(file, kBitsAt);
    if (format != kFormatPcm) found.push_back(format_text(format, bits));
    const unsigned channels = u16(file, kChannelsAt);
    if (channels != 1) found.push_back(std::to_string(channels) + (channels == 2 ? " channels (stereo)" : " channels"));
    // For other formats, format_text has already dealt with the bit depth.
    if (format == kFormatPcm && bits != 16) found.push_back(std::to_string(bits) + "-bit samples");
    if (!has_tag(file, kDataAt, "data")) {
        std::string first_chunk;
        const std::size_t samples_at = data_offset(file, first_chunk);
        // 0 can stand for not found because a 'data' body starts at byte 20 at the earliest. A
        // 40-byte 'fmt ' chunk followed directly by 'data' puts the samples at 12 + 8 + 40 + 8 =
        // 68.
        if (extensible && samples_at != 0)
            found.push_back("a WAVE_FORMAT_EXTENSIBLE header: its samples start at byte " + std::to_string(samples_at));
        else if (samples_at != 0)
            found.push_back("its samples start at byte " + std::to_string(samples_at) +
                            (first_chunk.empty() ? "" : ", after a '" + first_chunk + "' chunk"));
        else
            found.push_back("the data chunk is not at byte 36 (found '" + printable_tag(file, kDataAt) + "')");
    }
    return join(found);
}

namespace {

// A header whose rate field is where the plain header has it.
bool has_rate_field(std::span<const std::uint8_t> file) {
    return has_tag(file, kRiffAt, "RIFF") && has_tag(file, kWaveAt, "WAVE") && file.size() >= kInputHeaderSize &&
           has_tag(file, kFmtAt, "fmt ");
}

}  // namespace

// 0 stands for no readable rate, and is also what a rate field of 0 gives.
std::int64_t wav_rate(std::span<const std::uint8_t> file) { return has_rate_field(file) ? u32(file, kRateAt) : 0; }

// Starts with "; " because it continues another message.
std::string decode_hint(std::span<const std::uint8_t> file) {
    std::string hint = "; qdpack --decode reads it as sound";
    if (has_rate_field(file))
        hint += ", and --decode --rate HZ resamples its " + std::to_string(u32(file, kRateAt)) +
                " Hz to the rate it will play at";
    return hint;
}

// The header goes out first with file.summary.codes as its sample count, so the payload must
// decode to exactly that many levels, each a valid index into the table.
void write_decoded(OutputFile& output, const QdpFile& file, std::int64_t rate, double gain) {
    const std::array<std::int16_t, kLevels> table = sample_table(gain);
    output.write(wav_header(file.summary.codes, rate));
    std::vector<std::uint8_t> chunk;
    constexpr std::size_t kChunk = 1 << 16;
    chunk.reserve(kChunk);
    decode_payload(file.payload, [&](int level) {
        // Unsigned, so that the shift yields the plain high byte: -2 becomes 0xFFFE and is stored
        // as FE FF.
        const auto value = static_cast<std::uint16_t>(table[static_cast<std::size_t>(level)]);
        chunk.push_back(static_cast<std::uint8_t>(value & 0xFF));
        chunk.push_back(static_cast<std::uint8_t>(value >> 8));
        // Two bytes are added per sample and kChunk is even, so the buffer is flushed at exactly
        // kChunk and never outgrows its reservation.
        if (chunk.size() >= kChunk) {
            output.write(chunk);
            chunk.clear();
        }
    });
    // Sends the remainder that did not fill a chunk.
    output.write(chunk);
}

}  // namespace qdp
