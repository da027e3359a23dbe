/*
 * Runs numbered items on a fixed set of threads, the caller's included. A batch is published under
 * the mutex with a new generation; workers wake, draw indices from one shared counter until it
 * passes the count, then check out through busy_. Batches must not overlap, since they share this
 * state.
 */
#include "search/threadpool.h"

#include <sched.h>

#include <system_error>

namespace qdp {

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts only the cores this thread may run on: pinned to 2 of 16, it gives 2.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

ThreadPool::ThreadPool(unsigned threads) {
    // Starts at 1 because the caller works too: 4 threads need 3 workers.
    for (unsigned i = 1; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { work_loop(); });
        } catch (const std::system_error&) {
            break;  // fewer threads, same results
        }
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::take_items() {
    for (;;) {
        // Relaxed order suffices for distinct indices; mutex_ publishes item_ and count_.
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        try {
            (*item_)(i);
        } catch (...) {
            std::lock_guard lock(mutex_);
            // Keeps the first exception; the remaining items still run.
            if (!failure_) failure_ = std::current_exception();
        }
    }
}

void ThreadPool::work_loop() {
    std::size_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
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
        // Counts even workers that will find no item left, so none still reads item_ when it is
        // cleared.
        busy_ = static_cast<unsigned>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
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
