// The fast encoding pass: the same results as the plain pass, bit for bit,
// from double arithmetic with error-free transformations, several gains at a
// time in the lanes of a vector. The kernel is chosen at run time from what
// the processor offers; the plain pass is always there as the fallback and as
// the reference the tests hold the others to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "standard/encoder.h"
#include "kernels/kernels.h"
#include "kernels/lanes.h"

namespace qdp {

// Whether the fast kernels take this gain; others go to the plain pass.
bool fast_gain(double factor);

// The result of a pass at `factor` if it is known without one: when every
// scaled sample lies strictly between -4096 and 4096 (the samples lie in
// [lowest, highest]), every target is level 8, the level drops to it at the
// first sample and stays, and the level error is -c, so the noise is the
// signal bit for bit.
std::optional<Measure> measure_without_pass(std::int32_t samples, std::int16_t lowest, std::int16_t highest,
                                            double factor);

// The smallest and largest sample of the input, 0 and 0 when it has none.
struct SampleRange {
    std::int16_t lowest = 0;
    std::int16_t highest = 0;
};

SampleRange sample_range(const Input& input);

// What a fast pass adds up for one gain.
struct PassSums {
    double signal = 0.0;
    double noise = 0.0;
    std::int64_t escapes = 0;  // 4-bit codes; all others have 2 bits
};

// Runs a kernel's task (see lanes.h); Kernel::plain is not one.
void run_task(Kernel kernel, lanes::Task& task);

// A group of gains that share a pass: [first, first + count).
struct GainGroup {
    std::size_t first = 0;
    std::size_t count = 0;
};

// `gains` gains in `groups` groups, in order, whose sizes differ by at most
// one.
std::vector<GainGroup> gain_groups(std::size_t gains, std::size_t groups);

// Runs `part` of the pass for up to kernel_width(kernel) gains, each a
// fast_gain(), over the samples [first, first + count) with a fast kernel,
// each gain's level track starting at levels[i]. The part fills its fields
// of sums[i] (the signal, or the noise, the escapes and levels[i], the level
// after the last sample), summed over these samples alone.
void run_group_over(Kernel kernel, const Input& input, std::int32_t first, std::int32_t count,
                    std::span<const double> gains, lanes::Part part, std::span<std::int32_t> levels,
                    std::span<PassSums> sums, std::int64_t* slow_steps = nullptr);

// Runs `part` of the pass for up to kernel_width(kernel) gains, each a
// fast_gain(), in one pass over the samples with a fast kernel. The part
// fills its fields of sums[i] (the signal, or the noise and the escapes).
void run_group(Kernel kernel, const Input& input, std::span<const double> gains, lanes::Part part,
               std::span<PassSums> sums, std::int64_t* slow_steps = nullptr);

// The measure of a whole pass from its sums.
Measure measure_from(const Input& input, const PassSums& sums);

// Measures up to kernel_width(kernel) gains in one pass over the samples:
// results[i] is exactly measure(input, gains[i]). `slow_steps`, if given,
// gets the number of sums that had to be redone with the 64-bit significand.
void measure_group(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                   std::int64_t* slow_steps = nullptr);

// Runs item(0) .. item(count - 1), each once, in any order or side by side,
// and returns when all are done.
using RunItems = std::function<void(std::size_t count, const std::function<void(std::size_t)>& item)>;

// Runs the items through `run`, or one after another when it is empty.
inline void run_items(const RunItems& run, std::size_t count, const std::function<void(std::size_t)>& item) {
    if (run)
        run(count, item);
    else
        for (std::size_t k = 0; k < count; ++k) item(k);
}

// f(first, count) over [begin, end) in runs of kRun and a last, shorter
// one: a loop over a whole run has a fixed length, which the compiler's
// vectors take at every optimisation level that vectorises.
template <std::size_t kRun, class F>
void in_runs(std::size_t begin, std::size_t end, F&& f) {
    if (begin >= end) return;
    for (; end - begin >= kRun; begin += kRun) f(begin, kRun);
    if (end > begin) f(begin, end - begin);
}

// The same as compress(input, emitter, factor) for the payload; the SNR is
// not computed. A fast kernel tracks the levels, the emitter writes.
//
// With a fast kernel and `chunks` > 1 the samples are cut into that many
// runs of samples, encoded side by side through `run` (one after another
// when it is empty); the bytes are the same for any number of chunks.
void encode_payload(Kernel kernel, const Input& input, Emitter& emitter, double factor, std::size_t chunks = 1,
                    const RunItems& run = {});

// The payload of a path of levels, one a sample, each within 3 of the one
// before (the first of the start level): the codes of its moves, flushed,
// as the emitter writes them. Cut into `chunks` runs of samples written
// side by side through `run`, the same bytes.
void encode_path(std::span<const std::uint8_t> path, Emitter& emitter, std::size_t chunks = 1,
                 const RunItems& run = {});

// How many chunks the final pass should be cut into on `threads` threads:
// 1 (no cutting) for fewer than 4 threads or a short input.
std::size_t payload_chunks(std::int32_t samples, unsigned threads);

}  // namespace qdp
