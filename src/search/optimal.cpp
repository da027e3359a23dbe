#include "search/optimal.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "search/threadpool.h"

namespace qdp {

OptimalEvaluator::OptimalEvaluator(const Input& input, unsigned threads, Kernel kernel, RunItems run)
    : input_(input),
      threads_(threads == 0 ? 1 : threads),
      kernel_(kernel),
      run_(std::move(run)),
      range_(sample_range(input)) {}

OptimalEvaluator::~OptimalEvaluator() = default;

void OptimalEvaluator::evaluate(std::span<const double> gains, std::span<Measure> results) {
    // What is known already, or without a pass; the rest, with the gains
    // asked for ahead of time, is measured now.
    const auto known = [&](double gain) -> const Measure* {
        for (const auto& [g, m] : measured_)
            if (g == gain) return &m;
        return nullptr;
    };
    std::vector<double> todo;
    const auto want = [&](double gain) {
        if (known(gain) != nullptr || std::find(todo.begin(), todo.end(), gain) != todo.end()) return;
        if (const std::optional<Measure> quiet =
                quiet_optimal(input_.samples(), range_.lowest, range_.highest, gain)) {
            measured_.emplace_back(gain, *quiet);
            return;
        }
        todo.push_back(gain);
    };
    for (double gain : gains) want(gain);
    for (double gain : prefetched_) want(gain);
    prefetched_.clear();
    std::sort(todo.begin(), todo.end());  // neighbours alike share groups
    // A gain's pass runs through every sample in turn, so a stage takes at
    // least one pass's time. A kernel's lanes cost little more than one, so
    // the gains go in groups as wide as the kernel, unless there are
    // threads enough for each to have its own (where one lane is quicker).
    const std::size_t width = static_cast<std::size_t>(kernel_width(kernel_));
    const std::size_t group = todo.size() <= threads_ ? 1 : width;
    const std::size_t groups = (todo.size() + group - 1) / group;
    std::vector<Measure> found(todo.size());
    // The final pass starts its blocks from the checkpoints of its gain's
    // pass; a fast kernel's only (the plain trellis's final pass makes its
    // own).
    std::vector<TrellisCheckpoints> points(kernel_ == Kernel::plain ? 0 : todo.size());
    const auto item = [&](std::size_t i) {
        const std::size_t first = i * group;
        const std::size_t n = std::min(group, todo.size() - first);
        measure_optimal_group(kernel_, input_, std::span<const double>(todo).subspan(first, n),
                              std::span<Measure>(found).subspan(first, n),
                              points.empty() ? std::span<TrellisCheckpoints>{}
                                             : std::span<TrellisCheckpoints>(points).subspan(first, n),
                              true);
    };
    if (run_) {
        run_(groups, item);
    } else if (threads_ == 1 || groups <= 1) {
        for (std::size_t i = 0; i < groups; ++i) item(i);
    } else {
        if (!pool_) pool_ = std::make_unique<ThreadPool>(threads_);
        pool_->run(groups, item);
    }
    for (std::size_t i = 0; i < todo.size(); ++i) {
        measured_.emplace_back(todo[i], found[i]);
        // The search keeps a gain of the highest SNR (a NaN never), so the
        // final pass's gain is among these; only they are kept.
        const double snr = found[i].snr;
        if (points.empty() || std::isnan(snr) || (!kept_.empty() && snr < kept_snr_)) continue;
        if (kept_.empty() || snr > kept_snr_) kept_.clear();
        kept_snr_ = snr;
        kept_.push_back(std::move(points[i]));
    }
    for (std::size_t i = 0; i < gains.size(); ++i) results[i] = *known(gains[i]);
}

Measure OptimalEvaluator::exact(double gain) {
    const double gains[1] = {gain};
    Measure result[1];
    measure_optimal_group(kernel_, input_, gains, result);
    return result[0];
}

const TrellisCheckpoints* OptimalEvaluator::checkpoints(double gain) const {
    for (const TrellisCheckpoints& points : kept_)
        if (points.gain == gain) return &points;
    return nullptr;
}

SearchResult optimal_search(Evaluator& standard, OptimalEvaluator& optimal,
                            const std::function<void(const SearchTrial&)>& on_trial) {
    const double candidate = search(standard).bestfactor;
    optimal.prefetch(candidate);
    SearchResult best = search(optimal, on_trial);
    const double gain[1] = {candidate};
    Measure m[1];
    optimal.evaluate(gain, m);
    // As in every stage (see search): bounded results decide what they can,
    // the exact passes the rest; strictly greater wins, so a NaN never does,
    // nor the same gain tried before (the same pass).
    Bounded best_snr{best.bestsnr, best.bestsnr_error};
    const auto make_trial_exact = [&] {
        if (m[0].error > 0.0) m[0] = optimal.exact(candidate);
    };
    if (!prints_alike("%.3f", bounded_snr(m[0]))) make_trial_exact();
    Certainly better = greater(bounded_snr(m[0]), best_snr);
    if (better == Certainly::open) {
        make_trial_exact();
        if (best_snr.error > 0.0) best_snr = {optimal.exact(best.bestfactor).snr, 0.0};
        better = greater(bounded_snr(m[0]), best_snr);
    }
    const SearchTrial trial{candidate, m[0]};
    best.stages.push_back({trial});
    if (on_trial) on_trial(trial);
    if (better == Certainly::yes) {
        best.bestfactor = candidate;
        best_snr = bounded_snr(m[0]);
        // The final line's two decimals.
        if (!prints_alike("%.2f", best_snr)) best_snr = {optimal.exact(candidate).snr, 0.0};
    }
    best.bestsnr = best_snr.value;
    best.bestsnr_error = best_snr.error;
    return best;
}

}  // namespace qdp
