// A long run's sign of life: one line on standard error, rewritten in place
// while the run goes on and cleared at its end, only where standard error
// is a terminal, so that logs and pipes see exactly what they always did.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace qdp {

class ProgressLine {
public:
    // Draws nothing unless `enabled` and `err` is a terminal.
    ProgressLine(std::FILE* err, bool enabled);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // What the run does now ("stage 3: 16 gains from 1.00 to 3.67"), shown
    // once the run has gone on for half a second, with the time so far.
    void show(const std::string& text);
    // Erases the line until the next show(): before any other line on the
    // terminal.
    void clear();

private:
    void tick();
    void erase();  // with the mutex held
    void draw(const std::string& text);

    bool active_ = false;
    int fd_ = -1;  // standard error's descriptor, as it was
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string text_;
    bool drawn_ = false;
    bool stop_ = false;
    std::thread ticker_;
};

}  // namespace qdp
