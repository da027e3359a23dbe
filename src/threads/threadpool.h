// A fixed set of worker threads that run the items of one job at a time,
// and the threads they run on.
#pragma once

// Windows has no POSIX threads; its threads' stacks are 1 MiB by default,
// kThreadStack, so std::thread serves there.
#if defined(_WIN32)
#include <thread>
#define QDP_STD_THREADS 1
#else
#include <pthread.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qdp {

// The number of processors this process may run on (what taskset allows),
// at least 1.
unsigned available_cores();

// The stack of the library's threads: four times what the deepest work
// keeps there (a trellis kernel's block, about 24 KB a lane, some 200 KB
// for the widest). The system's default, 8 MiB of address space a thread,
// would make a run's virtual memory grow with its threads (docs/memory.md).
inline constexpr std::size_t kThreadStack = std::size_t{1} << 20;

// A thread with a stack of kThreadStack bytes (std::thread cannot choose
// one). Like std::thread, its constructor throws std::system_error when the
// system refuses the thread; unlike it, a thread still running is joined,
// not a reason to end the process.
class SmallThread {
public:
    SmallThread() = default;
    explicit SmallThread(std::function<void()> body);
    ~SmallThread();
    SmallThread(SmallThread&& other) noexcept;
    SmallThread& operator=(SmallThread&& other) noexcept;
    SmallThread(const SmallThread&) = delete;
    SmallThread& operator=(const SmallThread&) = delete;

    bool joinable() const { return started_; }
    void join();

private:
#if defined(QDP_STD_THREADS)
    std::thread thread_;
#else
    pthread_t id_{};
#endif
    bool started_ = false;
};

class ThreadPool {
public:
    // `threads` counts the caller, which works too: threads - 1 workers are
    // started. If the system refuses some, the pool makes do with fewer.
    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Threads that work on a job, the caller included.
    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Runs item(0) .. item(count - 1), each once, on the workers and the
    // calling thread, in about that order; returns when all are done. If an
    // item throws, the first exception is rethrown here once all are done.
    void run(std::size_t count, const std::function<void(std::size_t)>& item);

private:
    void work_loop();
    void take_items();

    std::vector<SmallThread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // The current job, guarded by mutex_ except for the counter of items.
    const std::function<void(std::size_t)>* item_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t generation_ = 0;
    unsigned busy_ = 0;  // workers still inside the current job
    bool stopping_ = false;
    std::exception_ptr failure_;
};

}  // namespace qdp
