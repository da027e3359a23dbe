#include "tools/files.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>  // mallopt
#endif
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <limits>
#include <utility>

namespace qdp {

namespace {

// Waits until `fd` takes more bytes (or has failed, which the next write
// reports). False if it cannot wait.
bool wait_writable(int fd) {
    pollfd watched{fd, POLLOUT, 0};
    for (;;) {
        if (::poll(&watched, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// Writes `text` to `stream` whole; 0 or the errno of the failure. A stream on
// a descriptor is written through it: stdio gives up on a non-blocking
// descriptor that is full, and may then lose what it had buffered.
int write_text(std::FILE* stream, const std::string& text) {
    errno = 0;
    const int fd = ::fileno(stream);
    if (fd < 0) {
        if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
            return errno != 0 ? errno : EIO;
        return 0;
    }
    if (std::fflush(stream) != 0) return errno != 0 ? errno : EIO;
    return write_fully(fd, text);
}

}  // namespace

int write_fully(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put >= 0) {
            data += put;
            size -= static_cast<std::size_t>(put);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_writable(fd)) return errno;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

void put(std::FILE* stream, const std::string& text) { write_text(stream, text); }

void put_failure(std::FILE* err, const char* tool, const std::string& what, const std::string& why) {
    put(err, std::string(tool) + ": " + what + ": " + why + "\n");
}

void Report::line(const std::string& text) {
    if (const int error = write_text(out_, text); error != 0) failed(error);
}

void Report::finish() {
    errno = 0;
    if (std::fflush(out_) != 0 || std::ferror(out_)) failed(errno);
}

void Report::failed(int error) {
    // A closed standard stream is a stand-in opened the wrong way round (see
    // open_standard_descriptors), which fails with EBADF.
    throw Failure("cannot write the report", error == EBADF ? std::string(stream_) + " is closed"
                                             : error != 0   ? errno_text(error)
                                                            : std::string(stream_) + " failed");
}

std::string errno_text(int error) { return std::strerror(error); }

std::string decimals(double value, int places) {
    // Room for the longest double in fixed notation: its digits, a sign, a
    // point and the places.
    std::string text(static_cast<std::size_t>(std::numeric_limits<double>::max_exponent10 + 3 + places), '\0');
#if defined(__cpp_lib_to_chars)
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, places);
    text.resize(static_cast<std::size_t>(written.ptr - text.data()));
#else
    // Older libc++ (emscripten's) lacks to_chars for doubles; the tools never
    // set a locale, so printf's point is '.' as well, and its digits as exact.
    const int written = std::snprintf(text.data(), text.size(), "%.*f", places, value);
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
#endif
    return text;
}

Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

std::string hex_escaped(std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
}

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0. Overlong
// forms, surrogates and code points past U+10FFFF are not well formed.
std::size_t utf8_length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

}  // namespace

std::string escaped(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F || byte == '\\')
                shown += hex_escaped(byte);
            else
                shown += static_cast<char>(byte);
            ++at;
            continue;
        }
        const std::size_t length = utf8_length(text, at);
        // U+0080..U+009F are control characters too (CSI among them).
        const bool c1 = length == 2 && byte == 0xC2 && static_cast<std::uint8_t>(text[at + 1]) < 0xA0;
        if (length == 0 || c1) {
            const std::size_t count = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < count; ++i) shown += hex_escaped(static_cast<std::uint8_t>(text[at + i]));
            at += count;
        } else {
            shown.append(text, at, length);
            at += length;
        }
    }
    return shown;
}

std::string quoted(const std::string& path) { return "'" + escaped(path) + "'"; }

std::string shown_input(const std::string& path) { return path == kStandardStream ? "standard input" : quoted(path); }

std::string shown_output(const std::string& path) { return path == kStandardStream ? "standard output" : quoted(path); }

bool open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is this one: those below it are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}

// ---- Fatal signals ----

// The longest name a temporary file gets.
constexpr std::size_t kMaxName = 255;

// One temporary file that a signal must remove (see the list below).
struct PendingSlot {
    enum : int { free_slot, claimed, creating, pending };
    std::atomic<int> state{claimed};
    int folder = -1;
    char name[kMaxName + 1] = {};
    PendingSlot* next = nullptr;  // set before the slot is in the list
};

namespace {

// The temporary files that may be pending, for the signal handler: each has
// a slot, in a list that only grows (a slot is used again, never freed), so
// that the handler walks it without a lock or an allocation, whichever
// thread it runs on and however many files are written side by side. A
// slot's name is made by create_temporary and never longer than kMaxName.

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots' states");

std::atomic<PendingSlot*> pending_slots{nullptr};

// Set by the handler before it walks the slots: a file not yet being
// created is then not created at all. With a slot `creating` first, the
// handler either sees it and waits for the file to be pending, or the
// creator sees this and makes none (both orders of seq_cst atomics).
std::atomic<int> dying{0};

// A slot for one more file: a free one, or a new one put at the list's head.
PendingSlot* claim_slot() {
    for (PendingSlot* slot = pending_slots.load(); slot != nullptr; slot = slot->next) {
        int expected = PendingSlot::free_slot;
        if (slot->state.compare_exchange_strong(expected, PendingSlot::claimed)) return slot;
    }
    auto* slot = new PendingSlot;
    slot->next = pending_slots.load();
    while (!pending_slots.compare_exchange_weak(slot->next, slot)) {
    }
    return slot;
}

// Creates the file `name` in `folder` exclusively, registered in `slot` so
// that a signal on any thread removes it. The caller blocks signals on its
// own thread around this (the handler waits for a slot being created, which
// it must not do on the creating thread itself). Returns the descriptor, or
// -1 with errno.
int create_pending(PendingSlot* slot, int folder, const std::string& name, mode_t mode) {
    // The slot holds its name in place, for the handler, which cannot
    // allocate; temporary_name keeps every name within it.
    if (name.size() > kMaxName) {
        errno = ENAMETOOLONG;
        return -1;
    }
    slot->folder = folder;
    std::memcpy(slot->name, name.c_str(), name.size() + 1);
    slot->state.store(PendingSlot::creating);
    if (dying.load() != 0) {
        slot->state.store(PendingSlot::claimed);
        errno = EINTR;
        return -1;
    }
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const int error = errno;
    slot->state.store(fd >= 0 ? PendingSlot::pending : PendingSlot::claimed);
    errno = error;
    return fd;
}

// The file is no longer pending; the slot is free for another.
void clear_pending(PendingSlot* slot) { slot->state.store(PendingSlot::free_slot); }

// The signals whose default action ends the process; SIGKILL cannot be caught
// and SIGPIPE is ignored instead. The real-time signals are added at run time.
// SIGSTKFLT, SIGPOLL and SIGPWR are Linux's (and some other systems').
constexpr int kFatalSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS, SIGXFSZ,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// What each signal did before: restored before the signal is raised again.
struct sigaction previous_action[NSIG];

extern "C" void on_fatal_signal(int sig) {
    const int saved = errno;
    dying.store(1);
    for (PendingSlot* slot = pending_slots.load(); slot != nullptr; slot = slot->next) {
        int state;
        // Another thread's open is a system call away from its end.
        while ((state = slot->state.load()) == PendingSlot::creating) {
        }
        if (state == PendingSlot::pending) ::unlinkat(slot->folder, slot->name, 0);
    }
    ::sigaction(sig, &previous_action[sig], nullptr);
    // The signal is blocked while this handler runs: it is delivered again,
    // with its old action, as soon as the handler returns.
    ::raise(sig);
    errno = saved;
}

void handle_signal(int sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    previous_action[sig] = old;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
}

}  // namespace

void handle_fatal_signals() {
    for (int sig : kFatalSignals) handle_signal(sig);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) handle_signal(sig);
#endif
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) std::signal(SIGPIPE, SIG_IGN);
}

int tool_main(int argc, char** argv,
              int (*command)(int argc, const char* const* argv, std::FILE* out, std::FILE* err)) {
#ifdef M_ARENA_MAX
    // One heap for every thread: the C library's own, a heap a thread,
    // reserve 64 MiB of address space each, which under a cap on virtual
    // memory the work itself then lacks (docs/memory.md).
    mallopt(M_ARENA_MAX, 1);
#endif
    // With no descriptor to report on, nothing can be said either.
    if (!open_standard_descriptors()) return 1;
    handle_fatal_signals();
    return command(argc, argv, stdout, stderr);
}

// ---- Input ----

ByteBuffer::~ByteBuffer() { std::free(data_); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

bool ByteBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    // realloc moves a large block by remapping its pages, not by copying.
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
    return true;
}

namespace {

Failure too_large(const std::string& path) {
    return Failure("cannot convert " + shown_input(path),
                   "file is larger than " + std::to_string(kMaxInputSize) + " bytes");
}

// Reads `fd` to its end. `expected` is the length the system reports (0 for
// a stream): the first block holds that and one byte more, so that a file of
// the reported length is read without moving it.
ByteBuffer read_to_end(int fd, std::int64_t expected, const std::string& path,
                       const std::function<void(std::int64_t)>& check_size) {
    constexpr std::size_t kFirstBlock = 1 << 20;
    // One byte past the limit shows that an input is too large.
    constexpr auto kMostRoom = static_cast<std::size_t>(kMaxInputSize) + 1;
    ByteBuffer bytes;
    std::size_t room = expected > 0 ? static_cast<std::size_t>(expected) + 1 : kFirstBlock;
    for (;;) {
        if (bytes.size() == bytes.capacity()) {
            room = std::min(std::max(room, bytes.capacity() * 2), kMostRoom);
            if (!bytes.reserve(room))
                throw Failure("cannot hold " + shown_input(path) + " in memory",
                              std::to_string(room) + " bytes could not be allocated");
        }
        const ssize_t got = ::read(fd, bytes.room(), bytes.capacity() - bytes.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            // A closed standard input is a stand-in opened for writing.
            const bool closed = errno == EBADF && path == kStandardStream;
            throw Failure("cannot read " + shown_input(path), closed ? "it is closed" : errno_text(errno));
        }
        if (got == 0) return bytes;
        bytes.take(static_cast<std::size_t>(got));
        const auto size = static_cast<std::int64_t>(bytes.size());
        if (size > kMaxInputSize) throw too_large(path);
        if (check_size) check_size(size);
    }
}

}  // namespace

InputFile read_input(const std::string& path, const std::function<void(std::int64_t)>& check_size) {
    // Standard input is read where it stands, and stays open.
    const bool standard = path == kStandardStream;
    const Descriptor opened(standard ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!standard && opened.fd < 0) throw Failure("cannot open " + quoted(path), errno_text(errno));
    const int fd = standard ? STDIN_FILENO : opened.fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Failure("cannot measure " + shown_input(path), errno_text(errno));
    if (S_ISDIR(st.st_mode)) throw Failure("cannot read " + shown_input(path), errno_text(EISDIR));
    // A regular file's length refuses it before anything is read; other
    // files have none, and some regular ones (in /proc) report 0. Standard
    // input may be a file read part-way already: what is left counts.
    std::int64_t expected = S_ISREG(st.st_mode) ? st.st_size : 0;
    if (standard && expected > 0) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        expected = at < 0 ? 0 : std::max<std::int64_t>(expected - at, 0);
    }
    if (expected > kMaxInputSize) throw too_large(path);
    if (expected > 0 && check_size) check_size(expected);
    InputFile input;
    input.device = st.st_dev;
    input.inode = st.st_ino;
    input.bytes = read_to_end(fd, expected, path, check_size);
    return input;
}

void refuse_input_as_output(const OutputTarget& output, const InputFile& input) {
    if (output.descriptor >= 0) return;
    struct stat st {};
    if (::stat(output.path.c_str(), &st) == 0 && st.st_dev == input.device && st.st_ino == input.inode)
        throw Failure("cannot write " + quoted(output.path), "it is the input file");
}

// ---- Output ----

namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// As many links as the system follows in one path.
constexpr int kMostLinks = 40;

// What a symbolic link holds, whatever its length.
std::string link_text(const std::string& link, const std::string& path) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t got = ::readlink(link.c_str(), text.data(), text.size());
        if (got < 0) throw Failure("cannot write " + quoted(path), errno_text(errno));
        if (static_cast<std::size_t>(got) < text.size()) {
            text.resize(static_cast<std::size_t>(got));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// The file that writing `path` must replace: `path` itself, or the end of the
// chain of links it starts. A link that leads nowhere (dangling, or a loop)
// is refused rather than replaced by a file, which would lose the link.
std::string final_target(const std::string& path) {
    std::string target = path;
    std::string last_link;  // what the last link followed holds
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno == ENOENT && links > 0)
                throw Failure("cannot write " + quoted(path),
                              "it is a symbolic link to " + quoted(last_link) + ", which does not exist");
            // A new file, or a failure that creating it will report.
            return target;
        }
        if (!S_ISLNK(st.st_mode)) return target;
        if (links == kMostLinks) throw Failure("cannot write " + quoted(path), errno_text(ELOOP));
        last_link = link_text(target, path);
        target = last_link.rfind('/', 0) == 0 ? last_link : folder_of(target) + "/" + last_link;
    }
}

// Six characters of a name no other run is likely to pick at the same time.
std::string random_suffix(unsigned attempt) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                      (static_cast<std::uint64_t>(::getpid()) << 16) ^ attempt * 0x9E3779B97F4A7C15ULL;
    // splitmix64's finaliser spreads every input bit over the output.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    std::string suffix;
    for (int i = 0; i < 6; ++i, x /= 62) suffix += kChars[x % 62];
    return suffix;
}

// The temporary name for `name`: ".NAME.XXXXXX", with NAME cut short where
// the whole would not fit the folder's longest name, so that it fits
// whenever the target's own name does.
std::string temporary_name(const std::string& name, int folder, unsigned attempt) {
    long longest = ::fpathconf(folder, _PC_NAME_MAX);
    if (longest <= 0 || longest > static_cast<long>(kMaxName)) longest = static_cast<long>(kMaxName);
    const std::size_t keep = std::min(name.size(), static_cast<std::size_t>(longest) - 8);
    return "." + name.substr(0, keep) + "." + random_suffix(attempt);
}

bool is_root() { return ::geteuid() == 0; }

// A folder's path with every link resolved, or "" if it has none.
std::string real_path(const std::string& folder) {
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string text = real;
    std::free(real);
    return text;
}

// The descriptor that `name` is in the folder `folder`, when that folder is
// the process's own table of open descriptors (/proc/self/fd, which
// /dev/fd and /proc/PID/fd are too, and a thread's view of it); else -1.
int descriptor_in(const std::string& folder, const std::string& name) {
    // The table names descriptors in decimal, without leading zeros.
    constexpr std::size_t kMostDigits = 9;
    if (name.empty() || name.size() > kMostDigits || (name[0] == '0' && name.size() > 1)) return -1;
    if (!std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return -1;
    // Compared by their resolved paths (/proc/PID/fd): the inode numbers of
    // /proc's folders may change between two looks.
    const std::string real = real_path(folder);
    if (real.empty()) return -1;
#if defined(__linux__)
    const auto tables = {"/proc/self/fd", "/proc/thread-self/fd"};
#else
    const auto tables = {"/dev/fd"};
#endif
    for (const char* table : tables)
        if (real == real_path(table)) return std::stoi(name);
    return -1;
}

}  // namespace

OutputTarget output_target(const std::string& path) {
    if (path == kStandardStream) return {path, STDOUT_FILENO};
    // Where the chain ends or breaks, the name is a file's, and OutputFile
    // says what is wrong with it.
    std::string target = path;
    for (int links = 0; links <= kMostLinks; ++links) {
        if (const int fd = descriptor_in(folder_of(target), name_of(target)); fd >= 0) return {path, fd};
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::string text;
        try {
            text = link_text(target, path);
        } catch (const Failure&) {
            break;
        }
        target = text.rfind('/', 0) == 0 ? text : folder_of(target) + "/" + text;
    }
    return {path, -1};
}

bool goes_to_standard_output(const OutputTarget& output) {
    if (output.descriptor == STDOUT_FILENO) return true;
    struct stat given {};
    struct stat standard {};
    if (output.descriptor < 0 || ::fstat(output.descriptor, &given) != 0 || ::fstat(STDOUT_FILENO, &standard) != 0)
        return false;
    // Devices such as /dev/null or a terminal are shared without mixing
    // anything that matters.
    return !S_ISCHR(given.st_mode) && given.st_dev == standard.st_dev && given.st_ino == standard.st_ino;
}

OutputFile::OutputFile(const OutputTarget& output) : path_(output.path), given_(output.descriptor >= 0) {
    if (given_) {
        use_descriptor(output.descriptor);
        return;
    }
    const std::string& path = output.path;
    try {
        const std::string target = final_target(path);
        struct stat st {};
        const bool exists = ::stat(target.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) fail("cannot write", EISDIR);
        if (exists && !S_ISREG(st.st_mode))
            open_direct(target);
        else
            create_temporary(target, exists ? &st : nullptr);
    } catch (...) {
        // No destructor runs for a constructor that throws.
        discard();
        if (folder_ >= 0) ::close(folder_);
        throw;
    }
}

void OutputFile::use_descriptor(int descriptor) {
    // A closed standard descriptor is a stand-in opened the wrong way round
    // (see open_standard_descriptors): known now, before any work.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) {
        const bool closed = flags == -1 || descriptor <= STDERR_FILENO;
        throw Failure("cannot write " + shown_output(path_), closed ? "it is closed" : "it is open for reading only");
    }
    fd_ = descriptor;
}

void OutputFile::open_direct(const std::string& target) {
    // Never replace a device or a pipe: write into it.
    fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) fail("cannot open", errno);
}

// A folder opened only to name files in it: Linux's O_PATH needs no read
// permission; elsewhere it is opened for reading.
#if defined(O_PATH)
constexpr int kFolderOnly = O_PATH;
#else
constexpr int kFolderOnly = O_RDONLY;
#endif

void OutputFile::create_temporary(const std::string& target, const struct stat* replaced) {
    name_ = name_of(target);
    if (name_.empty()) fail("cannot create", EISDIR);
    folder_ = ::open(folder_of(target).c_str(), kFolderOnly | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) fail("cannot create", errno);
    if (replaced != nullptr) {
        // In a sticky folder only the file's owner, the folder's owner or
        // root may replace a file: the rename at the end would fail.
        struct stat dir {};
        if (::fstat(folder_, &dir) == 0 && (dir.st_mode & S_ISVTX) && !is_root() && ::geteuid() != replaced->st_uid &&
            ::geteuid() != dir.st_uid)
            throw Failure("cannot replace " + quoted(path_),
                          "it belongs to another user, in a folder where only a file's owner may replace it");
    }
    // A new file gets the mode that creating it gives (0666 less the umask,
    // or the folder's default ACL); one that replaces a file is its owner's
    // alone until it has that file's mode, which may be narrower.
    const mode_t create_mode = replaced == nullptr ? 0666 : S_IRUSR | S_IWUSR;
    pending_ = claim_slot();
    for (unsigned attempt = 0; fd_ < 0; ++attempt) {
        const std::string name = temporary_name(name_, folder_, attempt);
        // No signal may come between creating the file and registering it.
        sigset_t all, before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        fd_ = create_pending(pending_, folder_, name, create_mode);
        const int error = errno;
        if (fd_ >= 0) temporary_ = name;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (fd_ < 0 && (error != EEXIST || attempt == 100)) fail("cannot create", error);
    }
    if (replaced == nullptr) return;
    keep_owner_and_mode(fd_, *replaced);
}

void OutputFile::keep_owner_and_mode(int fd, const struct stat& replaced) {
    // The owner and group where this process may give them, or else the
    // group alone (not being allowed is no error), then the permissions; a
    // set-user or set-group bit only with the very owner or group it was
    // meant for, whichever of the calls failed.
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0)
        static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid));
    mode_t mode = replaced.st_mode & 07777;
    struct stat mine {};
    const bool known = ::fstat(fd, &mine) == 0;
    if (!known || mine.st_uid != replaced.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
    if (!known || mine.st_gid != replaced.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
    if (::fchmod(fd, mode) != 0) fail("cannot create", errno);
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
    if (folder_ >= 0) ::close(folder_);
}

void OutputFile::discard() noexcept {
    if (fd_ >= 0 && !given_) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) {
        ::unlinkat(folder_, temporary_.c_str(), 0);
        temporary_.clear();
    }
    if (pending_ != nullptr) clear_pending(std::exchange(pending_, nullptr));
}

void OutputFile::fail(const char* what, int error) {
    discard();
    const bool closed = given_ && error == EBADF;
    throw Failure(what + std::string(" ") + shown_output(path_), closed ? "it is closed" : errno_text(error));
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (const int error = write_fully(fd_, bytes.data(), bytes.size()); error != 0) fail("cannot write", error);
}

void OutputFile::commit() {
    if (given_) {
        fd_ = -1;
        committed_ = true;
        return;
    }
    // The data must be on disk before the name points at it.
    if (!temporary_.empty() && ::fsync(fd_) != 0) fail("cannot write", errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("cannot write", errno);
    if (!temporary_.empty()) {
        if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) fail("cannot write", errno);
        // Only now: a signal before the rename must still remove it.
        clear_pending(std::exchange(pending_, nullptr));
        temporary_.clear();
    }
    committed_ = true;
}

}  // namespace qdp
