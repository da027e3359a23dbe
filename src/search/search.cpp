#include "search/search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace qdp {

std::vector<double> sweep_gains(double center, double span, double step) {
    std::vector<double> gains;
    double factor = static_cast<double>(static_cast<long double>(center) / span);
    while (factor < static_cast<long double>(center) * span) {
        gains.push_back(factor);
        factor = static_cast<double>(static_cast<long double>(factor) * step);
    }
    return gains;
}

void PlainEvaluator::evaluate(std::span<const double> gains, std::span<Measure> results) {
    for (std::size_t i = 0; i < gains.size(); ++i) results[i] = measure(input_, gains[i]);
}

namespace {

// printf's formatting, into a string as long as it takes.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
    const int length = std::snprintf(nullptr, 0, pattern, args...);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

// Whether every value within `error` of `snr` prints alike with `pattern`.
// Correctly rounded printing is monotone, so the two ends decide. (The ends
// are rounded to double; the bounds are far wider than that.)
bool prints_alike(const char* pattern, double snr, double error) {
    return error == 0.0 || format(pattern, snr - error) == format(pattern, snr + error);
}

}  // namespace

SearchResult search(Evaluator& evaluator, const std::function<void(const SearchTrial&)>& on_trial) {
    SearchState s;
    SearchResult result;
    std::vector<Measure> measures;
    // How far bestsnr and lastsnr may lie from the exact passes' results: 0
    // for exact ones (and for the start values, which come from no pass).
    double best_error = 0.0, last_error = 0.0;
    const auto refine_best = [&] {
        if (best_error == 0.0) return;
        s.bestsnr = evaluator.exact(s.bestfactor).snr;
        best_error = 0.0;
    };
    for (;;) {
        s.center = s.bestfactor;
        s.lastsnr = s.bestsnr;
        last_error = best_error;
        s.span = pow_rounded(s.step, 8.0);
        const std::vector<double> gains = sweep_gains(s.center, s.span, s.step);
        measures.assign(gains.size(), Measure{});
        evaluator.evaluate(gains, measures);

        std::vector<SearchTrial>& stage = result.stages.emplace_back();
        for (std::size_t i = 0; i < gains.size(); ++i) {
            s.factor = gains[i];
            Measure m = measures[i];
            if (!prints_alike("%.3f", m.snr, m.error)) m = evaluator.exact(s.factor);
            // Where the bounds overlap, only the exact results can tell
            // which is greater (they may be equal). A NaN compares false
            // either way, and so does the best gain itself, tried again as
            // the next stage's centre: a pass at the same gain is the same.
            const bool bounded = m.error > 0.0 || best_error > 0.0;
            const bool same_gain = std::bit_cast<std::uint64_t>(s.factor) == std::bit_cast<std::uint64_t>(s.bestfactor);
            if (bounded && !same_gain && !std::isnan(m.snr) && !(m.snr - m.error > s.bestsnr + best_error) &&
                !(m.snr + m.error < s.bestsnr - best_error)) {
                if (m.error > 0.0) m = evaluator.exact(s.factor);
                refine_best();
            }
            const SearchTrial trial{s.factor, m};
            stage.push_back(trial);
            if (on_trial) on_trial(trial);
            // Strictly greater: the first of equal SNRs stays, and a NaN
            // (a pass with neither signal nor noise) never wins.
            if (trial.result.snr > s.bestsnr) {
                s.bestsnr = trial.result.snr;
                s.bestfactor = s.factor;
                best_error = trial.result.error;
            }
        }
        s.step = pow_rounded(s.step, 0.125);
        // An exact reproduction cannot be beaten.
        if (std::isinf(s.bestsnr)) break;
        // The difference is carried with a 64-bit significand and rounded to
        // double on its way into fabs.
        double change = static_cast<double>(static_cast<long double>(s.bestsnr) - s.lastsnr);
        if (const double slack = best_error + last_error;
            slack > 0.0 && !(std::fabs(change) - slack > 0.01) && !(std::fabs(change) + slack < 0.01)) {
            refine_best();
            // lastsnr is the result at the stage's centre.
            if (last_error > 0.0) s.lastsnr = evaluator.exact(s.center).snr;
            last_error = 0.0;
            change = static_cast<double>(static_cast<long double>(s.bestsnr) - s.lastsnr);
        }
        if (!(std::fabs(change) > 0.01)) break;
    }
    if (!prints_alike("%.2f", s.bestsnr, best_error)) refine_best();
    result.bestfactor = s.bestfactor;
    result.bestsnr = s.bestsnr;
    return result;
}

namespace {

// A NaN prints as "nan", whatever its sign bit.
double printable(double snr) { return std::isnan(snr) ? std::fabs(snr) : snr; }

}  // namespace

std::string progress_line(const Trial& trial) {
    return format("factor: %.2f\t", trial.factor) + format("snr: %.3f\t", printable(trial.snr)) +
           format("size: %d\n", trial.size);
}

std::string final_lines(double factor, double snr) {
    return format("final factor: %.2f\n", factor) + format("final snr: %.2f\n", printable(snr));
}

std::string final_size_line(std::int32_t payload_size) { return format("final size: %d\n", payload_size); }

}  // namespace qdp
