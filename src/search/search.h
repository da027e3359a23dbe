// The staged gain search: the gains of each stage, the rule that keeps the
// best, and the report's lines. How the passes of a stage are measured is
// an Evaluator's business (one after another, or side by side).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "standard/encoder.h"
#include "qdp/qdp.h"

namespace qdp {

// printf's formatting, into a string as long as it takes.
template <typename... Args>
std::string formatted(const char* pattern, Args... args) {
    // Formatted once into room that a report line's numbers fit, and again
    // only in the rare case that they do not (a huge gain, say).
    std::string text(48, '\0');
    const int length = std::snprintf(text.data(), text.size() + 1, pattern, args...);
    if (length <= 0) return {};
    const auto size = static_cast<std::size_t>(length);
    if (size > text.size()) {
        text.assign(size, '\0');
        std::snprintf(text.data(), text.size() + 1, pattern, args...);
    }
    text.resize(size);
    return text;
}

// A value known to within a bound: the exact one lies within `error` of
// `value`; with error 0 it is the exact one.
struct Bounded {
    double value = 0.0;
    double error = 0.0;
};

// A pass's SNR as the evaluator gave it.
inline Bounded bounded_snr(const Measure& m) { return {m.snr, m.error}; }

// What bounded values tell of a question: certainly yes, certainly no, or
// open, where only the exact values can tell.
enum class Certainly { yes, no, open };

// Whether a > b. Nothing is greater than a NaN, nor a NaN than anything.
// Where the bounds overlap or touch, the exact values may even be equal:
// open. (The ends are rounded to double; the bounds are far wider than
// that.)
Certainly greater(Bounded a, Bounded b);

// Whether the printed text is certain: every value within the bound prints
// alike with `pattern` (a printf pattern). Correctly rounded printing is
// monotone, so the two ends decide. (The ends are rounded to double; the
// bounds are far wider than that.)
bool prints_alike(const char* pattern, Bounded x);

// |a - b|: the difference carried with a 64-bit significand and rounded to
// double, within the sum of the bounds.
Bounded distance(Bounded a, Bounded b);

// The gain search's variables.
struct SearchState {
    double bestfactor = 1.0;
    Bounded bestsnr;
    Bounded lastsnr;      // bestsnr as the stage began
    double step = 2.0;    // ratio between neighbouring gains
    double span = 0.0;    // step^8
    double center = 0.0;  // bestfactor as the stage began
    double factor = 0.0;  // the gain being tried
};

// The gains of one stage, from center/span upward while below center*span.
// The bound is the product carried with a 64-bit significand, never rounded
// to double: that keeps a 17th gain that lies just below it.
std::vector<double> sweep_gains(double center, double span, double step);

// The first stage's gains: they depend on no pass, only on the search's
// starting state.
std::vector<double> first_stage_gains();
// The second stage's gains where the first stage's best gain is `best`.
std::vector<double> second_stage_gains(double best);

// Runs the search passes of a stage: results[i] is the pass at gains[i].
// A stage's gains are all known before it starts, so they may be measured
// in any order or side by side. A result may be bounded (Measure::error);
// exact() gives the pass's own result where the search needs it.
class Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual void evaluate(std::span<const double> gains, std::span<Measure> results) = 0;
    virtual Measure exact(double gain) = 0;
    // exact() at each of `gains`, in order; an evaluator may measure them
    // side by side.
    virtual void exact_each(std::span<const double> gains, std::span<Measure> results) {
        for (std::size_t i = 0; i < gains.size(); ++i) results[i] = exact(gains[i]);
    }
};

// The bounded SNRs `snrs` at `gains` made exact where they are not, through
// one exact_each.
void make_exact(Evaluator& evaluator, std::span<const double> gains, std::span<Bounded* const> snrs);

// One pass after another with the plain pass.
class PlainEvaluator : public Evaluator {
public:
    explicit PlainEvaluator(const Input& input) : input_(input) {}
    void evaluate(std::span<const double> gains, std::span<Measure> results) override;
    Measure exact(double gain) override { return measure(input_, gain); }

private:
    const Input& input_;
};

struct SearchTrial {
    double factor;
    Measure result;
};

struct SearchResult {
    double bestfactor = 1.0;
    double bestsnr = 0.0;
    double bestsnr_error = 0.0;                    // bestsnr may be a bounded pass's, within this
    std::vector<std::vector<SearchTrial>> stages;  // every gain tried, stage by stage
};

// Told the gains of each stage before its passes run, and none before the
// final pass: for a progress line, not for the result.
using StageHook = std::function<void(std::span<const double> gains)>;

// The staged geometric search. `on_trial` sees every trial in order. A
// bounded result decides what it can (its printed digits, a comparison, the
// end of the search) only where every value within its bound would decide
// the same; elsewhere the search asks the evaluator for the exact result.
// With `settle_late`, a comparison with the best that bounds leave open is
// left open until the stage ends: the stage's best is the first of its
// highest SNRs either way, and a later gain certainly above both settles it
// without exact passes (as where a stage tries the best gain again, an
// ulp apart).
SearchResult search(Evaluator& evaluator, const std::function<void(const SearchTrial&)>& on_trial = {},
                    const StageHook& on_stage = {}, bool settle_late = false);

// A trial as the library's users see it (and the report prints it).
inline Trial public_trial(const SearchTrial& trial) { return {trial.factor, trial.result.snr, trial.result.sizeout}; }

}  // namespace qdp
