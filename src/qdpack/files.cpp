/*
 * Reads an input whole into memory and builds an output so that a regular file takes its name only
 * once complete. read_input measures the opened file, picks a reader by its kind and keeps the
 * device and inode, which refuse_input_as_output compares with those of the output path. An
 * OutputFile is constructed, written in order and then committed; destroyed before that, it drops
 * its temporary file. The pending path and its flag are shared with the signal handler, and the
 * flag is cleared once the file is renamed or removed.
 */
#include "qdpack/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qdp {

void put(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void put_failure(std::FILE* err, const char* tool, const std::string& what, const std::string& why) {
    put(err, std::string(tool) + ": " + what + ": " + why + "\n");
}

std::string errno_text(int error) { return std::strerror(error); }

std::string quoted(const std::string& path) { return "'" + path + "'"; }

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int fd_) : fd(fd_) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// The vector throws length_error rather than bad_alloc for a size beyond its max_size(), so both
// become the same Failure.
std::vector<std::uint8_t> allocate(std::size_t size) {
    try {
        return std::vector<std::uint8_t>(size);
    } catch (const std::bad_alloc&) {
        throw Failure("cannot allocate " + std::to_string(size) + " bytes", "out of memory");
    } catch (const std::length_error&) {
        throw Failure("cannot allocate " + std::to_string(size) + " bytes", "out of memory");
    }
}

// Reads until `length` bytes are in or the file ends; returns the count.
std::size_t read_fully(int fd, std::uint8_t* into, std::size_t length, const std::string& path) {
    // read() may return less than asked, as pipes often do, so a count below `length` means the
    // end only after this loop.
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(fd, into + done, length - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Failure("cannot read " + quoted(path), errno_text(errno));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

Failure too_large(const std::string& path, std::int64_t max_size) {
    return Failure("cannot convert " + quoted(path), "file is larger than " + std::to_string(max_size) + " bytes");
}

// `length` is the size measured at opening: bytes appended since then are not read, and an empty
// file gives an empty vector.
std::vector<std::uint8_t> read_regular(int fd, std::int64_t length, const std::string& path, std::int64_t max_size) {
    if (length > max_size) throw too_large(path, max_size);
    std::vector<std::uint8_t> bytes = allocate(static_cast<std::size_t>(length));
    const std::size_t got = read_fully(fd, bytes.data(), bytes.size(), path);
    if (got != bytes.size()) throw Failure("cannot read " + quoted(path), "the file shrank while it was read");
    return bytes;
}

// A pipe or device has no length beforehand: read it to its end.
std::vector<std::uint8_t> read_stream(int fd, const std::string& path, std::int64_t max_size) {
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;
    for (;;) {
        if (bytes.size() - used < 65536) {
            // The buffer doubles from 1 MiB. A 3 MiB stream uses buffers of 1, 2 and 4 MiB; the
            // third read brings 1 MiB of the 2 MiB asked for, which ends the loop.
            const std::size_t grown = std::max<std::size_t>(bytes.size() * 2, 1 << 20);
            try {
                bytes.resize(grown);
            } catch (const std::bad_alloc&) {
                throw Failure("cannot allocate " + std::to_string(grown) + " bytes", "out of memory");
            }
        }
        const std::size_t got = read_fully(fd, bytes.data() + used, bytes.size() - used, path);
        used += got;
        // Checked after each filling, so that an endless stream is refused instead of growing the
        // buffer until memory runs out.
        if (static_cast<std::int64_t>(used) > max_size) throw too_large(path, max_size);
        if (used < bytes.size()) break;
    }
    bytes.resize(used);
    bytes.shrink_to_fit();
    return bytes;
}

}  // namespace

InputFile read_input(const std::string& path, std::int64_t max_size) {
    Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw Failure("cannot open " + quoted(path), errno_text(errno));
    struct stat st {};
    // Measured through the descriptor, not the path, so the facts belong to the file being read
    // even if its name is moved meanwhile.
    if (::fstat(in.fd, &st) != 0) throw Failure("cannot measure " + quoted(path), errno_text(errno));
    // open() accepts a directory for reading, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) throw Failure("cannot read " + quoted(path), errno_text(EISDIR));
    InputFile input;
    input.device = st.st_dev;
    input.inode = st.st_ino;
    input.bytes = S_ISREG(st.st_mode) ? read_regular(in.fd, st.st_size, path, max_size)
                                      : read_stream(in.fd, path, max_size);
    return input;
}

void refuse_input_as_output(const std::string& path, const InputFile& input) {
    struct stat st {};
    // A path that does not exist yet cannot be the input and passes.
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == input.device && st.st_ino == input.inode)
        throw Failure("cannot write " + quoted(path), "it is the input file");
}

// The one temporary file that may be pending, for the signal handler; it
// must be reachable without allocation from inside the handler.
namespace {
char pending_temporary[PATH_MAX + 1];
volatile std::sig_atomic_t pending = 0;

void set_pending(const std::string& path) {
    if (path.size() > PATH_MAX) return;
    // The flag is down while the path is copied, so that a signal in between cannot unlink a
    // half-written name.
    pending = 0;
    std::memcpy(pending_temporary, path.c_str(), path.size() + 1);
    pending = 1;
}

void clear_pending() { pending = 0; }

// Uses only calls allowed in a signal handler. Restoring the default action before raising the
// signal again lets the parent process see the real cause of death.
extern "C" void on_fatal_signal(int sig) {
    if (pending) ::unlink(pending_temporary);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/x" the part before the slash is empty, which would turn the root into a relative
    // folder.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

void remove_temporary_on_signal() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_fatal_signal);
}

OutputFile::OutputFile(const std::string& path) : path_(path), target_(path) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw Failure("cannot write " + quoted(path), errno_text(EISDIR));
    if (exists && !S_ISREG(st.st_mode)) {
        // Never replace a device or a pipe: write into it.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw Failure("cannot open " + quoted(path), errno_text(errno));
        return;
    }
    // Through a link, the file it points to is the one to replace.
    if (exists) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) target_ = resolved;
    }
    // "out/a.qdp" gives "out/.a.qdp.XXXXXX". It has to be the target's own folder because rename()
    // cannot cross file systems.
    std::string pattern = folder_of(target_) + "/." + name_of(target_) + ".XXXXXX";
    // mkostemp() writes the chosen name over the X's, so it needs a modifiable, terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw Failure("cannot create " + quoted(path), errno_text(errno));
    temporary_ = name.data();
    set_pending(temporary_);
    // A new file is readable and writable by its owner; a replaced one keeps
    // its permissions.
    const mode_t mode = exists ? (st.st_mode & 07777) : (S_IRUSR | S_IWUSR);
    if (::fchmod(fd_, mode) != 0) {
        // discard() may change errno, so it is saved first. The call is needed because no
        // destructor runs for an object whose constructor throws.
        const int error = errno;
        discard();
        throw Failure("cannot create " + quoted(path), errno_text(error));
    }
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

// Safe to repeat: the descriptor and the temporary name are reset once dealt with.
void OutputFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        clear_pending();
        temporary_.clear();
    }
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw Failure("cannot write " + quoted(path_), errno_text(errno));
        }
        done += static_cast<std::size_t>(put);
    }
}

void OutputFile::commit() {
    // A directly written target skips this, since fsync() fails on a pipe.
    if (!temporary_.empty()) {
        // The data must be on disk before the name points at it.
        if (::fsync(fd_) != 0) throw Failure("cannot write " + quoted(path_), errno_text(errno));
    }
    const int fd = fd_;
    // Given up before close(), so that discard() does not close the number again when close()
    // fails.
    fd_ = -1;
    if (::close(fd) != 0) throw Failure("cannot write " + quoted(path_), errno_text(errno));
    if (!temporary_.empty()) {
        if (::rename(temporary_.c_str(), target_.c_str()) != 0)
            throw Failure("cannot write " + quoted(path_), errno_text(errno));
        clear_pending();
        temporary_.clear();
    }
    // Set last: after any earlier failure the destructor still removes the temporary file.
    committed_ = true;
}

}  // namespace qdp
