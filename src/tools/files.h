// What both tools do with the system: their console lines and failures, the
// standard descriptors and fatal signals, reading an input whole, and writing
// an output so that a failed or interrupted run never leaves a partial file,
// a stray temporary file, nor a changed existing file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

namespace qdp {

// A failure to report as "<tool>: <what>: <why>".
struct Failure : std::runtime_error {
    std::string what_failed;
    std::string why;
    Failure(std::string what_failed_, std::string why_)
        : std::runtime_error(what_failed_ + ": " + why_), what_failed(std::move(what_failed_)), why(std::move(why_)) {}
};

// Writes a message to a console stream at once. Messages are the run's
// commentary, not its result: one that cannot be written is dropped.
void put(std::FILE* stream, const std::string& text);

// One line on the error stream: "<tool>: <what>: <why>".
void put_failure(std::FILE* err, const char* tool, const std::string& what, const std::string& why);

// The report, on standard output unless the file goes there. It is part of
// the run's result wherever it goes: a line that cannot be written (a closed
// or full stream, a reader that went away) throws, and so fails the run
// before its file appears. `stream` names the stream in that failure.
class Report {
public:
    explicit Report(std::FILE* out, const char* stream = "standard output") : out_(out), stream_(stream) {}
    void line(const std::string& text);
    // Throws if anything written so far has not reached the stream.
    void finish();

private:
    [[noreturn]] void failed(int error);
    std::FILE* out_;
    const char* stream_;
};

// Runs a tool's work and turns what it throws into one failure line and
// exit status 1.
template <typename Work>
int report_failures(std::FILE* err, const char* tool, Work&& work) {
    try {
        return work();
    } catch (const Failure& failure) {
        put_failure(err, tool, failure.what_failed, failure.why);
    } catch (const std::bad_alloc&) {
        put_failure(err, tool, "cannot go on", "the system refused memory that the run needed");
    } catch (const std::exception& error) {
        put_failure(err, tool, "internal error", error.what());
    }
    return 1;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int fd_) : fd(fd_) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// `value` with `places` decimals, as printf's %.Nf writes it, however long.
std::string decimals(double value, int places);

// The text of errno, as a Failure's why.
std::string errno_text(int error);

// A byte as \xNN.
std::string hex_escaped(std::uint8_t byte);

// Outside text (a file name, a word) as it may be shown on a terminal:
// control bytes (C0 and C1), DEL, the backslash and bytes that are not
// valid UTF-8 become \xNN, so nothing reaches the terminal unseen.
std::string escaped(const std::string& text);

// A file name as it appears in messages: escaped and between quotes.
std::string quoted(const std::string& path);

// The name that stands for a standard stream on the command line: standard
// input as an input, standard output as an output.
inline constexpr const char* kStandardStream = "-";

// A file named on the command line as messages show it: quoted, or the
// standard stream that "-" stands for.
std::string shown_input(const std::string& path);
std::string shown_output(const std::string& path);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no
// file the tool opens can take their place and receive the report. The
// stand-in is opened the wrong way round (stdin for writing, the others for
// reading), so using a closed stream still fails as it would have. Returns
// false if that cannot be done.
bool open_standard_descriptors();

// Makes every signal whose default action ends the process remove a pending
// temporary output file first, then end the process as it would have.
// Signals the caller ignored stay ignored; SIGPIPE is ignored, so that a
// reader that went away is a failed write like any other.
void handle_fatal_signals();

// A tool's main: makes the process safe to run as above, then runs the
// command with standard output and standard error, and returns its status.
int tool_main(int argc, char** argv, int (*command)(int argc, const char* const* argv, std::FILE* out, std::FILE* err));

// The largest input: its length must fit a signed 32-bit number.
inline constexpr std::int64_t kMaxInputSize = 2147483647;

// A block of bytes that grows in place where the system can, so that reading
// a stream of unknown length never holds two copies of it.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    operator std::span<const std::uint8_t>() const { return {data_, size_}; }

    // Makes room for `capacity` bytes in all, moving none where the system
    // can grow the block in place; false when the memory cannot be had.
    bool reserve(std::size_t capacity);
    std::size_t capacity() const { return capacity_; }
    // The room after the bytes, and `count` bytes written there taken in.
    std::uint8_t* room() { return data_ + size_; }
    void take(std::size_t count) { size_ += count; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct InputFile {
    ByteBuffer bytes;
    dev_t device = 0;
    ino_t inode = 0;
};

// Reads a whole file to its end, whatever length the system reports for it
// (a pipe, a device, /proc files of length 0); "-" is standard input. `check_size` sees the length
// as soon as it is known (a regular file's before reading, a stream's as it
// grows) and may throw to refuse it; over kMaxInputSize is always refused.
// Throws Failure.
InputFile read_input(const std::string& path, const std::function<void(std::int64_t size)>& check_size = {});

// OUTPUT as named, and the descriptor it stands for, if any: "-" is
// standard output, and a name that leads to one of the process's own open
// descriptors (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a
// link to one of them) is that descriptor, written through as "-" is, never
// replaced. Resolve it before the run opens a file of its own, so that a
// descriptor the tool itself opened is never taken for one it was given.
struct OutputTarget {
    std::string path;
    int descriptor = -1;  // -1: the file of that name
};
OutputTarget output_target(const std::string& path);

// Whether the file goes to standard output: through descriptor 1, or another
// on the same pipe or file (3>&1), where a report would mix with it.
bool goes_to_standard_output(const OutputTarget& output);

// Throws a Failure when the resolved OUTPUT names an existing file that is
// the input, through whatever path or link: writing it would destroy the
// input. A descriptor (standard output among them) is written only at the
// end, after the input is read.
void refuse_input_as_output(const OutputTarget& output, const InputFile& input);

// Writes all of `size` bytes to `fd`, through signals and, where the
// descriptor is non-blocking and full, by waiting until it takes more.
// Returns 0, or the errno of the write that failed.
int write_fully(int fd, const std::uint8_t* data, std::size_t size);
// The same for text.
inline int write_fully(int fd, const std::string& text) {
    return write_fully(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// An output file that appears only when commit() succeeds. A regular or new
// target is written to a temporary file in its folder, which exists from the
// constructor on, and renamed over the target at the end; an existing
// non-regular file (a device, a pipe) is written directly. Through symbolic
// links, the file they lead to is the target; a link that leads nowhere is
// refused. A replaced file keeps its permissions and, where the process may
// give them, its owner and group; its other hard links keep the old file.
// Without commit(), and on any failure, the temporary file is removed.
// "-" is standard output, written directly, and so is any descriptor that
// OUTPUT names: a caller that must not leave part of a file there writes it
// only once nothing else can fail. A closed descriptor fails at once.
struct PendingSlot;

class OutputFile {
public:
    explicit OutputFile(const OutputTarget& output);
    // Resolves `path` now: for callers that have opened no file yet.
    explicit OutputFile(const std::string& path) : OutputFile(output_target(path)) {}
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    void commit();

private:
    void use_descriptor(int descriptor);
    void open_direct(const std::string& target);
    void create_temporary(const std::string& target, const struct stat* replaced);
    void keep_owner_and_mode(int fd, const struct stat& replaced);
    void discard() noexcept;
    [[noreturn]] void fail(const char* what, int error);

    std::string path_;       // as named by the user, for messages
    int folder_ = -1;        // the folder of the file that is replaced
    std::string name_;       // that file's name in it
    std::string temporary_;  // the temporary file's name in it; empty when writing directly
    bool given_ = false;     // a descriptor the process was given, which stays open
    int fd_ = -1;
    bool committed_ = false;
    PendingSlot* pending_ = nullptr;  // where a signal finds the temporary file
};

}  // namespace qdp
