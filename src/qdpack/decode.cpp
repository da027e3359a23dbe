// --decode with libsndfile (reading every format it knows) and libsoxr
// (resampling, its high-quality recipe). Both work in blocks, so the sound
// is never held whole before it is 16-bit: what stays is the plain file the
// converter reads, and a block or two of each stage.
//
// Decoding a long FLAC file takes longer than the search that follows, so
// the sound is cut into segments of a fixed number of frames, decoded and
// resampled side by side where the format seeks to the frame. soxr's output
// depends, in its last bits, on where its input starts (it computes in
// blocks counted from its first sample), so the cut never depends on the
// thread count: each segment is resampled from its own start, with enough of
// its neighbours' sound on both sides that its own output is whole, and a
// file that must be read as one stream is cut in the same places. The
// result is the same bytes however many threads decode it, and, but for a
// rare unit, those of the whole sound resampled at once.
//
// The decoding libraries do not all check their allocations, nor keep quiet
// on standard error: what a decoding needs is had before it starts (see
// docs/decode.md), and what they write there is captured and told in the
// tool's own words.
#include "qdpack/decode.h"

#include <sndfile.h>
#include <soxr.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "qdp/qdp.h"
#include "tools/wav.h"

namespace qdp {

bool decode_available() { return true; }

namespace {

// The bytes of the sound: a regular file read where it lies, or a file that
// cannot be sought (a pipe, standard input) read whole first, since most
// formats must be sought. Each libsndfile handle reads it through a cursor
// of its own, so that handles on one source can decode side by side.
struct Source {
    int fd = -1;
    ByteBuffer bytes;  // where fd is -1
    sf_count_t size = 0;
};

struct Cursor {
    const Source* source;
    sf_count_t at = 0;
};

sf_count_t source_length(void* user) { return static_cast<Cursor*>(user)->source->size; }

sf_count_t source_seek(sf_count_t offset, int whence, void* user) {
    auto& cursor = *static_cast<Cursor*>(user);
    const sf_count_t size = cursor.source->size;
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cursor.at : size;
    cursor.at = std::clamp<sf_count_t>(base + offset, 0, size);
    return cursor.at;
}

sf_count_t source_read(void* to, sf_count_t count, void* user) {
    auto& cursor = *static_cast<Cursor*>(user);
    const Source& source = *cursor.source;
    const sf_count_t wanted = std::clamp<sf_count_t>(source.size - cursor.at, 0, count);
    if (source.fd < 0) {
        std::memcpy(to, source.bytes.data() + cursor.at, static_cast<std::size_t>(wanted));
        cursor.at += wanted;
        return wanted;
    }
    // pread: the handles share the descriptor, not a file offset.
    sf_count_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::pread(source.fd, static_cast<char*>(to) + got, static_cast<std::size_t>(wanted - got),
                                  static_cast<off_t>(cursor.at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    cursor.at += got;
    return got;
}

sf_count_t source_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t source_tell(void* user) { return static_cast<Cursor*>(user)->at; }

SF_VIRTUAL_IO source_io{source_length, source_seek, source_read, source_write, source_tell};

// A libsndfile handle on a source, with its own cursor.
struct Sound {
    Cursor cursor;
    SF_INFO info{};
    SNDFILE* sound = nullptr;
    explicit Sound(const Source& source) : cursor{&source} {
        sound = sf_open_virtual(&source_io, SFM_READ, &info, &cursor);
    }
    ~Sound() {
        if (sound != nullptr) sf_close(sound);
    }
    Sound(const Sound&) = delete;
    Sound& operator=(const Sound&) = delete;
};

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

// Frames read at a time: a quarter of a MiB of doubles, whatever the
// channels, for each thread that decodes.
constexpr sf_count_t kBlockBytes = 1 << 18;

// A segment's own frames: about 6 s at 44.1 kHz, so that a long sound makes
// a few for each thread, each worth its seek and its resampler's start.
constexpr sf_count_t kSegmentFrames = 1 << 18;

// The frames a resampled segment reads on each side of its own, for each
// unit of the rate's fall: soxr's filters reach less than a fifth of that,
// even at the lowest output rate.
constexpr sf_count_t kOverlapFrames = 1024;

// What a handle that decodes needs besides its thread's stack, estimated
// high (about twice the 2.5 MB measured for stereo FLAC): libsndfile's and
// the codec's state (libFLAC's buffers grow with the channels), the mixed
// blocks, and a resampler with its output block.
std::size_t handle_bytes(int channels) {
    return (std::size_t{3} << 20) + static_cast<std::size_t>(std::max(channels, 1)) * (std::size_t{1} << 20);
}

// A decoding thread's stack: the libraries keep their buffers on the heap,
// and the default (often 8 MiB) would make a memory cap's room for handles
// go to stacks.
constexpr std::size_t kWorkerStack = std::size_t{2} << 20;

// Kept free beyond the handles, for the small allocations around them.
constexpr std::size_t kSpareBytes = std::size_t{4} << 20;

// Whether `bytes` of memory can be had now under the process's limits (an
// address-space or data cap, a system that does not overcommit). libsndfile
// does not check every allocation (a failed one is a crash inside its FLAC
// reader), so what a decoding needs is had before it starts. The block is
// mapped and unmapped at once, never touched.
bool memory_available(std::size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) return false;
    ::munmap(block, bytes);
    return true;
}

// What the C library may reserve for a thread's own memory pool when the
// thread first allocates: glibc maps twice its 64 MiB heap to align it, then
// keeps half. The pool outlives the thread, so a cap's room that pools take
// is not there for the allocations after them.
constexpr std::size_t kThreadPoolBytes = std::size_t{128} << 20;

// The handles that can decode side by side, `wanted` at most: as many as
// the memory there is allows, each beyond the caller's with a thread's
// stack and pool.
unsigned affordable_handles(unsigned wanted, int channels) {
    for (unsigned n = wanted; n > 1; --n)
        if (memory_available(n * handle_bytes(channels) + (n - 1) * (kWorkerStack + kThreadPoolBytes) + kSpareBytes))
            return n;
    return 1;
}

// Threads with a stack of `stack` bytes that run `work` (which throws
// nothing); joined when this goes. A thread the system will not start is
// not started.
class Threads {
public:
    Threads(std::size_t stack, std::function<void()> work) : stack_(stack), work_(std::move(work)) {}
    ~Threads() { join(); }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    bool start() {
        pthread_attr_t attributes;
        if (::pthread_attr_init(&attributes) != 0) return false;
        pthread_t thread{};
        const bool started = ::pthread_attr_setstacksize(&attributes, stack_) == 0 &&
                             ::pthread_create(&thread, &attributes, &run, &work_) == 0;
        ::pthread_attr_destroy(&attributes);
        if (!started) return false;
        try {
            threads_.push_back(thread);
        } catch (...) {
            ::pthread_join(thread, nullptr);
            throw;
        }
        return true;
    }

    void join() {
        for (const pthread_t thread : threads_) ::pthread_join(thread, nullptr);
        threads_.clear();
    }

private:
    static void* run(void* work) {
        (*static_cast<std::function<void()>*>(work))();
        return nullptr;
    }
    std::size_t stack_;
    std::function<void()> work_;
    std::vector<pthread_t> threads_;
};

// What the decoding libraries wrote to standard error: libmpg123 writes its
// complaints there, and libsndfile gives no way to turn them off. While a
// library call runs, the descriptor is a pipe, read by a thread of its own
// that counts the lines and keeps the first error; the tool then says what
// they mean in its own words. Where the pipe or the thread cannot be had,
// nothing is captured.
struct Heard {
    std::int64_t errors = 0;
    std::string first_error;  // without the library's source place

    void add(const Heard& more) {
        if (errors == 0) first_error = more.first_error;
        errors += more.errors;
    }
};

// A pipe whose ends close on exec; macOS lacks pipe2, and this process
// starts no program for a descriptor to leak into between the two calls.
bool close_on_exec_pipe(int (&ends)[2]) {
#if defined(__APPLE__)
    if (::pipe(ends) != 0) return false;
    for (int end : ends) ::fcntl(end, F_SETFD, FD_CLOEXEC);
    return true;
#else
    return ::pipe2(ends, O_CLOEXEC) == 0;
#endif
}

class LibraryLines {
public:
    // Standard error is the process's: one capture at a time (files
    // converted side by side decode one after another).
    LibraryLines() : held_(capture_lock()) {
        int ends[2];
        std::fflush(stderr);
        if (!close_on_exec_pipe(ends)) return;
        // With a standard descriptor closed, the pipe would take its place.
        if (ends[0] <= 2 || ends[1] <= 2) {
            ::close(ends[0]);
            ::close(ends[1]);
            return;
        }
        read_end_ = ends[0];
        saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || !reader_.start() || ::dup2(ends[1], 2) < 0) {
            ::close(ends[1]);
            restore();
            return;
        }
        ::close(ends[1]);
        capturing_ = true;
    }
    ~LibraryLines() { restore(); }
    LibraryLines(const LibraryLines&) = delete;
    LibraryLines& operator=(const LibraryLines&) = delete;

    // Ends the capture: what was heard.
    Heard stop() {
        restore();
        return heard_;
    }

private:
    // Puts standard error back, which closes the pipe's last write end and
    // ends the reader.
    void restore() {
        if (capturing_) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            capturing_ = false;
        }
        if (saved_ >= 0) ::close(saved_);
        saved_ = -1;
        reader_.join();
        if (read_end_ >= 0) ::close(read_end_);
        read_end_ = -1;
        if (held_.owns_lock()) held_.unlock();
    }

    static std::mutex& capture_lock() {
        static std::mutex lock;
        return lock;
    }

    void read_lines() {
        std::string line;
        // Whatever the library writes comes through in pieces of a pipe's
        // read, each handled whole before the next.
        std::string block(kPipeRead, '\0');
        for (;;) {
            const ssize_t n = ::read(read_end_, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (const char byte : std::string_view(block.data(), static_cast<std::size_t>(n))) {
                if (byte != '\n') {
                    // A line is kept to a sentence's length.
                    if (line.size() < kLineKept) line += byte;
                    continue;
                }
                take(line);
                line.clear();
            }
        }
        if (!line.empty()) take(line);
    }
    static constexpr std::size_t kPipeRead = 4096;
    static constexpr std::size_t kLineKept = 200;

    // "[src/libmpg123/layer3.c:...] error: dequantization failed!" is an
    // error, "dequantization failed"; warnings and notices are left out.
    void take(const std::string& line) {
        std::string text = line;
        if (!text.empty() && text.front() == '[' && text.find("] ") != std::string::npos)
            text.erase(0, text.find("] ") + 2);
        if (text.rfind("error: ", 0) != 0) return;
        text.erase(0, 7);
        while (!text.empty() && (text.back() == '!' || text.back() == '.' || text.back() == ' ')) text.pop_back();
        if (heard_.errors++ == 0) heard_.first_error = text;
    }

    static constexpr std::size_t kReaderStack = std::size_t{256} << 10;
    int read_end_ = -1;
    int saved_ = -1;
    bool capturing_ = false;
    Heard heard_;
    Threads reader_{kReaderStack, [this] { read_lines(); }};
    std::unique_lock<std::mutex> held_;
};

// The output samples soxr makes at a time: a fixed block, whatever the rate.
constexpr std::size_t kResampledBlock = 1 << 14;

// A buffer of `count` doubles for `what`; refused, an AllocationError that
// says what it was for and how much.
std::vector<double> doubles(std::size_t count, const char* what) {
    try {
        return std::vector<double>(count);
    } catch (const std::bad_alloc&) {
        throw AllocationError(count * sizeof(double), what);
    }
}

sf_count_t round_up(sf_count_t value, sf_count_t step) { return (value + step - 1) / step * step; }

// Where the sound is cut, in its frames. A segment's own output starts at
// its first frame's time, and a segment starts where that time is a whole
// output sample: its frames are a multiple of the rate's step (its
// denominator, in lowest terms), and so is its overlap.
struct Cut {
    std::int64_t up = 1;  // output samples for `down` frames
    std::int64_t down = 1;
    sf_count_t segment = kSegmentFrames;
    sf_count_t overlap = 0;

    Cut() = default;
    Cut(std::int64_t from, std::int64_t to)
        : up(to / std::gcd(from, to)),
          down(from / std::gcd(from, to)),
          segment(round_up(kSegmentFrames, down)),
          overlap(round_up(kOverlapFrames * std::max<std::int64_t>(1, (from + to - 1) / to), down)) {}

    sf_count_t start(sf_count_t k) const { return k * segment; }
    // The frames segment k reads (the sound may end before the last).
    sf_count_t first_read(sf_count_t k) const { return std::max<sf_count_t>(0, start(k) - overlap); }
    sf_count_t end_read(sf_count_t k) const { return start(k + 1) + overlap; }
    std::int64_t output_at(sf_count_t frame) const { return frame / down * up; }
};

// Cut formats whose handles seek to the very frame and then decode what a
// stream would: plain PCM and float in any container, and FLAC (its subtypes
// are these too). A lossy decoder's state after a seek is not the stream's.
bool seeks_exactly(int format) {
    const int type = format & SF_FORMAT_TYPEMASK;
    if (type == SF_FORMAT_OGG || type == SF_FORMAT_MPEG) return false;
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE: return true;
        default: return false;
    }
}

// The bytes of a frame in a plain PCM or float subtype; 0 for the others.
sf_count_t frame_bytes(const SF_INFO& info) {
    static constexpr std::pair<int, int> kWidths[] = {
        {SF_FORMAT_PCM_S8, 1}, {SF_FORMAT_PCM_U8, 1}, {SF_FORMAT_PCM_16, 2}, {SF_FORMAT_PCM_24, 3},
        {SF_FORMAT_PCM_32, 4}, {SF_FORMAT_FLOAT, 4},  {SF_FORMAT_DOUBLE, 8},
    };
    for (const auto& [subtype, width] : kWidths)
        if ((info.format & SF_FORMAT_SUBMASK) == subtype) return static_cast<sf_count_t>(width) * info.channels;
    return 0;
}

// The frames a PCM file's header claims where the file is shorter than
// that: libsndfile then gives the frames that are there, and says so only
// in its log ("data : 441000 (should be 220478)", "SSND : ..."). A size of
// 0, or 0x7FFFF000 and more, is what writers that could not seek back put
// there (0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFF000), not a claim. -1 where there
// is no such claim.
sf_count_t claimed_frames(SNDFILE* sound, const SF_INFO& info) {
    const sf_count_t width = frame_bytes(info);
    if (width == 0) return -1;
    std::vector<char> log(1 << 14);
    sf_command(sound, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    log.back() = '\0';
    for (const char* chunk : {"\ndata : ", "\nSSND : "}) {
        const char* at = std::strstr(log.data(), chunk);
        if (at == nullptr) continue;
        long long size = 0;
        long long real = 0;
        if (std::sscanf(at + std::strlen(chunk), "%lld (should be %lld)", &size, &real) != 2) continue;
        if (size <= real || size >= 0x7FFFF000LL) continue;
        return static_cast<sf_count_t>(size) / width;
    }
    return -1;
}

// Reads frames from a handle and mixes them down to mono (their mean).
class MonoReader {
public:
    MonoReader(SNDFILE* sound, int channels)
        : sound_(sound),
          channels_(channels),
          block_(std::max<sf_count_t>(1, kBlockBytes / 8 / channels)),
          frames_(doubles(static_cast<std::size_t>(block_ * channels), "a block of decoded frames")),
          mono_(doubles(static_cast<std::size_t>(block_), "a block of mixed frames")) {}

    // Up to `most` frames (a block at most); none at the end or on an error.
    std::span<const double> read(sf_count_t most) {
        const sf_count_t got = sf_readf_double(sound_, frames_.data(), std::min(most, block_));
        if (got <= 0) return {};
        const auto channels = static_cast<std::size_t>(channels_);
        for (std::size_t f = 0; f < static_cast<std::size_t>(got); ++f) {
            double sum = 0.0;
            for (std::size_t c = 0; c < channels; ++c) sum += frames_[f * channels + c];
            mono_[f] = sum / static_cast<double>(channels);
        }
        return {mono_.data(), static_cast<std::size_t>(got)};
    }
    sf_count_t block() const { return block_; }

private:
    SNDFILE* sound_;
    int channels_;
    sf_count_t block_;
    std::vector<double> frames_;
    std::vector<double> mono_;
};

// Turns the mono sound, on libsndfile's scale (full scale is 1), into the
// plain file's 16-bit samples, each at its place after the header. Written
// side by side, it has its room made beforehand; written by one thread, it
// grows.
class SampleSink {
public:
    SampleSink(ByteBuffer& out, const std::string& path, bool grows) : out_(out), path_(path), grows_(grows) {}

    void put(std::int64_t index, const double* values, std::size_t count) {
        make_room(index + static_cast<std::int64_t>(count));
        std::uint8_t* at = out_.data() + kInputHeaderSize + 2 * static_cast<std::size_t>(index);
        std::int64_t clipped = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto bits = static_cast<std::uint16_t>(sample(values[i], clipped));
            at[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
            at[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        }
        if (clipped > 0) clipped_ += clipped;
    }

    std::int64_t clipped() const { return clipped_; }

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
    // Rounded to the nearest integer, halves away from zero, and clipped;
    // NaN (a float file may hold it) is silence, and counts as clipped.
    static std::int16_t sample(double value, std::int64_t& clipped) {
        const double scaled = std::round(value * 32768.0);
        if (scaled >= -32768.0 && scaled <= 32767.0) return static_cast<std::int16_t>(scaled);
        ++clipped;
        if (std::isnan(scaled)) return 0;
        return scaled < 0 ? std::int16_t{-32768} : std::int16_t{32767};
    }

    void make_room(std::int64_t samples) {
        if (samples > kMaxSamples) throw too_long(path_);
        const std::size_t needed = kInputHeaderSize + 2 * static_cast<std::size_t>(samples);
        if (needed <= out_.capacity()) return;
        // The room made beforehand comes from the length libsndfile
        // reported, which the segments' reads have held the sound to.
        if (!grows_) throw Failure("cannot decode " + shown_input(path_), "it is longer than its header says");
        // Geometric growth, in place where the system can (see ByteBuffer).
        const std::size_t most = kInputHeaderSize + 2 * static_cast<std::size_t>(kMaxSamples);
        const std::size_t room = std::min(std::max(needed, 2 * out_.capacity()), most);
        if (!out_.reserve(room)) throw no_room(path_, room);
    }

    ByteBuffer& out_;
    const std::string& path_;
    bool grows_;
    std::atomic<std::int64_t> clipped_ = 0;
};

struct Rates {
    double from;
    double to;
};

// libsoxr's resampler for one channel of doubles, freed at the end.
class Resampler {
public:
    explicit Resampler(Rates rates) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        // In double precision a segment's 16-bit samples are those of the
        // whole sound resampled at once wherever its cut keeps the phase of
        // soxr's inner stages (in single precision one in a few hundred was
        // a unit off even there), for up to a third more time on one thread.
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_DOUBLE_PRECISION);
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(rates.from, rates.to, 1, &error, &io, &quality, nullptr);
        if (error != nullptr)
            throw Failure("cannot resample from " + rate_text(rates.from) + " to " + rate_text(rates.to), error);
    }
    ~Resampler() { soxr_delete(soxr_); }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Resamples `count` values, handing what it makes to `take(values,
    // count)` a block at a time, so that the memory it takes does not grow
    // with the rate's rise; none (null) is the end of the sound, which drains
    // what the filter still holds.
    template <class Take>
    void put(const double* values, std::size_t count, Take&& take) {
        const bool end = values == nullptr;
        for (;;) {
            std::size_t used = 0;
            std::size_t made = 0;
            const soxr_error_t error = soxr_process(soxr_, values, count, &used, out_.data(), out_.size(), &made);
            if (error != nullptr) throw Failure("cannot resample", error);
            take(out_.data(), made);
            if (end) {
                if (made == 0) return;
                continue;
            }
            values += used;
            count -= used;
            // A full output block may have left more behind.
            if (count == 0 && made < out_.size()) return;
        }
    }

    static std::string rate_text(double rate) { return std::to_string(static_cast<std::int64_t>(rate)) + " Hz"; }

private:
    soxr_t soxr_ = nullptr;
    std::vector<double> out_ = doubles(kResampledBlock, "a resampled block");
};

// One segment of the output: fed the sound from its first read on (and
// resampled from there, where a rate is asked for), it keeps the output of
// its own frames, and the last one all that follows.
class Segment {
public:
    Segment(const Cut& cut, sf_count_t k, const std::optional<Rates>& rates, SampleSink& sink)
        : first_read_(cut.first_read(k)),
          end_read_(cut.end_read(k)),
          start_(cut.start(k)),
          end_(cut.start(k + 1)),
          made_at_(cut.output_at(first_read_)),
          own_at_(cut.output_at(start_)),
          own_end_(cut.output_at(end_)),
          sink_(sink) {
        if (rates) resampler_ = std::make_unique<Resampler>(*rates);
    }

    sf_count_t first_read() const { return first_read_; }
    sf_count_t end_read() const { return end_read_; }
    sf_count_t start() const { return start_; }
    sf_count_t end() const { return end_; }

    // The next `count` frames, mixed, in the order of the sound.
    void put(const double* values, std::size_t count) {
        if (resampler_)
            resampler_->put(values, count, [this](const double* made, std::size_t n) { keep(made, n); });
        else
            keep(values, count);
    }

    // After the last frame it reads: drains the resampler and returns where
    // the segment's output ends. Before the drain, a last segment (the sound
    // ending among its own frames) has made nothing past its own end.
    std::int64_t finish(bool last) {
        last_ = last;
        if (resampler_) resampler_->put(nullptr, 0, [this](const double* made, std::size_t n) { keep(made, n); });
        return last ? std::max(made_at_, own_at_) : own_end_;
    }

private:
    // `count` values made, from output sample made_at_ on.
    void keep(const double* made, std::size_t count) {
        const std::int64_t made_end = made_at_ + static_cast<std::int64_t>(count);
        const std::int64_t from = std::max(made_at_, own_at_);
        const std::int64_t to = last_ ? made_end : std::min(made_end, own_end_);
        if (from < to) sink_.put(from, made + (from - made_at_), static_cast<std::size_t>(to - from));
        made_at_ = made_end;
    }

    sf_count_t first_read_, end_read_, start_, end_;
    std::int64_t made_at_, own_at_, own_end_;
    bool last_ = false;
    SampleSink& sink_;
    std::unique_ptr<Resampler> resampler_;
};

// What a decoding made: its output samples, and the frames it read.
struct Decoded {
    std::int64_t samples = 0;
    sf_count_t frames = 0;
};

// One handle read from start to end, its segments cut as they pass (two at
// once where their reads overlap).
Decoded decode_stream(Sound& sound, const std::string& path, const Cut& cut, const std::optional<Rates>& rates,
                      SampleSink& sink) {
    MonoReader reader(sound.sound, sound.info.channels);
    std::deque<Segment> open;
    sf_count_t next = 0;
    sf_count_t at = 0;
    std::int64_t samples = 0;
    for (;;) {
        const std::span<const double> block = reader.read(reader.block());
        if (block.empty()) break;
        const sf_count_t until = at + static_cast<sf_count_t>(block.size());
        while (cut.first_read(next) < until) open.emplace_back(cut, next++, rates, sink);
        for (Segment& segment : open) {
            const sf_count_t from = std::max(at, segment.first_read());
            const sf_count_t to = std::min(until, segment.end_read());
            if (from < to) segment.put(block.data() + (from - at), static_cast<std::size_t>(to - from));
        }
        while (!open.empty() && open.front().end_read() <= until) {
            samples = open.front().finish(false);
            open.pop_front();
        }
        at = until;
    }
    if (sf_error(sound.sound) != SF_ERR_NO_ERROR)
        throw Failure("cannot decode " + shown_input(path), reason(sound.sound));
    // A segment that starts where the sound has ended has no output.
    for (Segment& segment : open)
        if (segment.start() < at) samples = segment.finish(at <= segment.end());
    return {samples, at};
}

// The segments decoded side by side by up to `handles` handles, each on a
// thread of its own (the caller's among them) that seeks to them, the
// output written in place. A handle that cannot be opened (for want of
// memory: the first one opened) leaves its share to the others. False
// where not every segment was decoded, above all where one comes up short
// (the sound is shorter than the length libsndfile gave): then the stream
// tells how much there is.
bool decode_segments(const Source& source, sf_count_t frames, const Cut& cut, const std::optional<Rates>& rates,
                     SampleSink& sink, unsigned handles, std::int64_t& samples) {
    const sf_count_t count = (frames + cut.segment - 1) / cut.segment;
    std::atomic<sf_count_t> next = 0;
    std::atomic<sf_count_t> finished = 0;
    std::atomic<bool> stop = false;
    std::mutex failing;
    std::exception_ptr failure;
    const std::function<void()> work = [&] {
        try {
            Sound sound(source);
            if (sound.sound == nullptr) return;
            if (sound.info.frames != frames) {
                stop = true;
                return;
            }
            MonoReader reader(sound.sound, sound.info.channels);
            for (sf_count_t k = next++; k < count && !stop; k = next++) {
                const sf_count_t first = cut.first_read(k);
                const sf_count_t end = std::min(frames, cut.end_read(k));
                if (sf_seek(sound.sound, first, SEEK_SET) != first) {
                    stop = true;
                    return;
                }
                Segment segment(cut, k, rates, sink);
                for (sf_count_t at = first; at < end;) {
                    const std::span<const double> block = reader.read(end - at);
                    if (block.empty()) {
                        stop = true;
                        return;
                    }
                    segment.put(block.data(), block.size());
                    at += static_cast<sf_count_t>(block.size());
                }
                const std::int64_t segment_end = segment.finish(k == count - 1);
                if (k == count - 1) samples = segment_end;
                ++finished;
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failing);
            if (!failure) failure = std::current_exception();
            stop = true;
        }
    };
    {
        // A thread the system will not start leaves its share to the others.
        Threads helpers(kWorkerStack, work);
        for (unsigned i = 1; i < handles; ++i)
            if (!helpers.start()) break;
        work();
    }
    if (failure) std::rethrow_exception(failure);
    return finished == count;
}

// The frames of an MPEG audio frame, by its layer (and, for layer III, its
// version, which the rate tells).
sf_count_t mpeg_frame_length(const SF_INFO& info) {
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_MPEG_LAYER_I: return 384;
        case SF_FORMAT_MPEG_LAYER_II: return 1152;
        default: return info.samplerate >= 32000 ? 1152 : 576;
    }
}

std::string seconds_text(double seconds) { return decimals(seconds, 2) + " s"; }

}  // namespace

struct SoundInput::Handle {
    Source source;
    std::unique_ptr<Sound> sound;
    Heard heard;  // the library's errors on opening, told with the decoding's
    ~Handle() {
        sound.reset();
        if (source.fd >= 0) ::close(source.fd);
    }
};

namespace {

// libsndfile's reason for a file it cannot open. Its MP3 reader gives one
// about the file's kind whatever went wrong, which misleads for a file too
// short or too damaged to hold a frame.
std::string open_reason(std::int64_t size) {
    std::string why = reason(nullptr);
    if (why.rfind("File does not exist or is not a regular file", 0) == 0)
        why = "no sound could be decoded from its " + std::to_string(size) +
              " bytes (it is cut short or damaged before its first whole frame)";
    return why;
}

// A lossy decoder goes on past a damaged frame, as users of these formats
// expect; what it reported, and a sound shorter than its header gave, are
// warnings that say how much.
void tell_damage(const SF_INFO& info, const Heard& heard, std::int64_t frames,
                 const std::function<void(const std::string&, bool)>& tell) {
    const bool mpeg = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    const double rate = info.samplerate > 0 ? info.samplerate : 1;
    if (heard.errors > 0) {
        std::string text = "the decoder found " + std::to_string(heard.errors) +
                           (heard.errors == 1 ? " damaged place" : " damaged places") + " (the first: " +
                           quoted(heard.first_error) + ")";
        if (mpeg) {
            const sf_count_t lost = heard.errors * mpeg_frame_length(info);
            text += ", each a frame skipped or made silent: about " + std::to_string(lost) + " of " +
                    std::to_string(frames) + " frames, " + seconds_text(static_cast<double>(lost) / rate);
        }
        tell(text, true);
    }
    const bool known = info.frames > 0 && info.frames < SF_COUNT_MAX;
    // An MP3's length is its header's count of frames, rounded to a whole
    // frame, an Ogg file's its last page's place; less than that decoded is
    // a sound whose damaged pages or frames were skipped, or that was cut.
    const sf_count_t slack = mpeg ? 2 * mpeg_frame_length(info) : 0;
    if (known && !seeks_exactly(info.format) && frames + slack < info.frames)
        tell("the sound ends early: " + std::to_string(frames) + " of the " + std::to_string(info.frames) +
                 " frames its header gives were decoded, " +
                 seconds_text(static_cast<double>(info.frames - frames) / rate) +
                 " skipped (the file is damaged or cut short)",
             true);
}

}  // namespace

SoundInput::SoundInput(const std::string& path) : path_(path), handle_(std::make_unique<Handle>()) {
    struct stat st {};
    const bool standard = path == kStandardStream;
    const bool regular = !standard && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    Source& source = handle_->source;
    if (regular) {
        source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (source.fd < 0 || ::fstat(source.fd, &st) != 0)
            throw Failure("cannot open " + quoted(path), errno_text(errno));
        file_.device = st.st_dev;
        file_.inode = st.st_ino;
        size_ = st.st_size;
    } else {
        InputFile whole = read_input(path);
        file_.device = whole.device;
        file_.inode = whole.inode;
        size_ = static_cast<std::int64_t>(whole.bytes.size());
        source.bytes = std::move(whole.bytes);
    }
    source.size = size_;
    LibraryLines lines;
    handle_->sound = std::make_unique<Sound>(source);
    handle_->heard = lines.stop();
    if (handle_->sound->sound == nullptr) throw Failure("cannot decode " + shown_input(path), open_reason(size_));
}

SoundInput::~SoundInput() = default;

std::int64_t SoundInput::rate() const { return handle_->sound->info.samplerate; }
int SoundInput::channels() const { return handle_->sound->info.channels; }

std::string SoundInput::format() const {
    const SF_INFO& info = handle_->sound->info;
    return format_name(info.format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO) + ", " +
           format_name(info.format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO) + ", " + std::to_string(info.channels) +
           (info.channels == 1 ? " channel, " : " channels, ") + std::to_string(info.samplerate) + " Hz";
}

ByteBuffer SoundInput::decode(std::int64_t rate, const std::function<void(const std::string&, bool)>& tell,
                              unsigned threads) {
    const std::string shown = shown_input(path_);
    try {
        return decode_all(rate, tell, threads);
    } catch (const AllocationError& refused) {
        throw Failure("cannot decode " + shown, "the memory for " + refused.purpose + " (" +
                                                    std::to_string(refused.bytes) + " bytes) could not be had");
    } catch (const std::bad_alloc&) {
        throw Failure("cannot decode " + shown, "the system refused a small allocation that its decoding needed");
    }
}

ByteBuffer SoundInput::decode_all(std::int64_t rate, const std::function<void(const std::string&, bool)>& tell,
                                  unsigned threads) {
    const SF_INFO& info = handle_->sound->info;
    const bool resample = rate != 0 && rate != info.samplerate;
    const std::int64_t out_rate = resample ? rate : info.samplerate;
    if (resample && info.samplerate <= 0)
        throw Failure("cannot resample " + shown_input(path_),
                      "its rate is " + std::to_string(info.samplerate) + " Hz");

    // The length libsndfile reports (exact for PCM and FLAC, an estimate for
    // other formats, none for a stream) sizes the buffer at once, so that it
    // is not moved as it grows and segments can be written in place. A
    // length past what a conversion holds, or one whose memory cannot be
    // had, is not believed before the sound is decoded: the buffer grows,
    // and only what decodes can be too long.
    ByteBuffer out;
    const bool known = info.frames > 0 && info.frames < SF_COUNT_MAX;
    const bool exact = known && seeks_exactly(info.format);
    bool presized = false;
    if (known) {
        const double samples = static_cast<double>(info.frames) * static_cast<double>(out_rate) / info.samplerate;
        // A PCM file's frames are those its bytes hold (libsndfile counts no
        // more), so one that is too long is refused before it is decoded.
        const bool held = frame_bytes(info) != 0 && (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC;
        if (held && samples > static_cast<double>(kMaxSamples) + 1.0) throw SampleSink::too_long(path_);
        if (samples <= static_cast<double>(kMaxSamples))
            presized = out.reserve(kInputHeaderSize + 2 * (static_cast<std::size_t>(samples) + 64));
    }
    if (!presized) {
        const std::size_t room = kInputHeaderSize + 2 * (std::size_t{1} << 20);
        if (!out.reserve(room)) throw SampleSink::no_room(path_, room);
    }
    out.take(kInputHeaderSize);

    const Cut cut = resample ? Cut(info.samplerate, rate) : Cut();
    std::optional<Rates> rates;
    if (resample) rates = Rates{static_cast<double>(info.samplerate), static_cast<double>(rate)};
    if (threads == 0) threads = default_threads();
    LibraryLines lines;
    // Side by side where the length is known and the format seeks to the
    // frame, with as many handles as the memory allows; one handle reads the
    // stream, which cuts the same segments.
    Decoded decoded;
    std::int64_t clipped = 0;
    bool done = false;
    const sf_count_t segments = (info.frames + cut.segment - 1) / cut.segment;
    if (threads > 1 && presized && info.seekable && seeks_exactly(info.format) && info.frames > cut.segment) {
        const unsigned handles =
            affordable_handles(static_cast<unsigned>(std::min<sf_count_t>(threads, segments)), info.channels);
        if (handles > 1) {
            SampleSink sink(out, path_, false);
            done = decode_segments(handle_->source, info.frames, cut, rates, sink, handles, decoded.samples);
            decoded.frames = info.frames;
            clipped = sink.clipped();
        }
    }
    if (!done) {
        const std::size_t needed = handle_bytes(info.channels) + kSpareBytes;
        if (!memory_available(needed)) throw AllocationError(needed, "its decoder");
        SampleSink sink(out, path_, true);
        decoded = decode_stream(*handle_->sound, path_, cut, rates, sink);
        clipped = sink.clipped();
    }
    Heard heard = handle_->heard;
    heard.add(lines.stop());
    // A sound whose length is known exactly and that decodes short is
    // damaged, and converting the part that decodes would lose the rest
    // unseen.
    const sf_count_t claimed = exact ? std::max(info.frames, claimed_frames(handle_->sound->sound, info)) : 0;
    if (decoded.frames < claimed)
        throw Failure("cannot decode " + shown_input(path_), "the file is damaged: " + std::to_string(decoded.frames) +
                                                                 " of " + std::to_string(claimed) + " frames decoded");
    out.take(2 * static_cast<std::size_t>(decoded.samples));

    if (info.channels > 1) tell(std::to_string(info.channels) + " channels mixed to mono (their mean)", false);
    if (resample)
        tell("resampled from " + std::to_string(info.samplerate) + " Hz to " + std::to_string(rate) + " Hz", false);
    tell_damage(info, heard, decoded.frames, tell);
    if (clipped > 0)
        tell(std::to_string(clipped) + (clipped == 1 ? " sample" : " samples") + " clipped to the 16-bit range", true);
    const auto header = wav_header(decoded.samples, out_rate);
    std::copy(header.begin(), header.end(), out.data());
    return out;
}

}  // namespace qdp
