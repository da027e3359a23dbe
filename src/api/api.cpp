// The library's entry points (qdp/qdp.h) over the search and the encoder.
#include <algorithm>
#include <new>

#include "qdp/qdp.h"
#include "api/convert.h"
#include "search/search.h"
#include "standard/room.h"
#include "threads/threadpool.h"

namespace qdp {

const char* version() { return QDP_VERSION_STRING; }

std::vector<std::string> kernels() {
    std::vector<std::string> names;
    const std::vector<Kernel> available = available_kernels();
    // available_kernels() ends with the best kernel, so walking it backwards gives the order the
    // header promises, the plain one last.
    for (auto k = available.rbegin(); k != available.rend(); ++k) names.emplace_back(kernel_name(*k));
    return names;
}

unsigned default_threads() { return available_cores(); }

namespace {

Kernel kernel_named(const std::string& name) {
    // Only an empty name selects the best kernel; any other must match a runnable kernel's name
    // exactly, case included, or the call throws before any search work.
    if (name.empty()) return best_kernel();
    for (Kernel kernel : available_kernels())
        if (name == kernel_name(kernel)) return kernel;
    throw Error("kernel '" + name + "' is not one this processor runs");
}

// The search's stages, numbered for the library's users.
StageHook stage_hook(const std::function<void(const StageStart&)>& on_stage) {
    if (!on_stage) return {};
    // The hook keeps a reference to the caller's on_stage, which must outlive it, while the stage
    // counter lives inside the hook, so each encode starts again from 1.
    return [&on_stage, stage = 0](std::span<const double> gains) mutable {
        StageStart start;
        // An empty span announces the final pass: calls with 20, 5 and 0 gains report stages 1, 2
        // and 0. The extremes then stay 0.0, as there is no element to dereference.
        start.stage = gains.empty() ? 0 : ++stage;
        start.gains = gains.size();
        if (!gains.empty()) {
            start.lowest = *std::min_element(gains.begin(), gains.end());
            start.highest = *std::max_element(gains.begin(), gains.end());
        }
        on_stage(start);
    };
}

}  // namespace

Encoded encode_input(std::span<const std::uint8_t> bytes, const EncodeOptions& options) {
    // Checked before the narrowing below, since a larger size would not fit the signed 32-bit
    // length.
    if (bytes.size() > 2147483647u) throw Error("an input holds at most 2147483647 bytes");
    const Kernel kernel = kernel_named(options.kernel);
    const Input input{bytes.data(), static_cast<std::int32_t>(bytes.size())};
    Encoded result;
    // The file's room before the search: without it the search is in vain.
    const std::size_t room = max_file_size(input);
    reserve_for(result.file, room, "the file");
    // Threads beyond the processors only cost their start and their memory.
    const unsigned cores = available_cores();
    // With 8 processors, a request of 0 or 12 gives 8 threads and a request of 3 gives 3.
    const unsigned threads = options.threads == 0 ? cores : std::min(options.threads, cores);
    const SearchResult best = convert_input(
        result.file, input, options.words, threads, kernel,
        [&](const SearchTrial& trial) {
            // Calling an empty std::function would throw, so a caller who set no callback is
            // skipped here.
            if (options.on_trial) options.on_trial(public_trial(trial));
        },
        options.optimal, stage_hook(options.on_stage));
    for (const std::vector<SearchTrial>& stage : best.stages) {
        std::vector<Trial>& trials = result.stages.emplace_back();
        for (const SearchTrial& trial : stage) trials.push_back(public_trial(trial));
    }
    result.factor = best.bestfactor;
    result.snr = best.bestsnr;
    result.payload_size = static_cast<std::int32_t>(result.file.size() - kHeaderSize);
    return result;
}

Encoded encode(std::span<const std::int16_t> samples, const EncodeOptions& options) {
    // This bound comes before the doubling: at the limit of 1073741801 samples the size is
    // 2147483646 bytes, still within what encode_input accepts.
    if (static_cast<std::int64_t>(samples.size()) > kMaxSamples)
        throw Error("an input holds at most " + std::to_string(kMaxSamples) + " samples");
    // Laid out as the converter reads a file: an (unread) header, then the
    // samples, little-endian.
    const std::size_t size = kInputHeaderSize + 2 * samples.size();
    std::vector<std::uint8_t> bytes;
    resize_for(bytes, size, "the input");
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through the unsigned type keeps the bit pattern: -2 becomes 0xFFFE and is stored
        // as FE, FF on any host byte order.
        const auto bits = static_cast<std::uint16_t>(samples[i]);
        bytes[kInputHeaderSize + 2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
        bytes[kInputHeaderSize + 2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    // The copy lives until the search ends, so this entry point needs two more bytes per sample
    // than encode_input called directly.
    return encode_input(bytes, options);
}

}  // namespace qdp
