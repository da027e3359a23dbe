// The converter's --decode: a sound file of any format libsndfile reads,
// mixed down to mono, resampled with libsoxr where a rate is asked for, and
// rounded to 16-bit samples, laid out as the plain file the converter reads
// (a 44-byte header, then the samples), so that it is encoded exactly as one.
// Only qdpack links this file; a build without the two libraries gets a
// stand-in that refuses --decode and names the packages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/files.h"

namespace qdp {

// False in a build without libsndfile and libsoxr.
bool decode_available();

// What --decode needs and this build lacks, as a Failure's why.
inline constexpr const char* kDecodePackages =
    "this qdpack was built without libsndfile and libsoxr (Debian: libsndfile1-dev libsoxr-dev)";

// The rates --rate takes: what a player may need, and what soxr is made for.
inline constexpr std::int64_t kLowestRate = 1000;
inline constexpr std::int64_t kHighestRate = 384000;

// A sound file opened for decoding, its format known.
class SoundInput {
public:
    // Opens `path` ("-" is standard input) and reads its format. Throws
    // Failure: "cannot open 'x'" for a file that cannot be read,
    // "cannot decode 'x'" with libsndfile's reason for one that is not sound.
    explicit SoundInput(const std::string& path);
    ~SoundInput();
    SoundInput(const SoundInput&) = delete;
    SoundInput& operator=(const SoundInput&) = delete;

    // The file as the converter's other checks see it: its length in bytes,
    // its device and inode (to refuse it as the output); no bytes.
    const InputFile& file() const { return file_; }
    std::int64_t file_size() const { return size_; }
    std::int64_t rate() const;
    int channels() const;
    // "FLAC (Free Lossless Audio Codec), Signed 16 bit PCM, 2 channels, 44100 Hz"
    std::string format() const;

    // Decodes the whole sound: the channels' mean, at `rate` Hz (0: the
    // file's own, with no resampling), rounded to 16 bits (halves away from
    // zero) and clipped. Each fact worth telling (channels mixed, rate
    // changed, samples clipped) goes to `tell` as one line, without its
    // prefix. `threads` decode a long sound side by side (0: as many as the
    // library's runs use); the result is the same whatever their number.
    // Throws Failure for a sound longer than a conversion holds (found while
    // decoding, before the search), for a FLAC or PCM file that decodes to
    // fewer frames than it gives (damaged), for memory that the decoding
    // cannot have (naming how much), and for a read that fails. A lossy
    // decoder's damaged frames are warnings. While libsndfile runs (here and
    // in the constructor) standard error is captured, so that the decoding
    // libraries' own lines never reach it: one SoundInput at a time.
    ByteBuffer decode(std::int64_t rate, const std::function<void(const std::string& fact, bool warning)>& tell,
                      unsigned threads = 0);

    struct Handle;

private:
    ByteBuffer decode_all(std::int64_t rate, const std::function<void(const std::string& fact, bool warning)>& tell,
                          unsigned threads);

    std::string path_;
    InputFile file_;
    std::int64_t size_ = 0;
    std::unique_ptr<Handle> handle_;
};

}  // namespace qdp
