/*
 * Converts many files in one command, side by side where allowed, with their reports in input
 * order. run_each checks the folder, has plan_batch name the outputs and mark clashes as refusals,
 * then hands the items to run_batch. There workers draw indices, pass a gate that keeps lone jobs
 * apart from parallel ones, and run each job with its output held in memory, while the calling
 * thread writes the held reports in index order. A refused item goes through as a job that returns
 * 1, so its message keeps its place.
 */
#include "tools/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "qdp/qdp.h"
#include "tools/files.h"

namespace qdp {

namespace fs = std::filesystem;

// weakly_canonical resolves links in the part of the path that exists and tidies the rest, so an
// output not yet made can still be compared. If it fails, the path as given is tidied as text
// only. node stays empty when stat fails, and then the path alone decides.
FileIdentity::FileIdentity(const std::string& path) {
    std::error_code failed;
    resolved = fs::weakly_canonical(fs::absolute(path, failed), failed);
    if (failed) resolved = fs::path(path).lexically_normal();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) node = std::make_pair(st.st_dev, st.st_ino);
}

namespace {

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The name without its extension: what follows its last dot, unless the dot
// starts the name (".profile" has none).
std::string stem(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::vector<BatchItem> plan_batch(const std::vector<std::string>& inputs, const std::string& into,
                                  const std::string& extension, const std::string& preview_suffix) {
    // Every input is identified before any output is named, so an output is checked against later
    // inputs as well as its own. With inputs a/song.wav and b/song.flac, into "out" and extension
    // ".qdp", both outputs are out/song.qdp: the first is accepted and the second refused.
    std::vector<FileIdentity> input_ids;
    input_ids.reserve(inputs.size());
    for (const std::string& input : inputs) input_ids.emplace_back(input);
    std::vector<std::pair<FileIdentity, std::string>> written;  // each output so far, and whose it is
    std::vector<BatchItem> items;
    for (const std::string& input : inputs) {
        BatchItem item;
        item.input = input;
        const std::size_t slash = input.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : input.substr(0, slash + 1);
        const std::string name = stem(slash == std::string::npos ? input : input.substr(slash + 1));
        const std::string out_folder = into.empty() ? folder : into;
        item.output = joined(out_folder, name + extension);
        if (!preview_suffix.empty()) item.preview = joined(out_folder, name + preview_suffix);
        // The output goes first, and a refusal ends the checks. An output accepted before its
        // preview is refused stays in written, so a later file of that name is refused too.
        for (const std::string* path : {&item.output, &item.preview}) {
            if (path->empty() || !item.refusal.empty()) continue;
            const FileIdentity id(*path);
            const auto input_at = std::find_if(input_ids.begin(), input_ids.end(),
                                               [&](const FileIdentity& other) { return id.same(other); });
            const auto earlier = std::find_if(written.begin(), written.end(),
                                              [&](const auto& other) { return id.same(other.first); });
            if (input_at != input_ids.end())
                item.refusal = qdp::quoted(*path) + " is one of the inputs";
            else if (earlier != written.end())
                item.refusal = qdp::quoted(*path) + " is also written for " + qdp::quoted(earlier->second);
            else
                written.emplace_back(id, input);
        }
        items.push_back(std::move(item));
    }
    return items;
}

namespace {

// One job's held streams and result.
struct Held {
    std::string out;
    std::string err;
    // Failure until a job returns its own status, so one that throws, or gets no streams, counts
    // as failed.
    int status = 1;
    bool done = false;
};

// A gate that lets jobs in side by side, or one alone: a job that must run
// alone waits for those inside, and none come in while it waits.
class Gate {
public:
    void enter(bool alone) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (alone) {
            // Counted before the wait, so a steady flow of parallel jobs cannot keep a lone one
            // out. With two inside, a lone job waits, a third parallel job waits behind it, and
            // the lone one enters when both have left.
            ++waiting_alone_;
            changed_.wait(lock, [&] { return inside_ == 0 && !alone_inside_; });
            --waiting_alone_;
            alone_inside_ = true;
        } else {
            changed_.wait(lock, [&] { return waiting_alone_ == 0 && !alone_inside_; });
            ++inside_;
        }
    }
    void leave(bool alone) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (alone)
                alone_inside_ = false;
            else
                --inside_;
        }
        // All are woken because the waiters have different conditions: a single wake could go to a
        // job that still may not enter.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned inside_ = 0;
    unsigned waiting_alone_ = 0;
    bool alone_inside_ = false;
};

// A stream in memory, read back whole when it is closed.
class HeldStream {
public:
    HeldStream() : stream_(::open_memstream(&data_, &size_)) {}
    ~HeldStream() {
        if (stream_ != nullptr) std::fclose(stream_);
        std::free(data_);
    }
    HeldStream(const HeldStream&) = delete;
    HeldStream& operator=(const HeldStream&) = delete;
    std::FILE* stream() const { return stream_; }
    // The buffer and its size are settled by closing the stream, so that comes before the read.
    // The null then keeps the destructor from closing it twice; the destructor still frees the
    // buffer.
    std::string take() {
        if (stream_ == nullptr) return "";
        std::fclose(stream_);
        stream_ = nullptr;
        return std::string(data_, size_);
    }

private:
    // Declared before stream_, so that these initialisers run before open_memstream is given their
    // addresses.
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

void run_held(const char* tool, std::size_t i, const std::function<int(std::size_t, std::FILE*, std::FILE*)>& job,
              Held& held) {
    HeldStream out, err;
    if (out.stream() == nullptr || err.stream() == nullptr) {
        held.err = std::string(tool) + ": cannot go on: no memory for the report of file " + std::to_string(i + 1) + "\n";
        return;
    }
    try {
        held.status = job(i, out.stream(), err.stream());
    } catch (const std::exception& error) {
        std::fputs(error.what(), err.stream());
        std::fputc('\n', err.stream());
    }
    held.out = out.take();
    held.err = err.take();
}

}  // namespace

std::size_t run_batch(const char* tool, std::size_t count, unsigned threads, const std::function<bool(std::size_t)>& parallel,
                      const std::function<int(std::size_t, std::FILE*, std::FILE*)>& job, std::FILE* out,
                      std::FILE* err) {
    // Both streams are written through descriptors of their own, taken
    // before any job starts: a job decoding a sound points standard error
    // elsewhere for a while.
    std::fflush(out);
    std::fflush(err);
    // The flushes put text already buffered ahead of what goes straight to the descriptors. Copies
    // are numbered from 3 up, so they cannot take the place of a closed standard stream. A failed
    // copy leaves a negative descriptor, which is dealt with when a report is written.
    const Descriptor out_fd(::fcntl(::fileno(out), F_DUPFD_CLOEXEC, 3));
    const Descriptor err_fd(::fcntl(::fileno(err), F_DUPFD_CLOEXEC, 3));
    std::vector<Held> held(count);
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t next = 0;
    Gate gate;
    const auto work = [&] {
        for (;;) {
            std::size_t i;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (next == count) return;
                i = next++;
            }
            // Asked outside the lock, so parallel may be called from several threads at once.
            const bool alone = !parallel(i);
            gate.enter(alone);
            Held result;
            run_held(tool, i, job, result);
            gate.leave(alone);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                held[i] = std::move(result);
                // Set after the move, which overwrites it with result's own done, still false.
                held[i].done = true;
            }
            finished.notify_all();
        }
    };
    std::vector<std::thread> workers;
    // A thread the system will not start leaves its share to the others;
    // with none, this thread does it all before writing.
    try {
        // No more workers than jobs: 8 threads and 3 jobs start 3, and 0 threads count as 1. This
        // thread is not among them, as it writes the reports.
        for (unsigned t = 0; t < std::max(1u, threads) && t < count; ++t) workers.emplace_back(work);
    } catch (const std::system_error&) {
    }
    if (workers.empty()) work();
    // The reports are the run's result, as for one file: one that cannot be
    // written fails the run, once every job has ended.
    std::exception_ptr unwritten;
    std::size_t failed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait(lock, [&] { return held[i].done; });
        const Held result = std::move(held[i]);
        // Writing can block, so it is done without the lock that workers need to draw jobs and
        // hand in results.
        lock.unlock();
        // Messages that cannot be written are dropped, as for one file.
        if (err_fd.fd >= 0) write_fully(err_fd.fd, result.err);
        if (result.status != 0) ++failed;
        // After one failed write no further reports are tried, but the loop goes on to write
        // messages and count failures.
        if (unwritten || result.out.empty()) continue;
        const int error = out_fd.fd < 0 ? EBADF : write_fully(out_fd.fd, result.out);
        if (error != 0)
            unwritten = std::make_exception_ptr(Failure(
                "cannot write the report", error == EBADF ? "standard output is closed" : errno_text(error)));
    }
    // Joined before the rethrow, since destroying a std::thread that is still joinable ends the
    // process.
    for (std::thread& worker : workers) worker.join();
    if (unwritten) std::rethrow_exception(unwritten);
    return failed;
}

int run_each(const char* tool, const std::vector<std::string>& files, const std::string& into,
             const std::string& extension, const std::string& preview_suffix,
             const std::function<bool(const BatchItem&)>& parallel,
             const std::function<int(const BatchItem&, std::FILE*, std::FILE*)>& one, std::FILE* out,
             std::FILE* err) {
    struct stat st {};
    if (!into.empty() && ::stat(into.c_str(), &st) != 0) throw Failure("cannot write into " + quoted(into), errno_text(errno));
    if (!into.empty() && !S_ISDIR(st.st_mode)) throw Failure("cannot write into " + quoted(into), errno_text(ENOTDIR));
    // The whole plan is made before any job runs, so outputs are compared with the files as they
    // stood at the start. An empty into skips the folder checks, as outputs then go beside their
    // inputs.
    const std::vector<BatchItem> items = plan_batch(files, into, extension, preview_suffix);
    const std::size_t failed = run_batch(
        tool, items.size(), default_threads(), [&](std::size_t i) { return parallel(items[i]); },
        [&](std::size_t i, std::FILE* job_out, std::FILE* job_err) {
            if (items[i].refusal.empty()) return one(items[i], job_out, job_err);
            put_failure(job_err, tool, "cannot convert " + quoted(items[i].input), "its output " + items[i].refusal);
            return 1;
        },
        out, err);
    if (failed == 0) return 0;
    put(err, std::string(tool) + ": " + std::to_string(failed) + " of " + std::to_string(items.size()) +
                 (items.size() == 1 ? " file failed\n" : " files failed\n"));
    return 1;
}

}  // namespace qdp
