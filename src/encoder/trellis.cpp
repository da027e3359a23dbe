#include "encoder/trellis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "encoder/bounded.h"

namespace qdp {

TrellisState trellis_start() {
    TrellisState state;
    state.noise.fill(std::numeric_limits<double>::infinity());
    state.noise[kStartLevel] = 0.0;
    return state;
}

namespace {

// Whether the path (noise, bits) beats the best so far: the tie rule's
// first two keys. The third, the lower level, comes from trying the levels
// upward and keeping the first of equals.
bool beats(double noise, std::int64_t bits, double best_noise, std::int64_t best_bits) {
    return noise < best_noise || (noise == best_noise && bits < best_bits);
}

}  // namespace

void trellis_step(TrellisState& state, double c, std::uint8_t* from) {
    TrellisState next;
    for (int level = 0; level < kLevels; ++level) {
        const int lowest = std::max(0, level - kMaxStep);
        const int highest = std::min(kLevels - 1, level + kMaxStep);
        int best = lowest;
        double best_noise = state.noise[static_cast<std::size_t>(lowest)];
        std::int64_t best_bits = state.bits[static_cast<std::size_t>(lowest)] + delta_code(level - lowest).bits();
        for (int prior = lowest + 1; prior <= highest; ++prior) {
            const double noise = state.noise[static_cast<std::size_t>(prior)];
            const std::int64_t bits = state.bits[static_cast<std::size_t>(prior)] + delta_code(level - prior).bits();
            if (beats(noise, bits, best_noise, best_bits)) {
                best = prior;
                best_noise = noise;
                best_bits = bits;
            }
        }
        const auto l = static_cast<std::size_t>(level);
        // The same rounding points as the standard pass's noise.
        next.noise[l] = add_square(best_noise, level_error(level, c));
        next.bits[l] = best_bits;
        if (from != nullptr) from[l] = static_cast<std::uint8_t>(best);
    }
    state = next;
}

int trellis_end(const TrellisState& state) {
    int best = 0;
    for (int level = 1; level < kLevels; ++level) {
        const auto l = static_cast<std::size_t>(level);
        const auto b = static_cast<std::size_t>(best);
        if (beats(state.noise[l], state.bits[l], state.noise[b], state.bits[b])) best = level;
    }
    return best;
}

namespace {

// Whether the kernel's trellis can take these gains (see lanes.h).
bool fast_trellis(const KernelEntry& entry, std::span<const double> gains) {
    if (entry.trellis == nullptr || gains.empty() || gains.size() > static_cast<std::size_t>(entry.width)) return false;
    for (double gain : gains)
        if (!(gain >= lanes::kMinGain && gain <= lanes::kMaxGain)) return false;
    return true;
}

void plain_advance(const std::uint8_t* samples, std::int32_t count, double gain, TrellisState& state, double& signal,
                   std::uint8_t* from) {
    for (std::int32_t i = 0; i < count; ++i) {
        const double c = scaled_sample(read_sample(samples + 2 * static_cast<std::size_t>(i)), gain);
        signal = add_square(signal, c);
        trellis_step(state, c, from == nullptr ? nullptr : from + static_cast<std::size_t>(i) * kLevels);
    }
}

}  // namespace

static_assert(lanes::kTrellisLevels == kLevels, "the trellis kernels have a lane for each level");

// The row whose trellis runs `gains` for `kernel`: the narrowest of the
// table's rows up to the kernel's that takes them all. Lanes are not free
// on every processor (one that splits a vector in halves takes twice as
// long for four gains as for two), so one gain runs on the scalar trellis.
static const KernelEntry& trellis_row(Kernel kernel, std::size_t gains) {
    for (const KernelEntry& entry : kernel_table()) {
        if (entry.kernel == kernel) break;
        if (entry.trellis != nullptr && static_cast<std::size_t>(entry.width) >= gains && entry.available())
            return entry;
    }
    return kernel_entry(kernel);
}

// One pass of the fast row `entry`'s trellis at `gains` (at most its width),
// the survivors and signal energies in and out; `setup` sets the task's
// other fields. The lanes the gains leave free repeat the first gain, and
// are dropped.
template <class Setup>
static void run_row(const KernelEntry& entry, const std::uint8_t* samples, std::int32_t count,
                    std::span<const double> gains, std::span<TrellisState> states, std::span<double> signals,
                    Setup&& setup) {
    const auto width = static_cast<std::size_t>(entry.width);
    double lane_gains[lanes::kMaxWidth];
    double lane_signals[lanes::kMaxWidth];
    double noise[kLevels * lanes::kMaxWidth];
    std::int64_t bits[kLevels * lanes::kMaxWidth];
    for (std::size_t lane = 0; lane < width; ++lane) {
        const std::size_t g = lane < gains.size() ? lane : 0;
        lane_gains[lane] = gains[g];
        lane_signals[lane] = signals[g];
        for (std::size_t l = 0; l < kLevels; ++l) {
            noise[l * width + lane] = states[g].noise[l];
            bits[l * width + lane] = states[g].bits[l];
        }
    }
    lanes::TrellisTask task;
    task.samples = samples;
    task.count = count;
    task.gains = lane_gains;
    task.signal = lane_signals;
    task.noise = noise;
    task.bits = bits;
    setup(task);
    entry.trellis(task);
    for (std::size_t g = 0; g < gains.size(); ++g) {
        signals[g] = lane_signals[g];
        for (std::size_t l = 0; l < kLevels; ++l) {
            states[g].noise[l] = noise[l * width + g];
            states[g].bits[l] = bits[l * width + g];
        }
    }
}

void trellis_advance(Kernel kernel, const std::uint8_t* samples, std::int32_t count, std::span<const double> gains,
                     std::span<TrellisState> states, std::span<double> signals, std::uint8_t* from, bool rough_signal) {
    const KernelEntry& entry = trellis_row(kernel, gains.size());
    if (!fast_trellis(entry, gains)) {
        for (std::size_t g = 0; g < gains.size(); ++g)
            plain_advance(samples, count, gains[g], states[g], signals[g], g == 0 ? from : nullptr);
        return;
    }
    const auto width = static_cast<std::size_t>(entry.width);
    std::vector<std::uint8_t> lane_from(from == nullptr ? 0 : static_cast<std::size_t>(count) * kLevels * width);
    run_row(entry, samples, count, gains, states, signals, [&](lanes::TrellisTask& task) {
        task.from = from == nullptr ? nullptr : lane_from.data();
        task.rough_signal = rough_signal && from == nullptr;
    });
    if (from != nullptr)
        for (std::size_t i = 0; i < static_cast<std::size_t>(count) * kLevels; ++i) from[i] = lane_from[i * width];
}

void measure_optimal_group(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                           std::span<TrellisCheckpoints> checkpoints, std::span<double> noises) {
    std::vector<TrellisState> states(gains.size(), trellis_start());
    std::vector<double> signals(gains.size(), 0.0);
    const bool bounded = !noises.empty();
    if (checkpoints.empty()) {
        trellis_advance(kernel, input.first_sample(), input.samples(), gains, states, signals, nullptr, bounded);
    } else {
        const std::int32_t n = input.samples();
        for (std::size_t g = 0; g < gains.size(); ++g) {
            checkpoints[g].gain = gains[g];
            checkpoints[g].starts.clear();
            checkpoints[g].starts.reserve(static_cast<std::size_t>((n + kTraceBlock - 1) / kTraceBlock));
        }
        for (std::int32_t begin = 0; begin < n; begin += kTraceBlock) {
            for (std::size_t g = 0; g < gains.size(); ++g) checkpoints[g].starts.push_back(states[g]);
            trellis_advance(kernel, input.first_sample() + 2 * static_cast<std::ptrdiff_t>(begin),
                            std::min(n - begin, kTraceBlock), gains, states, signals, nullptr, bounded);
        }
    }
    for (std::size_t g = 0; g < gains.size(); ++g) {
        const auto end = static_cast<std::size_t>(trellis_end(states[g]));
        Measure& result = results[g];
        result = {snr_db(signals[g], states[g].noise[end]),
                  static_cast<std::int32_t>(payload_size(states[g].bits[end]))};
        if (!bounded) continue;
        noises[g] = states[g].noise[end];
        // A rough signal energy is 0 only where every scaled sample is 0, as
        // the exact one: a non-finite SNR is exact.
        if (std::isfinite(result.snr)) result.error = bounded_snr_error(input.samples(), result.snr);
    }
}

Measure optimal_from_noise(Kernel kernel, const Input& input, double factor, double noise, std::int32_t sizeout) {
    double signal = 0.0;
    if (kernel != Kernel::plain && fast_gain(factor)) {
        const double gain[1] = {factor};
        PassSums sums[1];
        run_group(kernel, input, gain, lanes::Part::signal, sums);
        signal = sums[0].signal;
    } else {
        const std::uint8_t* p = input.first_sample();
        for (std::int32_t i = 0; i < input.samples(); ++i, p += 2)
            signal = add_square(signal, scaled_sample(read_sample(p), factor));
    }
    return {snr_db(signal, noise), sizeout};
}

std::optional<Measure> quiet_optimal(std::int32_t samples, std::int16_t lowest, std::int16_t highest, double factor) {
    // From level 9, level 8 is within reach at once; every other level's
    // square is at least 4096^2 - 8192 * 1024 = 2^23 larger than c^2, far
    // more than any rounding of the sums, so no path ties with this one.
    if (!fast_gain(factor)) return std::nullopt;
    if (samples > 0 && !(scaled_sample(lowest, factor) >= -1024.0 && scaled_sample(highest, factor) <= 1024.0))
        return std::nullopt;
    return measure_without_pass(samples, lowest, highest, factor);
}

Measure measure_optimal(const Input& input, double factor) {
    TrellisState state = trellis_start();
    double signal = 0.0;
    const std::uint8_t* p = input.first_sample();
    const std::int32_t n = input.samples();
    for (std::int32_t i = 0; i < n; ++i, p += 2) {
        const double c = scaled_sample(read_sample(p), factor);
        signal = add_square(signal, c);
        trellis_step(state, c);
    }
    const auto end = static_cast<std::size_t>(trellis_end(state));
    return {snr_db(signal, state.noise[end]), static_cast<std::int32_t>(payload_size(state.bits[end]))};
}

namespace {

// One gain's trellis from `state` over `count` samples with the fast kernel
// row `entry`, its decisions kept short: before[i] for each sample (see
// TrellisTask::before), the plain steps' priors into `priors`. False where
// there were more plain steps than `priors` keeps.
bool advance_short(const KernelEntry& entry, const std::uint8_t* samples, std::int32_t count, double factor,
                   TrellisState& state, std::uint8_t* before, lanes::TrellisPriors& priors) {
    const double gain[1] = {factor};
    double signal = 0.0;  // not needed here
    priors.limit = static_cast<std::size_t>(count) / 16 + 64;
    run_row(entry, samples, count, gain, std::span<TrellisState>(&state, 1), std::span<double>(&signal, 1),
            [&](lanes::TrellisTask& task) {
                task.before = before;
                task.priors = &priors;
            });
    return !priors.overflow;
}

// The path from short decisions: `levels` holds each sample's entry of
// `before`, the pieces of it in order, each with its plain steps' priors;
// replaced, from the back, by the path's levels, each entry read before its
// level takes its place. `end` is the survivors after the last sample.
void trace_short(std::span<std::uint8_t> levels, const TrellisState& end,
                 std::span<const lanes::TrellisPriors> pieces) {
    int level = trellis_end(end);
    std::size_t i = levels.size();
    for (std::size_t p = pieces.size(); p-- > 0;) {
        auto plain = pieces[p].steps.rbegin();
        const std::size_t first = p * static_cast<std::size_t>(kTraceBlock);
        const std::size_t stop = pieces.size() == 1 ? 0 : first;
        while (i > stop) {
            --i;
            const std::uint8_t before = levels[i];
            levels[i] = static_cast<std::uint8_t>(level);
            if (before != lanes::kPlainStep) {
                level = std::clamp<int>(before, level - kMaxStep, level + kMaxStep);
            } else {
                level = plain->from[static_cast<std::size_t>(level)];
                ++plain;
            }
        }
    }
}

// optimal_levels in one pass of a fast kernel's trellis, or, from the
// checkpoints of its search pass, in blocks side by side. False, with
// `levels` spoiled, where the kernel cannot take the gain or the plain
// trellis's steps were too many to keep (long runs of exact ties).
bool optimal_levels_short(const Input& input, double factor, std::span<std::uint8_t> levels, Kernel kernel,
                          const TrellisCheckpoints* checkpoints, const RunItems& run) {
    const KernelEntry& entry = trellis_row(kernel, 1);
    const double gain[1] = {factor};
    if (!fast_trellis(entry, gain)) return false;
    const std::int32_t n = input.samples();
    if (checkpoints == nullptr || checkpoints->gain != factor || checkpoints->starts.empty()) {
        TrellisState state = trellis_start();
        lanes::TrellisPriors priors;
        if (!advance_short(entry, input.first_sample(), n, factor, state, levels.data(), priors)) return false;
        trace_short(levels, state, std::span<const lanes::TrellisPriors>(&priors, 1));
        return true;
    }
    const std::size_t blocks = checkpoints->starts.size();
    std::vector<lanes::TrellisPriors> priors(blocks);
    TrellisState end;
    std::vector<char> kept(blocks, 0);
    run_items(run, blocks, [&](std::size_t b) {
        const auto begin = static_cast<std::int32_t>(b) * kTraceBlock;
        const std::int32_t count = std::min(n - begin, kTraceBlock);
        TrellisState state = checkpoints->starts[b];
        kept[b] = advance_short(entry, input.first_sample() + 2 * static_cast<std::ptrdiff_t>(begin), count, factor,
                                state, levels.data() + begin, priors[b])
                      ? 1
                      : 0;
        if (b + 1 == blocks) end = state;
    });
    if (std::find(kept.begin(), kept.end(), 0) != kept.end()) return false;
    trace_short(levels, end, priors);
    return true;
}

}  // namespace

void optimal_levels(const Input& input, double factor, std::span<std::uint8_t> levels, Kernel kernel,
                    const TrellisCheckpoints* checkpoints, const RunItems& run) {
    if (kernel != Kernel::plain && optimal_levels_short(input, factor, levels, kernel, checkpoints, run)) return;
    const std::int32_t n = input.samples();
    const std::uint8_t* first = input.first_sample();
    const double gains[1] = {factor};
    const auto advance = [&](TrellisState& state, std::int32_t begin, std::int32_t end, std::uint8_t* from) {
        double signal = 0.0;  // not needed here
        trellis_advance(kernel, first + 2 * static_cast<std::size_t>(begin), end - begin, gains,
                        std::span<TrellisState>(&state, 1), std::span<double>(&signal, 1), from);
    };
    // Forward: the survivors at the start of every block.
    const std::int32_t blocks = (n + kTraceBlock - 1) / kTraceBlock;
    std::vector<TrellisState> starts(static_cast<std::size_t>(blocks));
    TrellisState state = trellis_start();
    for (std::int32_t b = 0; b < blocks; ++b) {
        starts[static_cast<std::size_t>(b)] = state;
        advance(state, b * kTraceBlock, std::min(n, (b + 1) * kTraceBlock), nullptr);
    }
    // Backward: each block again from its start, with its decisions, traced
    // back from the level its successor (or the end) came from. The same
    // arithmetic from the same survivors gives the same decisions.
    int level = trellis_end(state);
    std::vector<std::uint8_t> from(static_cast<std::size_t>(kTraceBlock) * kLevels);
    for (std::int32_t b = blocks - 1; b >= 0; --b) {
        const std::int32_t begin = b * kTraceBlock;
        const std::int32_t end = std::min(n, begin + kTraceBlock);
        TrellisState block_state = starts[static_cast<std::size_t>(b)];
        advance(block_state, begin, end, from.data());
        for (std::int32_t i = end - 1; i >= begin; --i) {
            levels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(level);
            level = from[static_cast<std::size_t>(i - begin) * kLevels + static_cast<std::size_t>(level)];
        }
    }
}

double compress_optimal(const Input& input, Emitter& emitter, double factor, Kernel kernel, bool measured,
                        const TrellisCheckpoints* checkpoints, const RunItems& run) {
    const std::int32_t n = input.samples();
    std::vector<std::uint8_t> levels(static_cast<std::size_t>(n));
    optimal_levels(input, factor, levels, kernel, checkpoints, run);
    emitter.reset();
    int level = kStartLevel;
    for (std::int32_t i = 0; i < n; ++i) {
        const int next = levels[static_cast<std::size_t>(i)];
        emitter.insert(next - level);
        level = next;
    }
    emitter.flush();
    if (!measured) return std::numeric_limits<double>::quiet_NaN();
    // The path's energies again, along it: the same sums, in the same order,
    // as its survivor's, so the SNR is the one the search measured.
    double signal = 0.0;
    double noise = 0.0;
    const std::uint8_t* p = input.first_sample();
    for (std::int32_t i = 0; i < n; ++i, p += 2) {
        const double c = scaled_sample(read_sample(p), factor);
        signal = add_square(signal, c);
        noise = add_square(noise, level_error(levels[static_cast<std::size_t>(i)], c));
    }
    return snr_db(signal, noise);
}

}  // namespace qdp
