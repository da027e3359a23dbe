#include "tools/kinds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tools/files.h"

namespace qdp {

namespace {

// Bytes that a kind's files hold at an offset.
struct Tag {
    std::size_t at;
    const char* bytes;  // "" for none
    std::size_t size;
};

struct Kind {
    FileKind kind;
    const char* name;
    Tag first;
    Tag second;
};

constexpr Tag kNone{0, "", 0};

// The signatures, as each format's description gives them.
constexpr std::array kKinds = {
    Kind{FileKind::qdp, "a QDP file", {0, "QDP\x1A", 4}, kNone},
    Kind{FileKind::wav, "a WAV sound file (RIFF/WAVE)", {0, "RIFF", 4}, {8, "WAVE", 4}},
    Kind{FileKind::wav, "a WAV sound file (RIFX/WAVE)", {0, "RIFX", 4}, {8, "WAVE", 4}},
    Kind{FileKind::rf64, "an RF64 sound file", {0, "RF64", 4}, {8, "WAVE", 4}},
    Kind{FileKind::rf64, "a BW64 sound file", {0, "BW64", 4}, {8, "WAVE", 4}},
    Kind{FileKind::wave64, "a Wave64 sound file", {0, "riff\x2E\x91\xCF\x11", 8}, kNone},
    Kind{FileKind::aiff, "an AIFF sound file", {0, "FORM", 4}, {8, "AIFF", 4}},
    Kind{FileKind::aiff, "an AIFF-C sound file", {0, "FORM", 4}, {8, "AIFC", 4}},
    Kind{FileKind::flac, "a FLAC sound file", {0, "fLaC", 4}, kNone},
    Kind{FileKind::ogg, "an Ogg sound file", {0, "OggS", 4}, kNone},
    Kind{FileKind::mp3, "an MP3 sound file (ID3 tag)", {0, "ID3", 3}, kNone},
    Kind{FileKind::au, "an AU sound file", {0, ".snd", 4}, kNone},
    Kind{FileKind::caf, "a CAF sound file", {0, "caff", 4}, kNone},
};

bool has(std::span<const std::uint8_t> head, const Tag& tag) {
    return tag.size == 0 || (head.size() >= tag.at + tag.size && std::memcmp(head.data() + tag.at, tag.bytes, tag.size) == 0);
}

// An MPEG audio frame header without a tag before it: eleven set sync bits,
// a version other than the reserved one and a layer other than none.
bool mpeg_frame(std::span<const std::uint8_t> head) {
    return head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && (head[1] & 0x18) != 0x08 &&
           (head[1] & 0x06) != 0;
}

constexpr Kind kMpegFrame{FileKind::mp3, "an MP3 sound file", kNone, kNone};

// The entry that names the file starting with `head`, or none.
const Kind* find_kind(std::span<const std::uint8_t> head) {
    for (const Kind& kind : kKinds)
        if (has(head, kind.first) && has(head, kind.second)) return &kind;
    return mpeg_frame(head) ? &kMpegFrame : nullptr;
}

constexpr std::size_t kHeadSize = 16;

}  // namespace

FileKind file_kind(std::span<const std::uint8_t> head) {
    const Kind* kind = find_kind(head);
    return kind == nullptr ? FileKind::other : kind->kind;
}

void refuse_replacing(const OutputTarget& output, FileKind own, const std::string& input) {
    const std::string& path = output.path;
    if (output.descriptor >= 0) return;
    // Not blocking on a FIFO, nor taking a terminal: only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    std::array<std::uint8_t, kHeadSize> head{};
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do got = ::pread(fd, head.data(), head.size(), 0);
        while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    if (got <= 0) return;
    // The input itself is refused later, with its own reason, --force or not.
    struct stat in {};
    if (input != kStandardStream && ::stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
        return;
    const Kind* kind = find_kind(std::span<const std::uint8_t>(head.data(), static_cast<std::size_t>(got)));
    if (kind == nullptr || kind->kind == own) return;
    throw Failure("cannot replace " + quoted(path), std::string("it is ") + kind->name + "; --force replaces it");
}

}  // namespace qdp
