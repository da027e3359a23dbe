#include "search/search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "exact/extended.h"
#include "exact/steps.h"

namespace qdp {

std::vector<double> sweep_gains(double center, double span, double step) {
    std::vector<double> gains;
    double factor = exact::quotient_twice(center, span);
    // The bound is compared with its 64 bits, unrounded.
    const exact::Extended bound = exact::multiply(exact::extended(center), exact::extended(span));
    while (std::isfinite(factor) && exact::compare(exact::extended(factor), bound) < 0) {
        gains.push_back(factor);
        factor = exact::product_twice(factor, step);
    }
    return gains;
}

namespace {

// The gains of the stage that starts from s.bestfactor, with the stage's
// centre and span set in s.
std::vector<double> stage_gains(SearchState& s) {
    s.center = s.bestfactor;
    s.span = exact::span_of(s.step);
    return sweep_gains(s.center, s.span, s.step);
}

}  // namespace

std::vector<double> first_stage_gains() {
    SearchState s;
    return stage_gains(s);
}

std::vector<double> second_stage_gains(double best) {
    SearchState s;
    s.step = exact::step_after(s.step);
    s.bestfactor = best;
    return stage_gains(s);
}

void PlainEvaluator::evaluate(std::span<const double> gains, std::span<Measure> results) {
    for (std::size_t i = 0; i < gains.size(); ++i) results[i] = measure(input_, gains[i]);
}

namespace {

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

bool prints_alike(const char* pattern, Bounded x) {
    return x.error == 0.0 || formatted(pattern, x.value - x.error) == formatted(pattern, x.value + x.error);
}

Certainly greater(Bounded a, Bounded b) {
    if (std::isnan(a.value) || std::isnan(b.value)) return Certainly::no;
    if (a.error == 0.0 && b.error == 0.0) return a.value > b.value ? Certainly::yes : Certainly::no;
    if (a.value - a.error > b.value + b.error) return Certainly::yes;
    if (a.value + a.error < b.value - b.error) return Certainly::no;
    return Certainly::open;
}

Bounded distance(Bounded a, Bounded b) {
    return {std::fabs(exact::sum_twice(a.value, -b.value)), a.error + b.error};
}

namespace {

constexpr std::size_t kNoTrial = static_cast<std::size_t>(-1);

// A gain that may yet be a stage's best: the best as the stage began
// (`trial` kNoTrial), or a trial of the stage (its index there).
struct Contender {
    double factor;
    Bounded snr;
    bool measured;  // the SNR is a pass's at `factor`
    std::size_t trial;
};

// The gains that may be a stage's best, in order, where every comparison
// but the certain ones is left open: the stage's best is the first of its
// highest SNRs, so a trial certainly not above some contender is not it,
// one certainly above every contender is the only one left, and one
// certainly above some of them leaves those out. Strictly greater keeps
// the best, as in search: a NaN (a pass with neither signal nor noise)
// never wins, and a gain tried again (the same pass) is never above itself.
struct Contenders {
    std::vector<Contender> all;

    void add(const Contender& trial) {
        for (const Contender& c : all)
            if ((c.measured && same_bits(c.factor, trial.factor)) || greater(trial.snr, c.snr) == Certainly::no) return;
        std::erase_if(all, [&](const Contender& c) { return greater(trial.snr, c.snr) == Certainly::yes; });
        all.push_back(trial);
    }

    // The stage's best: the contenders' exact results where more than one
    // is left (each trial's own then too), the first of the highest.
    const Contender& settle(Evaluator& evaluator, std::vector<SearchTrial>& stage) {
        if (all.size() > 1) {
            std::vector<double> gains;
            std::vector<Bounded*> snrs;
            for (Contender& c : all) {
                gains.push_back(c.factor);
                snrs.push_back(&c.snr);
            }
            make_exact(evaluator, gains, snrs);
            for (const Contender& c : all)
                if (c.trial != kNoTrial) stage[c.trial].result = {c.snr.value, stage[c.trial].result.sizeout};
        }
        std::size_t best = 0;
        for (std::size_t k = 1; k < all.size(); ++k)
            if (greater(all[k].snr, all[best].snr) == Certainly::yes) best = k;
        return all[best];
    }
};

}  // namespace

SearchResult search(Evaluator& evaluator, const std::function<void(const SearchTrial&)>& on_trial,
                    const StageHook& on_stage, bool settle_late) {
    SearchState s;
    SearchResult result;
    std::vector<Measure> measures;
    bool best_measured = false;  // bestsnr is a pass's, at bestfactor
    // Where bounded SNRs leave an answer open, the exact passes behind them
    // settle it: `answer` is asked again once `make_exact` has made them
    // exact. Elsewhere the bounded answer is the exact one.
    const auto decide = [](const auto& answer, const auto& make_exact) {
        Certainly certainly = answer();
        if (certainly == Certainly::open) {
            make_exact();
            certainly = answer();
        }
        return certainly == Certainly::yes;
    };
    const auto make_exact = [&](double gain, Bounded& snr) {
        if (snr.error > 0.0) snr = {evaluator.exact(gain).snr, 0.0};
    };
    // Two at once, which an evaluator may measure side by side.
    const auto make_both_exact = [&](double a, Bounded& a_snr, double b, Bounded& b_snr) {
        const double gains[2] = {a, b};
        Bounded* const snrs[2] = {&a_snr, &b_snr};
        qdp::make_exact(evaluator, gains, snrs);
    };
    for (;;) {
        s.lastsnr = s.bestsnr;
        const std::vector<double> gains = stage_gains(s);
        measures.assign(gains.size(), Measure{});
        if (on_stage) on_stage(gains);
        evaluator.evaluate(gains, measures);

        std::vector<SearchTrial>& stage = result.stages.emplace_back();
        // With settle_late: the best so far and, in order, the trials whose
        // comparison with it is open (see Contenders).
        Contenders contenders{{{s.bestfactor, s.bestsnr, best_measured, kNoTrial}}};
        for (std::size_t i = 0; i < gains.size(); ++i) {
            s.factor = gains[i];
            Measure m = measures[i];
            const auto make_trial_exact = [&] {
                if (m.error > 0.0) m = evaluator.exact(s.factor);
            };
            Bounded trial_snr{};
            // The progress line's three decimals.
            if (!prints_alike("%.3f", bounded_snr(m))) make_trial_exact();
            if (settle_late) {
                const SearchTrial trial{s.factor, m};
                stage.push_back(trial);
                if (on_trial) on_trial(trial);
                contenders.add({s.factor, bounded_snr(m), true, i});
                continue;
            }
            // Strictly greater keeps the best: the first of equal SNRs stays,
            // and a NaN (a pass with neither signal nor noise) never wins.
            // The best gain itself, tried again as the next stage's centre,
            // is the same pass, not a greater one. (The starting bestfactor,
            // 1, comes from no pass: gain 1 in the first stage is compared.)
            const bool better = !(best_measured && same_bits(s.factor, s.bestfactor)) &&
                                decide([&] { return greater(bounded_snr(m), s.bestsnr); },
                                       [&] {
                                           trial_snr = bounded_snr(m);
                                           make_both_exact(s.factor, trial_snr, s.bestfactor, s.bestsnr);
                                           if (m.error > 0.0) m = {trial_snr.value, m.sizeout};
                                       });
            const SearchTrial trial{s.factor, m};
            stage.push_back(trial);
            if (on_trial) on_trial(trial);
            if (better) {
                s.bestsnr = bounded_snr(m);
                s.bestfactor = s.factor;
                best_measured = true;
            }
        }
        if (settle_late) {
            const Contender& best = contenders.settle(evaluator, stage);
            s.bestfactor = best.factor;
            s.bestsnr = best.snr;
            best_measured = best.measured;
        }
        s.step = exact::step_after(s.step);
        // An exact reproduction cannot be beaten.
        if (std::isinf(s.bestsnr.value)) break;
        // Another stage only while the best SNR moves by more than 0.01 dB;
        // lastsnr is the result at the stage's centre.
        const bool moved = decide(
            [&] {
                return greater(distance(s.bestsnr, s.lastsnr), Bounded{0.01, 0.0});
            },
            [&] { make_both_exact(s.bestfactor, s.bestsnr, s.center, s.lastsnr); });
        if (!moved) break;
    }
    // The final line's two decimals.
    if (!prints_alike("%.2f", s.bestsnr)) make_exact(s.bestfactor, s.bestsnr);
    result.bestfactor = s.bestfactor;
    result.bestsnr = s.bestsnr.value;
    result.bestsnr_error = s.bestsnr.error;
    return result;
}

namespace {

// A NaN prints as "nan", whatever its sign bit.
double printable(double snr) { return std::isnan(snr) ? std::fabs(snr) : snr; }

}  // namespace

std::string progress_line(const Trial& trial) {
    return formatted("factor: %.2f\t", trial.factor) + formatted("snr: %.3f\t", printable(trial.snr)) +
           formatted("size: %d\n", trial.size);
}

std::string final_lines(double factor, double snr) {
    return formatted("final factor: %.2f\n", factor) + formatted("final snr: %.2f\n", printable(snr));
}

std::string final_size_line(std::int32_t payload_size) { return formatted("final size: %d\n", payload_size); }

void make_exact(Evaluator& evaluator, std::span<const double> gains, std::span<Bounded* const> snrs) {
    std::vector<double> wanted;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < gains.size(); ++i) {
        if (snrs[i]->error <= 0.0) continue;
        const bool again = std::find(wanted.begin(), wanted.end(), gains[i]) != wanted.end();
        if (!again) wanted.push_back(gains[i]);
        which.push_back(i);
    }
    if (wanted.empty()) return;
    std::vector<Measure> found(wanted.size());
    evaluator.exact_each(wanted, found);
    for (const std::size_t i : which) {
        const auto at = static_cast<std::size_t>(std::find(wanted.begin(), wanted.end(), gains[i]) - wanted.begin());
        *snrs[i] = {found[at].snr, 0.0};
    }
}

}  // namespace qdp
