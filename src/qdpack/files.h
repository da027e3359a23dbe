// Reading the input whole, and writing an output so that a failed run never
// leaves a partial file nor destroys an existing one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qdp {

// A failure to report as "<tool>: <what>: <why>".
struct Failure : std::runtime_error {
    std::string what_failed;
    std::string why;
    Failure(std::string what_failed_, std::string why_)
        : std::runtime_error(what_failed_ + ": " + why_), what_failed(std::move(what_failed_)), why(std::move(why_)) {}
};

// Writes text to a console stream at once, so that progress shows as it comes.
void put(std::FILE* stream, const std::string& text);

// One line on the error stream: "<tool>: <what>: <why>".
void put_failure(std::FILE* err, const char* tool, const std::string& what, const std::string& why);

// Runs a tool's work and turns what it throws into one failure line and
// exit status 1.
template <typename Work>
int report_failures(std::FILE* err, const char* tool, Work&& work) {
    try {
        return work();
    } catch (const Failure& failure) {
        put_failure(err, tool, failure.what_failed, failure.why);
    } catch (const std::bad_alloc&) {
        put_failure(err, tool, "cannot allocate memory", "out of memory");
    } catch (const std::exception& error) {
        put_failure(err, tool, "internal error", error.what());
    }
    return 1;
}

// The text of errno, as a Failure's why.
std::string errno_text(int error);

// A file name as it appears in messages.
std::string quoted(const std::string& path);

// The largest input: its length must fit a signed 32-bit number.
inline constexpr std::int64_t kMaxInputSize = 2147483647;

struct InputFile {
    std::vector<std::uint8_t> bytes;
    dev_t device = 0;
    ino_t inode = 0;
};

// Reads a whole file: a regular file by its length, anything else (a pipe,
// a device) to its end. Throws Failure.
InputFile read_input(const std::string& path, std::int64_t max_size = kMaxInputSize);

// Throws a Failure when `path` names an existing file that is the input,
// through whatever path or link: writing it would destroy the input.
void refuse_input_as_output(const std::string& path, const InputFile& input);

// An output file that appears only when commit() succeeds. A regular or new
// target is written to a temporary file in the same folder and renamed over
// the target at the end; an existing non-regular file (a device, a pipe) is
// written directly. Without commit(), the temporary file is removed.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    void commit();

private:
    void discard() noexcept;

    std::string path_;       // as named by the user, for messages
    std::string target_;     // the file that is finally replaced
    std::string temporary_;  // empty when writing directly
    int fd_ = -1;
    bool committed_ = false;
};

// Removes a pending temporary output file when the process is interrupted
// (SIGINT, SIGTERM, SIGHUP), then dies of the signal as usual.
void remove_temporary_on_signal();

}  // namespace qdp
