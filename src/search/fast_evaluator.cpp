#include "search/fast_evaluator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "threads/threadpool.h"

namespace qdp {

namespace {

// What one pass over the samples costs with the kernel and part (see the
// kernel table).
double pass_cost(Kernel kernel, lanes::Part part) {
    const PassCosts& costs = kernel_entry(kernel).costs;
    switch (part) {
        case lanes::Part::all: return costs.all;
        case lanes::Part::signal: return costs.signal;
        case lanes::Part::levels:
        case lanes::Part::bounded: return costs.levels;
    }
    return costs.all;
}

// One pass of a stage: `count` gains from `first` (indices into the stage's
// fast gains), one part of the pass, with its cost.
struct StageTask {
    std::size_t first;
    std::size_t count;
    lanes::Part part;
    double cost;
};

std::vector<StageTask> stage_tasks(std::size_t gains, const StagePlan& plan) {
    std::vector<StageTask> tasks;
    // Group sizes differ by at most one and never exceed the kernel's width.
    for (const GainGroup& group : gain_groups(gains, plan.groups)) {
        if (plan.split) {
            tasks.push_back(
                {group.first, group.count, lanes::Part::levels, pass_cost(plan.kernel, lanes::Part::levels)});
            tasks.push_back(
                {group.first, group.count, lanes::Part::signal, pass_cost(plan.kernel, lanes::Part::signal)});
        } else {
            tasks.push_back({group.first, group.count, lanes::Part::all, pass_cost(plan.kernel, lanes::Part::all)});
        }
    }
    // The longest first: the pool hands them out in this order, so the short
    // ones fill the gaps at the end.
    std::sort(tasks.begin(), tasks.end(), [](const StageTask& a, const StageTask& b) {
        return a.cost != b.cost ? a.cost > b.cost : a.first < b.first;
    });
    return tasks;
}

// Runs a task of a stage whose fast gains are `fast`, into their `sums`.
void run_stage_task(const Input& input, const StagePlan& plan, const StageTask& task, std::span<const double> fast,
                    std::span<PassSums> sums, std::int64_t* slow_steps) {
    run_group(plan.kernel, input, fast.subspan(task.first, task.count), task.part, sums.subspan(task.first, task.count),
              slow_steps);
}

// When the last thread finishes, if each task goes to the thread that is
// free first.
double finish_time(const std::vector<StageTask>& tasks, unsigned threads) {
    std::vector<double> busy(std::max(threads, 1u), 0.0);
    for (const StageTask& task : tasks) *std::min_element(busy.begin(), busy.end()) += task.cost;
    return *std::max_element(busy.begin(), busy.end());
}

// Below this many samples times gains a stage runs on the calling thread:
// waking the pool would cost more than it saves.
constexpr double kInlineWork = 1 << 20;

}  // namespace

StagePlan plan_stage(std::size_t gains, unsigned threads, Kernel widest) {
    StagePlan best;
    if (widest == Kernel::plain || gains == 0) return best;
    double best_time = 0.0, best_work = 0.0;
    // Every fast kernel this machine runs, up to `widest` in the table's order
    // (Kernel is the row).
    for (const KernelEntry& entry : kernel_table().first(static_cast<std::size_t>(widest) + 1)) {
        if (entry.measure == nullptr || !entry.available()) continue;
        const auto width = static_cast<std::size_t>(entry.width);
        for (bool split : {false, true}) {
            const StagePlan plan{entry.kernel, (gains + width - 1) / width, split};
            const std::vector<StageTask> tasks = stage_tasks(gains, plan);
            const double time = finish_time(tasks, threads);
            double work = 0.0;
            for (const StageTask& task : tasks) work += task.cost;
            // On a tie, the plan with less work in all.
            if (best.groups == 0 || time < best_time || (time == best_time && work < best_work)) {
                best = plan;
                best_time = time;
                best_work = work;
            }
        }
    }
    return best;
}

FastEvaluator::FastEvaluator(const Input& input, unsigned threads, Kernel kernel, BoundedUse bounded)
    : input_(input), threads_(std::max(threads, 1u)), kernel_(kernel), bounded_(bounded), range_(sample_range(input)) {}

FastEvaluator::~FastEvaluator() = default;

void FastEvaluator::evaluate(std::span<const double> gains, std::span<Measure> results) {
    // The gains the fast kernels take; any others get the plain pass. The
    // lists are scratch kept across stages, handed on as arguments.
    Unknown& unknown = unknown_;
    std::vector<double>& fast = unknown.fast;
    std::vector<std::size_t>& fast_index = unknown.fast_index;
    std::vector<std::size_t>& plain_index = unknown.plain_index;
    fast.clear();
    fast_index.clear();
    plain_index.clear();
    for (std::size_t i = 0; i < gains.size(); ++i) {
        // Known already, or known without a pass.
        const auto same = std::find_if(previous_.begin(), previous_.end(), [&](const SearchTrial& trial) {
            return std::bit_cast<std::uint64_t>(trial.factor) == std::bit_cast<std::uint64_t>(gains[i]);
        });
        if (same != previous_.end()) {
            results[i] = same->result;
            continue;
        }
        if (const std::optional<Measure> known =
                measure_without_pass(input_.samples(), range_.lowest, range_.highest, gains[i])) {
            results[i] = *known;
            continue;
        }
        if (kernel_ != Kernel::plain && fast_gain(gains[i])) {
            fast.push_back(gains[i]);
            fast_index.push_back(i);
        } else {
            plain_index.push_back(i);
        }
    }
    if (kernel_ != Kernel::plain && plain_index.empty() && !fast.empty() && input_.samples() >= bounded_.from_samples) {
        evaluate_bounded(gains, unknown, results);
        return;
    }
    const bool inline_stage =
        threads_ == 1 ||
        static_cast<double>(input_.samples()) * static_cast<double>(fast.size() + plain_index.size()) < kInlineWork;
    // On one thread the widest kernel, whole, does the least work; no need to
    // weigh plans (for a short input that would cost more than the passes).
    const StagePlan plan = !inline_stage || kernel_ == Kernel::plain
                               ? plan_stage(fast.size(), threads_, kernel_)
                               : StagePlan{kernel_,
                                           (fast.size() + static_cast<std::size_t>(kernel_width(kernel_)) - 1) /
                                               static_cast<std::size_t>(kernel_width(kernel_)),
                                           false};
    const std::vector<StageTask> tasks = plan.groups == 0 ? std::vector<StageTask>{} : stage_tasks(fast.size(), plan);

    std::vector<PassSums>& sums = sums_;
    sums.assign(fast.size(), PassSums{});
    std::vector<std::int64_t>& slow = slow_;
    slow.assign(tasks.size(), 0);
    // Items: the fast tasks, then one plain pass per other gain.
    const auto item = [&](std::size_t k) {
        if (k < tasks.size()) {
            run_stage_task(input_, plan, tasks[k], fast, sums, &slow[k]);
        } else {
            const std::size_t i = plain_index[k - tasks.size()];
            results[i] = measure(input_, gains[i]);
        }
    };
    const std::size_t items = tasks.size() + plain_index.size();
    if (inline_stage || items <= 1) {
        for (std::size_t k = 0; k < items; ++k) item(k);
    } else {
        if (!pool_) pool_ = std::make_unique<ThreadPool>(threads_);
        pool_->run(items, item);
    }
    for (std::size_t k = 0; k < fast.size(); ++k) results[fast_index[k]] = measure_from(input_, sums[k]);
    for (std::int64_t s : slow) slow_steps_ += s;
    remember(gains, results);
}

void FastEvaluator::evaluate_bounded(std::span<const double> gains, const Unknown& unknown,
                                     std::span<Measure> results) {
    const std::vector<double>& fast = unknown.fast;
    // Pieces enough for every thread to have a few, so that one slowed by
    // others does not hold up the rest; long enough that the warm-up before
    // each is a small part of it.
    const auto width = static_cast<std::size_t>(kernel_width(kernel_));
    const std::size_t groups = (fast.size() + width - 1) / width;
    const std::size_t wanted = threads_ == 1 ? 1 : (3 * threads_ + groups - 1) / groups;
    const std::size_t pieces =
        std::max<std::size_t>(1, std::min<std::size_t>(wanted, static_cast<std::size_t>(input_.samples() / 32768)));
    const std::vector<double> close = foreseen_exact(gains, fast);
    std::vector<PassSums> exact_sums;
    const ExtraItems extra = exact_items(close, exact_sums);
    std::vector<Measure> bounded(fast.size());
    measure_bounded(
        kernel_, input_, fast, bounded, pieces,
        [this](std::size_t count, const std::function<void(std::size_t)>& item) { run(count, item); }, nullptr, extra);
    for (std::size_t k = 0; k < close.size(); ++k)
        exact_.emplace_back(std::bit_cast<std::uint64_t>(close[k]), measure_from(input_, exact_sums[k]));
    exact_passes_ += static_cast<std::int64_t>(close.size());
    for (std::size_t k = 0; k < fast.size(); ++k) results[unknown.fast_index[k]] = bounded[k];
    remember(gains, results);
}

void FastEvaluator::remember(std::span<const double> gains, std::span<const Measure> results) {
    current_.clear();
    for (std::size_t i = 0; i < gains.size(); ++i) current_.push_back({gains[i], results[i]});
    previous_.swap(current_);
}

std::vector<double> FastEvaluator::foreseen_exact(std::span<const double> gains, std::span<const double> fast) const {
    // The search compares each gain with the best one so far: at first the
    // centre, the best of the stage before. A gain within 2^-40 of it (the
    // stage reaches the centre by its products, which may miss it by a unit
    // in the last place) or of another gain of this stage has all but the
    // same SNR: their bounds overlap, and the search will want both exactly.
    // Those exact passes are long and sequential, so they should start with
    // the stage, beside its bounded ones.
    std::vector<double> close;
    const auto near = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) != std::bit_cast<std::uint64_t>(b) &&
               std::fabs(a - b) <= 0x1p-40 * std::max(a, b);
    };
    const auto want = [&](double gain) {
        if (known_exactly(gain) == nullptr && fast_gain(gain) &&
            std::find(close.begin(), close.end(), gain) == close.end())
            close.push_back(gain);
    };
    const SearchTrial* centre = nullptr;
    for (const SearchTrial& trial : previous_)
        if (centre == nullptr || trial.result.snr > centre->result.snr) centre = &trial;
    for (double gain : fast) {
        for (double other : gains)
            if (near(gain, other)) want(gain), want(other);
        if (centre != nullptr && near(gain, centre->factor)) want(gain), want(centre->factor);
    }
    return close;
}

const Measure* FastEvaluator::known_exactly(double gain) const {
    const auto bits = std::bit_cast<std::uint64_t>(gain);
    const auto found =
        std::find_if(exact_.begin(), exact_.end(), [&](const auto& entry) { return entry.first == bits; });
    return found == exact_.end() ? nullptr : &found->second;
}

ExtraItems FastEvaluator::exact_items(const std::vector<double>& gains, std::vector<PassSums>& sums) {
    // Planned as a stage of these gains (the halves of a pass write their
    // own fields of the sums, so they may run side by side).
    sums.assign(gains.size(), PassSums{});
    const StagePlan plan = plan_stage(gains.size(), threads_, kernel_);
    ExtraItems items;
    if (plan.groups == 0) return items;
    std::vector<StageTask> tasks = stage_tasks(gains.size(), plan);
    items.count = tasks.size();
    items.item = [this, &gains, &sums, plan, tasks = std::move(tasks)](std::size_t k) {
        run_stage_task(input_, plan, tasks[k], gains, sums, nullptr);
    };
    return items;
}

Measure FastEvaluator::exact(double gain) {
    if (const Measure* known = known_exactly(gain)) return *known;
    ++exact_passes_;
    Measure result;
    if (kernel_ == Kernel::plain || !fast_gain(gain)) {
        result = measure(input_, gain);
    } else {
        const std::vector<double> gains = {gain};
        std::vector<PassSums> sums;
        const ExtraItems items = exact_items(gains, sums);
        run(items.count, items.item);
        result = measure_from(input_, sums[0]);
    }
    exact_.emplace_back(std::bit_cast<std::uint64_t>(gain), result);
    return result;
}

void FastEvaluator::run(std::size_t count, const std::function<void(std::size_t)>& item) {
    if (threads_ == 1 || count <= 1) {
        for (std::size_t k = 0; k < count; ++k) item(k);
        return;
    }
    if (!pool_) pool_ = std::make_unique<ThreadPool>(threads_);
    pool_->run(count, item);
}

}  // namespace qdp
