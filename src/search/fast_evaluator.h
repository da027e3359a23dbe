// Measuring a stage's gains side by side with the fast kernels, on a pool of
// threads, exactly or within proven bounds; the search's choices stay those
// of the plain search.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "standard/bounded.h"
#include "standard/encoder.h"
#include "standard/fastpass.h"
#include "search/search.h"

namespace qdp {

class ThreadPool;

// When a FastEvaluator measures with bounded passes (see bounded.h).
struct BoundedUse {
    // From this many samples on; below, a stage costs too little for the
    // bound's bookkeeping to pay.
    std::int32_t from_samples = 1 << 16;
};

// The gains of a stage side by side: groups of gains, each group one pass of
// a fast kernel, run on a pool of `threads` threads (the caller included)
// that is started at the first stage with enough work and kept for the rest
// of the run. For long inputs the passes are bounded ones cut into pieces
// side by side; otherwise the results are those of the plain pass, whatever
// the number of threads or the kernel. Either way the search's report and
// choices are the plain search's.
class FastEvaluator : public Evaluator {
public:
    FastEvaluator(const Input& input, unsigned threads, Kernel kernel = best_kernel(), BoundedUse bounded = {});
    ~FastEvaluator() override;
    void evaluate(std::span<const double> gains, std::span<Measure> results) override;
    Measure exact(double gain) override;

    // Exact passes that the search asked for after bounded ones.
    std::int64_t exact_passes() const { return exact_passes_; }

    // Sums redone with the 64-bit significand so far (see measure_group).
    std::int64_t slow_steps() const { return slow_steps_; }

    unsigned threads() const { return threads_; }
    const SampleRange& range() const { return range_; }

    // Runs item(0) .. item(count - 1) on the evaluator's threads (for work
    // after the search, such as the final pass).
    void run(std::size_t count, const std::function<void(std::size_t)>& item);

private:
    const Input& input_;
    unsigned threads_;
    Kernel kernel_;
    BoundedUse bounded_;
    std::unique_ptr<ThreadPool> pool_;
    std::int64_t slow_steps_ = 0;
    std::int64_t exact_passes_ = 0;
    // Exact results of gains measured with bounded passes, by their bits.
    std::vector<std::pair<std::uint64_t, Measure>> exact_;
    const Measure* known_exactly(double gain) const;
    // The gains of a stage that still need a pass: those the fast kernels
    // take, with their places in the stage, and the places of the others.
    struct Unknown {
        std::vector<double> fast;
        std::vector<std::size_t> fast_index, plain_index;
    };
    // A stage whose unknown gains are all fast ones, measured with bounded
    // passes.
    void evaluate_bounded(std::span<const double> gains, const Unknown& unknown, std::span<Measure> results);
    // The gains whose exact passes the search will want for a stage of
    // `gains`, of which `fast` still need a pass.
    std::vector<double> foreseen_exact(std::span<const double> gains, std::span<const double> fast) const;
    // The exact passes at `gains`, into `sums`, as items that run side by side.
    ExtraItems exact_items(const std::vector<double>& gains, std::vector<PassSums>& sums);
    // Keeps a stage's results for the next one.
    void remember(std::span<const double> gains, std::span<const Measure> results);
    // Scratch for evaluate, kept so that a short input's many small stages
    // do not spend their time allocating.
    Unknown unknown_;
    std::vector<PassSums> sums_;
    std::vector<std::int64_t> slow_;
    // The previous stage's gains and results: the next stage's centre is
    // usually one of them, the very same bits, and is not measured again.
    std::vector<SearchTrial> previous_, current_;
    // The smallest and largest sample, which bound every scaled sample.
    SampleRange range_;
};

// How a stage's fast gains are split among threads: groups of at most the
// kernel's width, each one pass of the kernel or, with `split`, two passes
// that may run side by side (the signal energy, and the levels with the
// noise energy).
struct StagePlan {
    Kernel kernel = Kernel::plain;
    std::size_t groups = 0;
    bool split = false;
};

// The plan that should finish a stage of `gains` gains soonest on `threads`
// threads, with kernels up to `widest`.
StagePlan plan_stage(std::size_t gains, unsigned threads, Kernel widest);

}  // namespace qdp
