#include "search/optimal.h"

#include "search/threadpool.h"

namespace qdp {

OptimalEvaluator::OptimalEvaluator(const Input& input, unsigned threads)
    : input_(input), pool_(std::make_unique<ThreadPool>(threads == 0 ? 1 : threads)) {}

OptimalEvaluator::~OptimalEvaluator() = default;

void OptimalEvaluator::evaluate(std::span<const double> gains, std::span<Measure> results) {
    // One gain an item: each pass is independent and fills its own slot.
    pool_->run(gains.size(), [&](std::size_t i) { results[i] = measure_optimal(input_, gains[i]); });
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
