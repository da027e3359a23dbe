// The optimal mode's search (optimal.h): the standard search's best beside
// the first stage, the staged search, that best tried, and the refinement's
// fit chains.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "exact/steps.h"
#include "optimal/optimal.h"
#include "threads/threadpool.h"

namespace qdp {

namespace {

// The standard search's best gain, with the optimal search's first stage
// measured meanwhile on a thread of its own (and that evaluator's pool):
// the two searches together keep more cores busy than either does alone.
// Without a thread to spare, one after the other.
double standard_best_beside(Evaluator& standard, OptimalEvaluator& optimal) {
    const std::vector<double> first = first_stage_gains();
    // Where the first stage's best is 2 (as for much speech and quiet
    // music), the second stage's first gain lies a unit below 1 and is
    // measured exactly at once: three times a rough pass, which the rest of
    // that stage would wait for. Begun now, it is done by then.
    double early = 0.0;  // where it began
    for (const double gain : second_stage_gains(2.0))
        if (rough_pass_unsure(gain)) {
            if (optimal.measure_early(gain)) early = gain;
            break;
        }
    std::exception_ptr failure;
    SmallThread ahead;
    if (optimal.threads() > 1) {
        try {
            ahead = SmallThread([&] {
                try {
                    optimal.measure_ahead(first);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: the first stage is measured in its turn.
        }
    }
    double best = 0.0;
    try {
        best = search(standard).bestfactor;
    } catch (...) {
        if (ahead.joinable()) ahead.join();
        throw;
    }
    const bool measured_ahead = ahead.joinable();
    if (ahead.joinable()) ahead.join();
    if (failure) std::rethrow_exception(failure);
    // Where the first stage's best is clearly not 2, that early pass holds a
    // core the stages could use. (Only where the first stage is measured
    // already: else its stage measures it, and reports it.)
    if (early != 0.0 && measured_ahead) {
        std::vector<Measure> m(first.size());
        optimal.evaluate(first, m);
        double most = -std::numeric_limits<double>::infinity();
        for (const Measure& r : m)
            if (r.snr - r.error > most) most = r.snr - r.error;
        const auto two = static_cast<std::size_t>(std::find(first.begin(), first.end(), 2.0) - first.begin());
        if (two < m.size() && m[two].snr + m[two].error < most) optimal.cancel_early(early);
    }
    return best;
}

// The best so far, as the stages after the staged search see it.
struct Best {
    SearchResult& result;
    Bounded snr;
};

// A stage of one gain, reported like the others; kept as the best only if
// strictly better. As in every stage (see search): bounded results decide
// what they can, the exact ones the rest; strictly greater wins, so a NaN
// never does, nor the same gain tried before (the same pass). Returns the
// gain's result, bounded where that decided everything.
Measure try_alone(OptimalEvaluator& optimal, double gain, Best& best,
                  const std::function<void(const SearchTrial&)>& on_trial, const StageHook& on_stage) {
    const double gains[1] = {gain};
    Measure m[1];
    if (on_stage) on_stage(gains);
    optimal.evaluate(gains, m);
    const auto make_trial_exact = [&] {
        if (m[0].error > 0.0) m[0] = optimal.exact(gain);
    };
    if (!prints_alike("%.3f", bounded_snr(m[0]))) make_trial_exact();
    Certainly better = greater(bounded_snr(m[0]), best.snr);
    if (better == Certainly::open) {
        Bounded trial = bounded_snr(m[0]);
        const double both[2] = {gain, best.result.bestfactor};
        Bounded* const snrs[2] = {&trial, &best.snr};
        make_exact(optimal, both, snrs);
        if (m[0].error > 0.0) m[0] = {trial.value, m[0].sizeout};
        better = greater(bounded_snr(m[0]), best.snr);
    }
    const SearchTrial trial{gain, m[0]};
    best.result.stages.push_back({trial});
    if (on_trial) on_trial(trial);
    if (better == Certainly::yes) {
        best.result.bestfactor = gain;
        best.snr = bounded_snr(m[0]);
    }
    return m[0];
}

// Zero noise: nothing can beat it.
bool exact_reproduction(Bounded snr) { return std::isinf(snr.value) && snr.value > 0.0; }

bool tried(const SearchResult& result, double gain) {
    for (const std::vector<SearchTrial>& stage : result.stages)
        for (const SearchTrial& trial : stage)
            if (trial.factor == gain) return true;
    return false;
}

// Whether a's SNR is above b's by more than `by` dB, bounded results made
// exact where they leave it open. A NaN rises above nothing, nor anything
// above a NaN; an infinite SNR above any finite one.
bool rises(OptimalEvaluator& optimal, double a_gain, Measure& a, double b_gain, Measure& b, double by) {
    const auto answer = [&] {
        const Certainly above = greater(bounded_snr(a), bounded_snr(b));
        if (above != Certainly::yes || std::isinf(a.snr)) return above;
        return greater(distance(bounded_snr(a), bounded_snr(b)), Bounded{by, 0.0});
    };
    Certainly certainly = answer();
    if (certainly == Certainly::open) {
        Bounded a_snr = bounded_snr(a);
        Bounded b_snr = bounded_snr(b);
        const double both[2] = {a_gain, b_gain};
        Bounded* const snrs[2] = {&a_snr, &b_snr};
        make_exact(optimal, both, snrs);
        if (a.error > 0.0) a = {a_snr.value, a.sizeout};
        if (b.error > 0.0) b = {b_snr.value, b.sizeout};
        certainly = answer();
    }
    return certainly == Certainly::yes;
}

// At most this many fits from one start; a chain also ends where the SNR
// rises by no more than this, as the staged search does, so that a slow
// climb costs few passes.
constexpr int kMaxFits = 4;
constexpr double kMinRise = 0.01;

// Starts at least this ratio apart: two steps of the search's second
// stage, which tells peaks apart at its step.
constexpr double kApart = 1.1892071150027210667;  // 2^(1/4)

bool near_any(std::span<const double> gains, double gain) {
    return std::any_of(gains.begin(), gains.end(), [&](double g) { return gain < g * kApart && g < gain * kApart; });
}

// From the path at `start`: the gain that fits it best (`first`, where
// found already), tried, and again from the path there while the SNR
// rises. The best so far is kept as in every stage. A chain that comes
// near another start's gain climbs a peak climbed already, and ends.
void fit_chain(OptimalEvaluator& optimal, double start, Measure at_start, std::span<const double> others,
               Best& best, const std::function<void(const SearchTrial&)>& on_trial, const StageHook& on_stage,
               std::optional<double> first = {}) {
    double gain = start;
    Measure at = at_start;
    for (int fit = 0; fit < kMaxFits && !exact_reproduction(best.snr); ++fit) {
        const double next = fit == 0 && first ? *first : optimal.fit(gain);
        if (!(next > 0.0) || tried(best.result, next)) return;
        const double before = best.result.bestfactor;
        Measure m = try_alone(optimal, next, best, on_trial, on_stage);
        if (best.result.bestfactor == before || near_any(others, next) || !rises(optimal, next, m, gain, at, kMinRise))
            return;
        gain = next;
        at = m;
    }
}

// The gains tried so far that are local maxima of the printed SNR over the
// gain (not the lowest or highest gain, where the SNR may rise on beyond
// the range searched), the highest first, then the lower gain. Of a
// plateau, the last: a gain a unit below a power of two often prints as the
// power does, and the path at the power costs a fraction of the time.
std::vector<SearchTrial> local_maxima(const SearchResult& result) {
    std::vector<SearchTrial> trials;
    for (const std::vector<SearchTrial>& stage : result.stages)
        for (const SearchTrial& trial : stage)
            if (std::none_of(trials.begin(), trials.end(), [&](const SearchTrial& t) { return t.factor == trial.factor; }))
                trials.push_back(trial);
    std::sort(trials.begin(), trials.end(), [](const SearchTrial& a, const SearchTrial& b) { return a.factor < b.factor; });
    std::vector<std::pair<double, SearchTrial>> maxima;
    for (std::size_t i = 1; i + 1 < trials.size(); ++i) {
        const double snr = printed_snr(trials[i].result.snr);
        if (std::isinf(snr) && snr < 0.0) continue;
        if (!(snr >= printed_snr(trials[i - 1].result.snr)) || !(snr > printed_snr(trials[i + 1].result.snr))) continue;
        maxima.emplace_back(snr, trials[i]);
    }
    std::stable_sort(maxima.begin(), maxima.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<SearchTrial> gains;
    for (const auto& [snr, trial] : maxima) gains.push_back(trial);
    return gains;
}

// Fit chains from this many starts: the best gain, then the highest local
// maximum of the SNR over the gains tried apart from it (the later
// stages' wiggles near a start are the same peak).
constexpr std::size_t kStarts = 2;

// The staged search finds good paths, but the SNR over the gain has narrow
// peaks (few distinct sample values: constants, square waves) that lie
// between the gains it tried; each such peak is where one path fits best,
// and the path at a nearby gain is often that path already.
void refine(OptimalEvaluator& optimal, Best& best, const std::function<void(const SearchTrial&)>& on_trial,
            const StageHook& on_stage) {
    const std::vector<SearchTrial> maxima = local_maxima(best.result);
    std::vector<double> starts{best.result.bestfactor};
    // The second start is known before the first chain runs (the loop below
    // finds it so): its path's pass goes on meanwhile. So are both chains'
    // first trials, each the same pass whenever it is asked for: the
    // first's, and then, once its path is found, the second's.
    std::optional<double> second;
    for (const SearchTrial& start : maxima)
        if (!near_any(starts, start.factor)) {
            second = start.factor;
            optimal.prepare_path(start.factor);
            break;
        }
    std::optional<double> first_fits[2];
    if (!exact_reproduction(best.snr)) {
        first_fits[0] = optimal.fit(starts[0]);
        if (*first_fits[0] > 0.0 && !tried(best.result, *first_fits[0])) optimal.measure_early(*first_fits[0]);
        if (second) {
            first_fits[1] = optimal.fit(*second);
            if (*first_fits[1] > 0.0 && !tried(best.result, *first_fits[1])) optimal.measure_early(*first_fits[1]);
        }
    }
    fit_chain(optimal, starts[0], Measure{best.snr.value, 0, best.snr.error}, {}, best, on_trial, on_stage,
              first_fits[0]);
    for (const SearchTrial& start : maxima) {
        if (starts.size() >= kStarts || exact_reproduction(best.snr)) return;
        if (near_any(starts, start.factor)) continue;
        fit_chain(optimal, start.factor, start.result, starts, best, on_trial, on_stage,
                  start.factor == second ? first_fits[1] : std::nullopt);
        starts.push_back(start.factor);
    }
}

}  // namespace

// The search as it goes, roughly, for what it will likely ask next while a
// stage's longest pass runs alone (OptimalEvaluator::while_alone): where
// the stage's best so far moved the SNR by more than 0.01 dB, the next
// stage's gains; else the path at that best and the gain that fits it,
// where the refinement starts. A guess: what it measures is kept, asked
// for or not, and the search's own rules decide as ever.
struct Guess {
    int stages = 0;
    double best = 1.0;
    double best_snr = -std::numeric_limits<double>::infinity();
    double centre_snr = -std::numeric_limits<double>::infinity();

    void trial(const SearchTrial& t) {
        if (t.result.snr > best_snr) {
            best = t.factor;
            best_snr = t.result.snr;
        }
    }
    void next(OptimalEvaluator& optimal, std::span<const double> gains, std::span<const std::optional<Measure>> known,
              const std::function<bool()>& running) {
        double b = best;
        double b_snr = best_snr;
        const auto take = [&](double gain, const Measure& m) {
            if (m.snr > b_snr) {
                b = gain;
                b_snr = m.snr;
            }
        };
        for (std::size_t i = 0; i < gains.size(); ++i)
            if (known[i]) take(gains[i], *known[i]);
        auto k = static_cast<std::size_t>(stages);
        double from_snr = centre_snr;
        if (std::isfinite(b_snr) && std::fabs(b_snr - from_snr) > 0.01 && k < std::size(exact::kSteps)) {
            // The next stage's gains, and while the pass still runs the
            // stages after it, each around the best the one before it found.
            do {
                const std::vector<double> more = sweep_gains(b, exact::kSteps[k].span, exact::kSteps[k].step);
                std::vector<Measure> m(more.size());
                optimal.evaluate(more, m);
                from_snr = b_snr;
                for (std::size_t i = 0; i < more.size(); ++i) take(more[i], m[i]);
                ++k;
            } while (running() && std::fabs(b_snr - from_snr) > 0.01 && k < std::size(exact::kSteps));
        } else if (std::isfinite(b_snr)) {
            // The first fit chain, while there is time.
            double at = b;
            double at_snr = b_snr;
            for (int fits = 0; fits < kMaxFits && running(); ++fits) {
                const double fit[1] = {optimal.fit(at)};
                Measure m[1];
                if (!(fit[0] > 0.0)) return;
                optimal.evaluate(fit, m);
                if (!(m[0].snr > at_snr + kMinRise)) return;
                at = fit[0];
                at_snr = m[0].snr;
            }
        }
    }
};

SearchResult optimal_search(Evaluator& standard, OptimalEvaluator& optimal,
                            const std::function<void(const SearchTrial&)>& on_trial, const StageHook& on_stage) {
    const double candidate = standard_best_beside(standard, optimal);
    optimal.prefetch(candidate);
    Guess guess;
    optimal.while_alone([&](std::span<const double> gains, std::span<const std::optional<Measure>> known,
                            const std::function<bool()>& running) { guess.next(optimal, gains, known, running); });
    struct Unhook {
        OptimalEvaluator& optimal;
        ~Unhook() { optimal.while_alone({}); }
    } unhook{optimal};
    SearchResult result = search(
        optimal,
        [&](const SearchTrial& t) {
            guess.trial(t);
            if (on_trial) on_trial(t);
        },
        [&](std::span<const double> gains) {
            ++guess.stages;
            guess.centre_snr = guess.best_snr;
            if (on_stage) on_stage(gains);
        },
        true);
    Best best{result, {result.bestsnr, result.bestsnr_error}};
    try_alone(optimal, candidate, best, on_trial, on_stage);
    refine(optimal, best, on_trial, on_stage);
    // "final snr" is the exact SNR of the file written.
    if (best.snr.error > 0.0) best.snr = {optimal.exact(result.bestfactor).snr, 0.0};
    result.bestsnr = best.snr.value;
    result.bestsnr_error = 0.0;
    return result;
}

}  // namespace qdp
