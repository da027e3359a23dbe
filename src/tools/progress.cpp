#include "tools/progress.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "tools/files.h"

namespace qdp {

namespace {

// Half a second: a run that ends sooner shows nothing.
constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr auto kTick = std::chrono::milliseconds(100);

// The terminal's width, so that the line never wraps (and so can be
// rewritten in place); 80 where it does not say.
std::size_t width(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1u;
    return 79;
}

}  // namespace

ProgressLine::ProgressLine(std::FILE* err, bool enabled)
    : active_(enabled && ::isatty(::fileno(err)) == 1), start_(std::chrono::steady_clock::now()) {
    if (!active_) return;
    // A descriptor of its own: the decoder may point standard error
    // elsewhere for a while to hear what its libraries say.
    fd_ = ::fcntl(::fileno(err), F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) {
        active_ = false;
        return;
    }
    // Without a thread to draw it, the run simply shows no progress.
    try {
        ticker_ = std::thread([this] { tick(); });
    } catch (const std::system_error&) {
        active_ = false;
        ::close(fd_);
    }
}

ProgressLine::~ProgressLine() {
    if (!active_) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        erase();
    }
    wake_.notify_all();
    ticker_.join();
    ::close(fd_);
}

void ProgressLine::show(const std::string& text) {
    if (!active_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
}

void ProgressLine::clear() {
    if (!active_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
    erase();
}

void ProgressLine::draw(const std::string& text) {
    // Like any message, one that cannot be written is dropped.
    write_fully(fd_, text);
}

void ProgressLine::erase() {
    if (!drawn_) return;
    draw("\r\x1b[K");
    drawn_ = false;
}

void ProgressLine::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, kTick, [&] { return stop_; });
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        if (stop_ || text_.empty() || elapsed < kQuiet) continue;
        std::string line = text_ + " (" + decimals(std::chrono::duration<double>(elapsed).count(), 1) + " s)";
        const std::size_t most = width(fd_);
        if (line.size() > most) {
            // Cut at a character's start, not inside one.
            std::size_t end = most;
            while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
            line.resize(end);
        }
        draw("\r" + line + "\x1b[K");
        drawn_ = true;
    }
}

}  // namespace qdp
