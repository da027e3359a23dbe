// --each: many files in one command. The name each input's output takes,
// the checks that no output is an input or another's output, and the runner
// that converts files side by side while their reports come out in the
// order of the files.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>
#include <functional>
#include <string>
#include <vector>

namespace qdp {

// A file as the system knows it: its resolved path, and its device and
// inode where it exists (so that a hard link is the same file too), to tell
// two names of one file apart from two files.
struct FileIdentity {
    std::filesystem::path resolved;
    std::optional<std::pair<dev_t, ino_t>> node;

    explicit FileIdentity(const std::string& path);
    bool same(const FileIdentity& other) const {
        return resolved == other.resolved || (node && other.node && *node == *other.node);
    }
};

// One file of a batch and what it writes.
struct BatchItem {
    std::string input;
    std::string output;
    std::string preview;  // empty: none
    std::string refusal;  // why it is not run, as a Failure's why; empty: it runs
};

// "song.wav" -> "song.qdp": the extension replaced (added where there is
// none), beside the input or in `into` when that is not empty. A preview,
// where `preview_suffix` is not empty, is NAME + suffix beside the output.
// An output that is one of the inputs, or the output of an earlier file, is
// refused for that file (the file itself is never replaced, whatever the
// names: through links and "./" too).
std::vector<BatchItem> plan_batch(const std::vector<std::string>& inputs, const std::string& into,
                                  const std::string& extension, const std::string& preview_suffix = "");

// The parts of run_each.

// Runs job(i, out, err) for every item, `parallel(i)` ones side by side on up
// to `threads` threads and the others alone; each job's standard output and
// error are held and written to `out` and `err` in the order of the items,
// each as soon as it and those before it are done. A job returns its exit
// status. Returns how many failed; throws Failure when the reports cannot be
// written (once every job has ended).
std::size_t run_batch(const char* tool, std::size_t count, unsigned threads, const std::function<bool(std::size_t)>& parallel,
                      const std::function<int(std::size_t, std::FILE* out, std::FILE* err)>& job, std::FILE* out,
                      std::FILE* err);

// The whole of --each: refuses an `into` that is not a folder, plans the
// names, runs one(item, out, err) for each item (`parallel` ones side by
// side, on every processor), fails a refused item with its reason, and ends
// with a line on `err` saying how many of how many failed, if any did.
// Returns the exit status.
int run_each(const char* tool, const std::vector<std::string>& files, const std::string& into,
             const std::string& extension, const std::string& preview_suffix,
             const std::function<bool(const BatchItem&)>& parallel,
             const std::function<int(const BatchItem&, std::FILE* out, std::FILE* err)>& one, std::FILE* out,
             std::FILE* err);

}  // namespace qdp
