#include "search/optimal.h"

#include <algorithm>
#include <utility>

#include "search/threadpool.h"

namespace qdp {

OptimalEvaluator::OptimalEvaluator(const Input& input, unsigned threads, Kernel kernel, RunItems run)
    : input_(input), threads_(threads == 0 ? 1 : threads), kernel_(kernel), run_(std::move(run)) {}

OptimalEvaluator::~OptimalEvaluator() = default;

void OptimalEvaluator::evaluate(std::span<const double> gains, std::span<Measure> results) {
    // Each gain's pass runs through every sample in turn, so a stage takes
    // at least one pass's time: the gains go to as many threads as there
    // are, each group as wide as that leaves it, never wider than the
    // kernel. Each group is one independent pass that fills its own slots.
    const std::size_t width = static_cast<std::size_t>(kernel_width(kernel_));
    const std::size_t group = std::clamp<std::size_t>((gains.size() + threads_ - 1) / threads_, 1, width);
    const std::size_t groups = (gains.size() + group - 1) / group;
    const auto item = [&](std::size_t i) {
        const std::size_t first = i * group;
        const std::size_t n = std::min(group, gains.size() - first);
        measure_optimal_group(kernel_, input_, gains.subspan(first, n), results.subspan(first, n));
    };
    if (run_) {
        run_(groups, item);
    } else if (threads_ == 1 || groups == 1) {
        for (std::size_t i = 0; i < groups; ++i) item(i);
    } else {
        if (!pool_) pool_ = std::make_unique<ThreadPool>(threads_);
        pool_->run(groups, item);
    }
}

SearchResult optimal_search(Evaluator& standard, Evaluator& optimal,
                            const std::function<void(const SearchTrial&)>& on_trial) {
    const double candidate = search(standard).bestfactor;
    SearchResult best = search(optimal, on_trial);
    const double gain[1] = {candidate};
    Measure result[1];
    optimal.evaluate(gain, result);
    const SearchTrial trial{candidate, result[0]};
    best.stages.push_back({trial});
    if (on_trial) on_trial(trial);
    // Strictly greater, as in every stage: a NaN never wins, and the same
    // gain tried before is the same pass.
    if (trial.result.snr > best.bestsnr) {
        best.bestfactor = candidate;
        best.bestsnr = trial.result.snr;
    }
    return best;
}

}  // namespace qdp
