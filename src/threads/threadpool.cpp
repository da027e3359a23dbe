/*
 * Runs the items of a job on a fixed set of workers plus the calling thread, over a thin wrapper
 * of the platform's threads. run publishes the job under the mutex and raises the generation; the
 * workers wake on that change, and they and the caller draw item indices from one atomic counter
 * until it reaches the count. Each worker then lowers busy_, and run waits for zero, so no worker
 * still reads a job when the next replaces it. Calls to run must not overlap, nor come from inside
 * an item.
 */
#include "threads/threadpool.h"

// The processors a process may run on are Linux's to say (sched_getaffinity);
// elsewhere, all of them.
#if defined(__linux__)
#include <sched.h>
#endif

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace qdp {

// sched_getaffinity fails where the kernel's processor mask is larger than cpu_set_t; the count
// then comes from the standard library, whose 0 for unknown becomes 1.
unsigned available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

namespace {

#if !defined(QDP_STD_THREADS)
// An exception that escapes a thread's body ends the process, as with
// std::thread.
void* run_body(void* body) noexcept {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}
#endif

[[noreturn]] void refused(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

SmallThread::~SmallThread() {
    if (started_) join();
}

#if defined(QDP_STD_THREADS)
SmallThread::SmallThread(std::function<void()> body) {
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::bad_alloc&) {
        refused(ENOMEM, "a thread");
    }
    started_ = true;
}

SmallThread::SmallThread(SmallThread&& other) noexcept
    : thread_(std::move(other.thread_)), started_(std::exchange(other.started_, false)) {}

SmallThread& SmallThread::operator=(SmallThread&& other) noexcept {
    if (this != &other) {
        if (started_) join();
        thread_ = std::move(other.thread_);
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

void SmallThread::join() {
    if (!started_) return;
    thread_.join();
    started_ = false;
}
#else
SmallThread::SmallThread(std::function<void()> body) {
    std::unique_ptr<std::function<void()>> owned;
    try {
        owned = std::make_unique<std::function<void()>>(std::move(body));
    } catch (const std::bad_alloc&) {
        refused(ENOMEM, "a thread");
    }
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) refused(error, "a thread's attributes");
    // Below the system's least (PTHREAD_STACK_MIN, which may be large) the
    // setting fails, and the default stays.
    pthread_attr_setstacksize(&attributes, kThreadStack);
    // owned keeps the body until the create succeeds, so a refused thread's body is freed here; a
    // started thread frees it through run_body's unique_ptr.
    const int error = pthread_create(&id_, &attributes, run_body, owned.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) refused(error, "a thread");
    owned.release();  // the thread's now
    started_ = true;
}

SmallThread::SmallThread(SmallThread&& other) noexcept
    : id_(other.id_), started_(std::exchange(other.started_, false)) {}

SmallThread& SmallThread::operator=(SmallThread&& other) noexcept {
    if (this != &other) {
        if (started_) join();
        id_ = other.id_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

void SmallThread::join() {
    if (!started_) return;
    pthread_join(id_, nullptr);
    started_ = false;
}
#endif

ThreadPool::ThreadPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) {
        try {
            // The body captures the pool and not its SmallThread, so the vector can move running
            // workers as it grows. With threads at 4 this starts 3; with 0 or 1, none, and run
            // does the whole job on the caller.
            workers_.emplace_back([this] { work_loop(); });
        } catch (const std::system_error&) {
            break;  // fewer threads, same results
        } catch (const std::bad_alloc&) {
            break;  // no room to keep one more
        }
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined here because the mutex and conditions are declared after workers_ and so are
    // destroyed before it, when a worker could still be using them.
    for (SmallThread& worker : workers_) worker.join();
}

void ThreadPool::take_items() {
    for (;;) {
        // Relaxed order is enough: the mutex publishes the job, and the counter only has to give
        // out each index once. With a count of 3 and two threads, 0, 1 and 2 are run, and the
        // draws of 3 and 4 end the two loops.
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        try {
            (*item_)(i);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
    }
}

void ThreadPool::work_loop() {
    std::size_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // A worker not yet waiting when the notify comes still sees the new generation here,
            // so it does not sleep through the job.
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
        }
        take_items();
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        done_.notify_one();
    }
}

void ThreadPool::run(std::size_t count, const std::function<void(std::size_t)>& item) {
    {
        std::lock_guard lock(mutex_);
        item_ = &item;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        failure_ = nullptr;
        busy_ = static_cast<unsigned>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
    // An item's exception is stored rather than thrown from here, so run still waits below and
    // item stays alive while workers call it.
    take_items();
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return busy_ == 0; });
        item_ = nullptr;
        failure = failure_;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qdp
