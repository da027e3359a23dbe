// --decode with libsndfile (reading every format it knows) and libsoxr
// (resampling, its high-quality recipe). Both work in blocks, so the sound
// is never held whole before it is 16-bit: what stays is the plain file the
// converter reads, and a block or two of each stage.
#include "tools/decode.h"

#include <sndfile.h>
#include <soxr.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "tools/wav.h"

namespace qdp {

bool decode_available() { return true; }

namespace {

// A non-regular file (a pipe, standard input) cannot be sought, which most
// formats need: it is read whole first and decoded from memory.
struct MemoryFile {
    ByteBuffer bytes;
    sf_count_t at = 0;
};

sf_count_t memory_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
    auto& file = *static_cast<MemoryFile*>(user);
    const auto size = static_cast<sf_count_t>(file.bytes.size());
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file.at : size;
    file.at = std::clamp<sf_count_t>(base + offset, 0, size);
    return file.at;
}

sf_count_t memory_read(void* to, sf_count_t count, void* user) {
    auto& file = *static_cast<MemoryFile*>(user);
    const sf_count_t got = std::clamp<sf_count_t>(static_cast<sf_count_t>(file.bytes.size()) - file.at, 0, count);
    std::memcpy(to, file.bytes.data() + file.at, static_cast<std::size_t>(got));
    file.at += got;
    return got;
}

sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t memory_tell(void* user) { return static_cast<MemoryFile*>(user)->at; }

// libsndfile's reason, as a Failure's why (without its full stop).
std::string reason(SNDFILE* sound) {
    std::string text = sf_strerror(sound);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// A format code's name as libsndfile gives it.
std::string format_name(int format, int command) {
    SF_FORMAT_INFO info{};
    info.format = format;
    if (sf_command(nullptr, command, &info, sizeof info) != 0 || info.name == nullptr) return "unknown";
    return info.name;
}

// Frames read at a time: about a MiB of doubles, whatever the channels.
constexpr sf_count_t kBlockBytes = 1 << 20;

// Turns the mono sound, on libsndfile's scale (full scale is 1), into the
// plain file's 16-bit samples, in the buffer after its header.
class SampleSink {
public:
    SampleSink(ByteBuffer& out, const std::string& path) : out_(out), path_(path) {}

    void put(const double* values, std::size_t count) {
        make_room(count);
        std::uint8_t* at = out_.room();
        for (std::size_t i = 0; i < count; ++i) {
            const auto bits = static_cast<std::uint16_t>(sample(values[i]));
            at[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
            at[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        }
        out_.take(2 * count);
    }

    std::int64_t samples() const { return static_cast<std::int64_t>((out_.size() - kInputHeaderSize) / 2); }
    std::int64_t clipped() const { return clipped_; }

private:
    // Rounded to the nearest integer, halves away from zero, and clipped;
    // NaN (a float file may hold it) is silence, and counts as clipped.
    std::int16_t sample(double value) {
        const double scaled = std::round(value * 32768.0);
        if (scaled >= -32768.0 && scaled <= 32767.0) return static_cast<std::int16_t>(scaled);
        ++clipped_;
        if (std::isnan(scaled)) return 0;
        return scaled < 0 ? std::int16_t{-32768} : std::int16_t{32767};
    }

    void make_room(std::size_t count) {
        const std::size_t needed = out_.size() + 2 * count;
        if (needed <= out_.capacity()) return;
        if (static_cast<std::int64_t>((needed - kInputHeaderSize) / 2) > kMaxSamples) throw too_long(path_);
        // Geometric growth, in place where the system can (see ByteBuffer).
        const std::size_t most = kInputHeaderSize + 2 * static_cast<std::size_t>(kMaxSamples);
        const std::size_t room = std::min(std::max(needed, 2 * out_.capacity()), most);
        if (!out_.reserve(room)) throw no_room(path_, room);
    }

public:
    static Failure too_long(const std::string& path) {
        return Failure(
            "cannot convert " + shown_input(path),
            "the decoded sound is longer than the " + std::to_string(kMaxSamples) + " samples a conversion holds");
    }
    static Failure no_room(const std::string& path, std::size_t bytes) {
        return Failure("cannot hold the decoded sound of " + shown_input(path) + " in memory",
                       std::to_string(bytes) + " bytes could not be allocated");
    }

private:
    ByteBuffer& out_;
    const std::string& path_;
    std::int64_t clipped_ = 0;
};

// libsoxr's resampler for one channel of doubles, freed at the end.
class Resampler {
public:
    Resampler(double from, double to) : ratio_(to / from) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(from, to, 1, &error, &io, &quality, nullptr);
        if (error != nullptr) throw Failure("cannot resample from " + rate_text(from) + " to " + rate_text(to), error);
    }
    ~Resampler() { soxr_delete(soxr_); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Resamples `count` values into `sink`; none (null) is the end of the
    // sound, which drains what the filter still holds.
    void put(const double* values, std::size_t count, SampleSink& sink) {
        const bool end = values == nullptr;
        out_.resize(static_cast<std::size_t>(static_cast<double>(std::max<std::size_t>(count, 4096)) * ratio_) + 64);
        for (;;) {
            std::size_t used = 0;
            std::size_t made = 0;
            const soxr_error_t error = soxr_process(soxr_, values, count, &used, out_.data(), out_.size(), &made);
            if (error != nullptr) throw Failure("cannot resample", error);
            sink.put(out_.data(), made);
            if (end) {
                if (made == 0) return;
                continue;
            }
            values += used;
            count -= used;
            // A full output buffer may have left more behind.
            if (count == 0 && made < out_.size()) return;
        }
    }

    static std::string rate_text(double rate) { return std::to_string(static_cast<std::int64_t>(rate)) + " Hz"; }

private:
    double ratio_;
    soxr_t soxr_ = nullptr;
    std::vector<double> out_;
};

}  // namespace

struct SoundInput::Handle {
    SF_INFO info{};
    SNDFILE* sound = nullptr;
    MemoryFile memory;  // for a file that cannot be sought
    SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
    ~Handle() {
        if (sound != nullptr) sf_close(sound);
    }
};

SoundInput::SoundInput(const std::string& path) : path_(path), handle_(std::make_unique<Handle>()) {
    struct stat st {};
    const bool standard = path == kStandardStream;
    const bool regular = !standard && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 || ::fstat(fd, &st) != 0) throw Failure("cannot open " + quoted(path), errno_text(errno));
        file_.device = st.st_dev;
        file_.inode = st.st_ino;
        size_ = st.st_size;
        handle_->sound = sf_open_fd(fd, SFM_READ, &handle_->info, SF_TRUE);
    } else {
        InputFile whole = read_input(path);
        file_.device = whole.device;
        file_.inode = whole.inode;
        size_ = static_cast<std::int64_t>(whole.bytes.size());
        handle_->memory.bytes = std::move(whole.bytes);
        handle_->sound = sf_open_virtual(&handle_->io, SFM_READ, &handle_->info, &handle_->memory);
    }
    if (handle_->sound == nullptr) throw Failure("cannot decode " + shown_input(path), reason(nullptr));
}

SoundInput::~SoundInput() = default;

std::int64_t SoundInput::rate() const { return handle_->info.samplerate; }
int SoundInput::channels() const { return handle_->info.channels; }

std::string SoundInput::format() const {
    const SF_INFO& info = handle_->info;
    return format_name(info.format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO) + ", " +
           format_name(info.format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO) + ", " + std::to_string(info.channels) +
           (info.channels == 1 ? " channel, " : " channels, ") + std::to_string(info.samplerate) + " Hz";
}

ByteBuffer SoundInput::decode(std::int64_t rate, const std::function<void(const std::string&, bool)>& tell) {
    const SF_INFO& info = handle_->info;
    const auto channels = static_cast<sf_count_t>(info.channels);
    const bool resample = rate != 0 && rate != info.samplerate;
    const std::int64_t out_rate = resample ? rate : info.samplerate;
    if (resample && info.samplerate <= 0)
        throw Failure("cannot resample " + shown_input(path_),
                      "its rate is " + std::to_string(info.samplerate) + " Hz");

    // The length libsndfile reports (an estimate for some formats, none for
    // a stream) refuses a sound that is too long before decoding it, and
    // sizes the buffer at once, so that it is not moved as it grows.
    ByteBuffer out;
    std::size_t expected = 1 << 20;
    if (info.frames > 0 && info.frames < SF_COUNT_MAX) {
        const double samples = static_cast<double>(info.frames) * static_cast<double>(out_rate) / info.samplerate;
        if (samples > static_cast<double>(kMaxSamples) + 1.0) throw SampleSink::too_long(path_);
        expected = static_cast<std::size_t>(samples) + 64;
    }
    const std::size_t room = kInputHeaderSize + 2 * std::min(expected, static_cast<std::size_t>(kMaxSamples));
    if (!out.reserve(room)) throw SampleSink::no_room(path_, room);
    out.take(kInputHeaderSize);

    SampleSink sink(out, path_);
    std::unique_ptr<Resampler> resampler;
    if (resample) resampler = std::make_unique<Resampler>(info.samplerate, static_cast<double>(rate));
    const sf_count_t block = std::max<sf_count_t>(1, kBlockBytes / 8 / channels);
    std::vector<double> frames(static_cast<std::size_t>(block * channels));
    std::vector<double> mono(static_cast<std::size_t>(block));
    for (;;) {
        const sf_count_t got = sf_readf_double(handle_->sound, frames.data(), block);
        if (got <= 0) break;
        for (sf_count_t f = 0; f < got; ++f) {
            double sum = 0.0;
            for (sf_count_t c = 0; c < channels; ++c) sum += frames[static_cast<std::size_t>(f * channels + c)];
            mono[static_cast<std::size_t>(f)] = sum / static_cast<double>(channels);
        }
        if (resampler)
            resampler->put(mono.data(), static_cast<std::size_t>(got), sink);
        else
            sink.put(mono.data(), static_cast<std::size_t>(got));
    }
    if (sf_error(handle_->sound) != SF_ERR_NO_ERROR)
        throw Failure("cannot decode " + shown_input(path_), reason(handle_->sound));
    if (resampler) resampler->put(nullptr, 0, sink);

    if (channels > 1) tell(std::to_string(channels) + " channels mixed to mono (their mean)", false);
    if (resample)
        tell("resampled from " + std::to_string(info.samplerate) + " Hz to " + std::to_string(rate) + " Hz", false);
    if (sink.clipped() > 0)
        tell(std::to_string(sink.clipped()) + (sink.clipped() == 1 ? " sample" : " samples") +
                 " clipped to the 16-bit range",
             true);
    const auto header = wav_header(sink.samples(), out_rate);
    std::copy(header.begin(), header.end(), out.data());
    return out;
}

}  // namespace qdp
