// The optimal mode's search: the staged search with the optimal pass
// (optimal/trellis.h), measured a stage's gains side by side; one more
// candidate, the standard search's best gain, that makes the mode never
// worse than the standard one; and the gains fitted to the paths found.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "standard/fastpass.h"
#include "standard/room.h"
#include "optimal/split.h"
#include "optimal/trellis.h"
#include "search/search.h"
#include "threads/threadpool.h"

namespace qdp {

class ThreadPool;

// The optimal pass at each of a stage's gains, with the kernel's trellis,
// the gains in groups of up to its width for `threads` threads (the caller
// included), run by `run` or else on a pool of its own; the results depend
// on neither. A gain measured before (by an earlier stage, or ahead of time
// through prefetch) is not measured again: the pass at a gain is always the
// same. A gain at which every scaled sample lies within 1024 of the zero
// level needs no pass either (see quiet_optimal). The passes are rough ones
// (see measure_optimal_group): exact sizes, SNRs within a bound. exact()
// gives a gain's exact SNR: for a gain of the highest SNR, from its path,
// found from the pass's checkpoints and kept for the final pass (path());
// for any other, from an exact pass.
class OptimalEvaluator : public Evaluator {
public:
    // `range`: the input's sample_range, where the caller has it already.
    OptimalEvaluator(const Input& input, unsigned threads, Kernel kernel = Kernel::plain, RunItems run = {},
                     std::optional<SampleRange> range = {});
    ~OptimalEvaluator() override;
    void evaluate(std::span<const double> gains, std::span<Measure> results) override;
    Measure exact(double gain) override;
    void exact_each(std::span<const double> gains, std::span<Measure> results) override;
    // Measures `gain` along with the next stage that has gains to measure,
    // which leaves threads free, and keeps it for when it is asked for.
    void prefetch(double gain) { prefetched_.push_back(gain); }
    // Measures `gains` now, on threads of the evaluator's own rather than
    // through `run`, whose threads the caller may use meanwhile for other
    // work (nothing else may call the evaluator until it returns); the
    // stages find them measured.
    void measure_ahead(std::span<const double> gains);
    unsigned threads() const { return threads_; }
    const Input& input() const { return input_; }
    // The checkpoints of the pass at `gain`, where it is one of the best
    // measured so far (the final pass's gain always is); else null.
    const TrellisCheckpoints* checkpoints(double gain) const;
    // The optimal path at `gain` where exact() found it on the way (from
    // the checkpoints of a rough pass); else empty.
    std::span<const std::uint8_t> path(double gain) const;
    // The optimal path at `gain`, for the final pass (and for a gain's
    // fit): path(gain), or else found now as the final pass would find it. Its room, a byte a sample,
    // is obtained by the constructor (AllocationError), so that a run that
    // could not finish fails before its search.
    std::span<const std::uint8_t> final_path(double gain);
    // The gain that fits the optimal path at `gain` best (see refine.h),
    // its sums taken side by side where the evaluator runs through `run`.
    double fit(double gain);
    // Meanwhile, on a thread of its own, the rough pass that final_path(gain)
    // would make for checkpoints where the search's pass at `gain` kept none
    // (the evaluator's other calls go on beside it); final_path takes them.
    // Without a thread to spare, or where final_path would make none, it
    // does nothing.
    void prepare_path(double gain);
    // Meanwhile, on a thread of its own, the pass at `gain`, which a stage
    // to come may ask for: the stage takes it from there (the same pass);
    // at most three at once.
    // For a gain measured exactly at once, the longest pass of its stage,
    // which the rest of the stage would wait for. Without a thread to
    // spare, it does nothing. Returns whether it began.
    bool measure_early(double gain);
    // The passes begun early (measure_early, prepare_path, while_alone)
    // that run at once, at most, each on a thread of its own; measure_early
    // leaves room for one more.
    static constexpr std::size_t kMostEarly = 4;
    // Stops the pass begun early at `gain`, where no stage is likely to ask
    // for it after all; a stage that does measures it in its turn.
    void cancel_early(double gain);
    // A stage's gain within a few units of a power of two (not one) takes a
    // pass of its own, on one core, which the rest of the stage is done
    // long before (as a pass begun early may be); meanwhile `hook` is called with the stage's gains, what
    // is known of them (none for those still running) and whether they still
    // run, and may ask the evaluator for what the search will likely want
    // next.
    using AloneHook = std::function<void(std::span<const double> gains, std::span<const std::optional<Measure>> known,
                                         const std::function<bool()>& running)>;
    void while_alone(AloneHook hook) { alone_hook_ = std::move(hook); }

private:
    struct Batch;
    Batch plan(std::span<const double> gains, unsigned threads);
    void measure(Batch& batch, std::size_t item) const;
    void join(Batch& batch, std::size_t group) const;
    void keep(Batch& batch);
    void run_batch(Batch& batch, bool own_threads);
    struct Measured;
    Measured* find(double gain);
    const Measure* known(double gain) const;
    const SampleSums& sums();  // the input's, found when first asked for
    // Whether the bounded SNR at `gain` overlaps another measured gain's.
    bool overlaps_another(double gain) const;
    // Gains measured so far that the refinement may start from.
    std::vector<double> likely_starts() const;

    const Input& input_;
    unsigned threads_;
    Kernel kernel_;
    RunItems run_;
    SampleRange range_;
    std::optional<SampleSums> sums_;
    struct Measured {
        double gain;
        Measure measure;  // a rough pass's where error > 0
    };
    std::vector<Measured> measured_;
    std::vector<std::uint8_t, Unfilled<std::uint8_t>> path_;  // every level written by the pass that finds it
    double path_gain_ = 0.0;
    std::vector<double> prefetched_;
    // The checkpoints of the passes of the highest SNR, and of those whose
    // bounded SNR overlaps another's.
    std::vector<TrellisCheckpoints> kept_;
    double kept_snr_ = 0.0;
    bool kept_snr_set_ = false;
    std::unique_ptr<ThreadPool> pool_;  // only without `run`, made at the first stage
    bool makes_checkpoints(double gain) const;
    std::vector<double> wanted_paths_;  // prepare_path's gains, whose checkpoints stay
    // A pass begun on a thread of its own (measure_early, prepare_path), its
    // results valid once `thread` is joined.
    struct Early {
        double gain = 0.0;
        Measure result;
        TrellisCheckpoints points;
        std::exception_ptr failure;
        std::atomic<bool> stop{false};  // cancel_early: the pass ends unfinished
        std::atomic<bool> done{false};  // the thread's work is over
        SmallThread thread;  // last: joined before the rest goes
    };
    bool begin_pass(double gain);  // whether it began
    bool early_for(double gain) const;
    // The pass at `gain` begun early, if any, joined and kept as a batch's
    // (for a gain measured already, its checkpoints).
    void take_early(double gain);
    AloneHook alone_hook_;
    std::vector<std::pair<double, double>> fits_;  // fit's: gain, fitted gain
    bool in_hook_ = false;
    std::vector<std::unique_ptr<Early>> early_;  // last: joined before the rest goes
};

// The SNR as the report prints it, a NaN as -infinity: the same on every
// kernel, so that what it decides is too.
double printed_snr(double snr);

// The optimal mode's search. First the standard search through `standard`,
// unreported (with more than one thread, the optimal search's first stage
// is measured meanwhile: it depends on no pass); then the staged search
// through `optimal`, every trial to
// `on_trial`; then one stage more of one gain, the standard search's best,
// with the optimal pass, reported like the others and kept only if strictly
// better. At that gain the optimal pass is at least as good as the standard
// one (its path is a candidate, summed alike), so the final SNR is never
// below the standard mode's, even where the staged search stops early on a
// plateau. Then the refinement: stages of one gain each, the gain that
// gives a path found so far its highest SNR, each kept only if strictly
// better (see docs/optimal.md for the rule).
SearchResult optimal_search(Evaluator& standard, OptimalEvaluator& optimal,
                            const std::function<void(const SearchTrial&)>& on_trial = {},
                            const StageHook& on_stage = {});

}  // namespace qdp
