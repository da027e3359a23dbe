#include "optimal/trellis.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "standard/bounded.h"
#include "standard/room.h"

namespace qdp {

TrellisState trellis_start() {
    TrellisState state;
    state.noise.fill(std::numeric_limits<double>::infinity());
    state.noise[kStartLevel] = 0.0;
    return state;
}

void trellis_step(TrellisState& state, double c, std::uint8_t* from) {
    TrellisState next;
    for (int level = 0; level < kLevels; ++level) {
        const int best = surviving_prior(state.noise.data(), state.bits.data(), level, [](int, int) {});
        const auto l = static_cast<std::size_t>(level);
        const auto b = static_cast<std::size_t>(best);
        // The same rounding points as the standard pass's noise.
        next.noise[l] = add_square(state.noise[b], level_error(level, c));
        next.bits[l] = state.bits[b] + delta_code(level - best).bits();
        if (from != nullptr) from[l] = static_cast<std::uint8_t>(best);
    }
    state = next;
}

int trellis_end(const TrellisState& state) { return trellis_end(state, [](int, int) {}); }

namespace {

// A trellis of the kernels (lanes.h) and the number of gains it runs; a
// null trellis is the plain one.
struct TrellisRow {
    int width = 1;
    void (*trellis)(lanes::TrellisTask& task) = nullptr;
};

// Whether the row's trellis can take these gains.
bool fast_trellis(const TrellisRow& row, std::span<const double> gains) {
    if (row.trellis == nullptr || gains.empty() || gains.size() > static_cast<std::size_t>(row.width)) return false;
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

// The trellis that runs `gains` for `kernel`: of the table's rows up to the
// kernel's, and their pair trellises, the narrowest that takes them all.
// Lanes are not free on every processor (one that splits a vector in
// halves takes twice as long for four gains as for two), so one gain runs
// on the scalar trellis, and two on the pair. Where none takes them, the
// kernel's own (whose callers then run the plain trellis).
static TrellisRow trellis_row(Kernel kernel, std::size_t gains) {
    const KernelEntry& own = kernel_entry(kernel);
    TrellisRow chosen{own.width, own.trellis};
    if (own.trellis == nullptr) return chosen;
    const auto fits = [&](const TrellisRow& row) {
        return row.trellis != nullptr && static_cast<std::size_t>(row.width) >= gains;
    };
    for (const KernelEntry& entry : kernel_table()) {
        if (entry.kernel == kernel || (entry.trellis != nullptr && entry.available())) {
            for (const TrellisRow row : {TrellisRow{entry.width, entry.trellis}, TrellisRow{2, entry.trellis_pair}})
                if (fits(row) && (!fits(chosen) || row.width < chosen.width)) chosen = row;
        }
        if (entry.kernel == kernel) break;
    }
    return chosen;
}

// One pass of the fast trellis `row` at `gains` (at most its width), the
// survivors and signal energies (none where `signals` is empty) in and out;
// `setup` sets the task's other fields. The lanes the gains leave free
// repeat the first gain, and are dropped. Returns what a rough pass found
// out (RoughOutcome).
template <class Setup>
static RoughOutcome run_row(const TrellisRow& row, const std::uint8_t* samples, std::int32_t count,
                    std::span<const double> gains, std::span<TrellisState> states, std::span<double> signals,
                    Setup&& setup) {
    const auto width = static_cast<std::size_t>(row.width);
    double lane_gains[lanes::kMaxWidth];
    double lane_signals[lanes::kMaxWidth];
    double noise[kLevels * lanes::kMaxWidth];
    std::int64_t bits[kLevels * lanes::kMaxWidth];
    double radius[kLevels * lanes::kMaxWidth];
    for (std::size_t lane = 0; lane < width; ++lane) {
        const std::size_t g = lane < gains.size() ? lane : 0;
        lane_gains[lane] = gains[g];
        lane_signals[lane] = signals.empty() ? 0.0 : signals[g];
        for (std::size_t l = 0; l < kLevels; ++l) {
            noise[l * width + lane] = states[g].noise[l];
            bits[l * width + lane] = states[g].bits[l];
            radius[l * width + lane] = states[g].radius[l];
        }
    }
    lanes::TrellisTask task;
    task.samples = samples;
    task.count = count;
    task.gains = lane_gains;
    task.signal = signals.empty() ? nullptr : lane_signals;
    task.noise = noise;
    task.bits = bits;
    task.radius = radius;
    setup(task);
    row.trellis(task);
    for (std::size_t g = 0; g < gains.size(); ++g) {
        if (!signals.empty()) signals[g] = lane_signals[g];
        for (std::size_t l = 0; l < kLevels; ++l) {
            states[g].noise[l] = noise[l * width + g];
            states[g].bits[l] = bits[l * width + g];
            states[g].radius[l] = task.rough ? radius[l * width + g] : 0.0;
        }
    }
    const unsigned used = (1u << gains.size()) - 1u;
    return {task.unsure & used, task.rounded & used};
}

bool pair_trellis(Kernel kernel) { return trellis_row(kernel, 2).width == 2; }

RoughOutcome trellis_advance(Kernel kernel, const std::uint8_t* samples, std::int32_t count,
                             std::span<const double> gains, std::span<TrellisState> states, std::span<double> signals,
                             std::uint8_t* from, bool rough, std::span<const double> floors) {
    const TrellisRow row = trellis_row(kernel, gains.size());
    if (!floors.empty() && (!rough || from != nullptr || !fast_trellis(row, gains) || floors.size() != gains.size()))
        throw std::logic_error("trellis_advance: floors for a pass the kernels do not take them in");
    double lane_floors[lanes::kMaxWidth];
    for (std::size_t lane = 0; lane < static_cast<std::size_t>(row.width) && !floors.empty(); ++lane)
        lane_floors[lane] = floors[lane < floors.size() ? lane : 0];
    if (!fast_trellis(row, gains)) {
        for (std::size_t g = 0; g < gains.size(); ++g) {
            double unused = 0.0;
            plain_advance(samples, count, gains[g], states[g], signals.empty() ? unused : signals[g],
                          g == 0 ? from : nullptr);
        }
        return {};
    }
    // The kernel keeps every lane's decisions, lane by lane; one lane's are
    // already laid out as `from`'s.
    const auto width = static_cast<std::size_t>(row.width);
    const bool gathered = from != nullptr && width > 1;
    std::vector<std::uint8_t> lane_from;
    if (gathered) resize_for(lane_from, static_cast<std::size_t>(count) * kLevels * width, "the trellis decisions");
    const RoughOutcome outcome = run_row(row, samples, count, gains, states, signals, [&](lanes::TrellisTask& task) {
        task.from = gathered ? lane_from.data() : from;
        task.rough = rough && from == nullptr;
        task.floor = floors.empty() ? nullptr : lane_floors;
    });
    if (gathered)
        for (std::size_t i = 0; i < static_cast<std::size_t>(count) * kLevels; ++i) from[i] = lane_from[i * width];
    return outcome;
}

bool trellis_floats(Kernel kernel, double gain) {
    const double gains[1] = {gain};
    return fast_trellis(trellis_row(kernel, 1), gains);
}

double rough_optimal_snr_error(std::int32_t samples, double snr, double extra) {
    // As bounded_snr_error, with the rough pass's own roundings besides
    // (see TrellisLane): its scaled samples and level errors rounded once,
    // not twice, move the noise by up to 2 + 4.002 sqrt(signal / noise)
    // units and the signal by 4.002: as many as that many samples more.
    return bounded_snr_error(samples, snr, 2.0 + 1.01 * std::pow(10.0, snr / 20.0) + extra);
}

namespace {

// The level where a rough pass's path ends, or -1 where that is not
// certain.
int certain_end(const TrellisState& state) {
    bool sure = true;
    const int end = trellis_end(state, [&](int a, int b) {
        const auto x = static_cast<std::size_t>(a);
        const auto y = static_cast<std::size_t>(b);
        sure &= certainly_apart(state.noise[x], state.radius[x], state.noise[y], state.radius[y]);
    });
    return sure ? end : -1;
}

}  // namespace

bool rough_pass_unsure(double gain) {
    // Such a gain scales most samples to the same values as 1 does, and
    // digital silence to within a rounding of halfway between two levels:
    // its exact pass meets an exact tie at every silent sample, which a
    // rough pass can neither tell from a near one nor carry in the kernel's
    // loop, and steps through one by one. (A unit off another power of two
    // meets exact ties only at onsets, which the rough pass decides from
    // their exact sums.)
    int k = 0;
    const double m = std::frexp(gain, &k);
    return (k == 1 && m != 0.5 && m < 0.5 + 0x1p-40) || (k == 0 && m > 1.0 - 0x1p-41);
}

bool silence_ties(double gain) {
    const double half = gain / 2.0;  // silence scales to 2048 * gain
    return gain >= 1.0 && gain < 0x1p52 && half - std::floor(half) == 0.5;
}

bool exact_signal(double gain, double signal) {
    int k = 0;
    return std::frexp(gain, &k) == 0.5 && signal < std::ldexp(1.0, 53 + 2 * (k - 1));
}

void measure_optimal_group(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                           std::span<TrellisCheckpoints> checkpoints, bool rough, const std::atomic<bool>* stop,
                           const SignalsOf& signals_of) {
    // A gain that a rough pass would not be sure of is measured exactly at
    // once, on its own.
    if (rough && gains.size() > 1 && std::any_of(gains.begin(), gains.end(), rough_pass_unsure)) {
        for (std::size_t g = 0; g < gains.size(); ++g)
            measure_optimal_group(kernel, input, gains.subspan(g, 1), results.subspan(g, 1),
                                  checkpoints.empty() ? checkpoints : checkpoints.subspan(g, 1), true);
        return;
    }
    if (rough && gains.size() == 1 && rough_pass_unsure(gains[0])) rough = false;
    std::vector<TrellisState> states(gains.size(), trellis_start());
    std::vector<double> signals(gains.size(), 0.0);
    const bool given = signals_of && !rough;
    const std::span<double> summed = given ? std::span<double>() : std::span<double>(signals);
    RoughOutcome outcome;
    const auto add = [&](const RoughOutcome& more) {
        outcome.unsure |= more.unsure;
        outcome.rounded |= more.rounded;
    };
    if (checkpoints.empty()) {
        add(trellis_advance(kernel, input.first_sample(), input.samples(), gains, states, summed, nullptr, rough));
    } else {
        const std::int32_t n = input.samples();
        for (std::size_t g = 0; g < gains.size(); ++g) {
            checkpoints[g].gain = gains[g];
            checkpoints[g].starts.clear();
            reserve_for(checkpoints[g].starts, static_cast<std::size_t>((n + kTraceBlock - 1) / kTraceBlock),
                        "the trellis survivors");
        }
        for (std::int32_t begin = 0; begin < n; begin += kTraceBlock) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
            for (std::size_t g = 0; g < gains.size(); ++g) checkpoints[g].starts.push_back(states[g]);
            add(trellis_advance(kernel, input.first_sample() + 2 * static_cast<std::ptrdiff_t>(begin),
                                std::min(n - begin, kTraceBlock), gains, states, summed, nullptr, rough));
        }
    }
    if (given) signals_of(signals);
    finish_group(kernel, input, gains, states, signals, outcome, results, checkpoints, rough);
}

void finish_group(Kernel kernel, const Input& input, std::span<const double> gains, std::span<const TrellisState> states,
                  std::span<const double> signals, RoughOutcome outcome, std::span<Measure> results,
                  std::span<TrellisCheckpoints> checkpoints, bool rough) {
    for (std::size_t g = 0; g < gains.size(); ++g) {
        const TrellisState& state = states[g];
        const int end = rough ? certain_end(state) : trellis_end(state);
        const double noise = end < 0 ? 0.0 : state.noise[static_cast<std::size_t>(end)];
        // Rounded once where the exact pass rounds twice, a rough noise of 0
        // need not be an exact one: that, like an uncertain decision, asks
        // for the exact pass.
        const bool rounded = ((outcome.rounded >> g) & 1u) != 0;
        if (((outcome.unsure >> g) & 1u) != 0 || end < 0 || (rounded && noise == 0.0 && input.samples() > 0)) {
            measure_optimal_group(kernel, input, gains.subspan(g, 1), results.subspan(g, 1),
                                  checkpoints.empty() ? checkpoints : checkpoints.subspan(g, 1), false);
            continue;
        }
        Measure& result = results[g];
        result = {snr_db(signals[g], noise),
                  static_cast<std::int32_t>(payload_size(state.bits[static_cast<std::size_t>(end)]))};
        // A rough signal energy is 0 only where every scaled sample is 0, as
        // the exact one: a non-finite SNR is exact. Where no sum was rounded,
        // neither was the exact pass's, and the SNR is its own.
        if (rough && std::isfinite(result.snr) && (rounded || !exact_signal(gains[g], signals[g])))
            result.error = rough_optimal_snr_error(input.samples(), result.snr, kernel_entry(kernel).rough_extra);
    }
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
    plain_advance(input.first_sample(), input.samples(), factor, state, signal, nullptr);
    const auto end = static_cast<std::size_t>(trellis_end(state));
    return {snr_db(signal, state.noise[end]), static_cast<std::int32_t>(payload_size(state.bits[end]))};
}

namespace {

// One gain's trellis from `state` over `count` samples with the fast
// trellis `row`, its decisions kept short: before[i] for each sample (see
// TrellisTask::before), the plain steps' priors into `priors`; a rough pass
// (see TrellisTask::rough) with `rough`. False where there were more plain
// steps than `priors` keeps, or the rough pass was not sure.
bool advance_short(const TrellisRow& row, const std::uint8_t* samples, std::int32_t count, double factor,
                   TrellisState& state, std::uint8_t* before, lanes::TrellisPriors& priors, bool rough) {
    const double gain[1] = {factor};
    double signal = 0.0;  // not needed here
    priors.limit = static_cast<std::size_t>(count) / 16 + 64;
    RoughOutcome outcome;
    try {
        outcome = run_row(row, samples, count, gain, std::span<TrellisState>(&state, 1), std::span<double>(&signal, 1),
                          [&](lanes::TrellisTask& task) {
                              task.before = before;
                              task.priors = &priors;
                              task.rough = rough;
                          });
    } catch (const std::bad_alloc&) {
        // The steps are kept as they come, the vector doubling each time.
        const std::size_t wanted = std::max<std::size_t>(2 * priors.steps.capacity(), 1);
        throw AllocationError(wanted * sizeof(lanes::PlainStepPriors), "the trellis steps");
    }
    return !priors.overflow && outcome.unsure == 0;
}

// The level of the sample before one whose entry in `before` is `entry`,
// from that sample's level: the nearest to m within a move, or, where the
// entry is a plain step's, its prior `plain`.
int level_before(std::uint8_t entry, int level, const lanes::PlainStepPriors* plain) {
    if (entry != lanes::kPlainStep) return std::clamp<int>(entry, level - kMaxStep, level + kMaxStep);
    return plain->from[static_cast<std::size_t>(level)];
}

// The priors of the plain step whose entry is `entry`, if it is one; the
// piece's plain steps taken from the back.
const lanes::PlainStepPriors* plain_step(std::uint8_t entry,
                                         std::vector<lanes::PlainStepPriors>::const_reverse_iterator& plain) {
    return entry == lanes::kPlainStep ? &*plain++ : nullptr;
}

// Samples the trace takes at once where the path keeps to m.
constexpr std::size_t kFollowRun = 32;

// Whether the path at `level` after the run of entries `run` (kFollowRun
// of them) keeps to m through it: every entry is a level (no plain step),
// the last within a move of `level`, each within a move of the next. Then
// each sample's level is the next sample's entry, as `next` holds them.
// (Fixed length and no early exit, so that it runs in vector lanes.)
bool keeps_to_m(const std::uint8_t* run, int level, std::uint8_t (&next)[kFollowRun]) {
    std::memcpy(next, run + 1, kFollowRun - 1);
    next[kFollowRun - 1] = static_cast<std::uint8_t>(level);
    unsigned off = 0;
    for (std::size_t k = 0; k < kFollowRun; ++k)
        off |= static_cast<unsigned>(run[k] >= kLevels) |
               static_cast<unsigned>(static_cast<std::uint8_t>(run[k] - next[k] + kMaxStep) > 2 * kMaxStep);
    return off == 0;
}

// trace_short's loop from sample `i` down to `stop`, with `level` the
// path's level at sample i (its entry not yet read) and the plain steps'
// priors from `plain` on; returns the level before `stop`. Where the path
// keeps to m (see keeps_to_m), a run's levels are its entries moved up by
// one sample; elsewhere the steps go one by one.
int trace_down(std::span<std::uint8_t> levels, std::size_t i, std::size_t stop, int level,
               std::vector<lanes::PlainStepPriors>::const_reverse_iterator& plain) {
    while (i > stop) {
        std::uint8_t* run = levels.data() + i - std::min(i, kFollowRun);
        std::uint8_t next[kFollowRun];
        if (i - stop >= kFollowRun && keeps_to_m(run, level, next)) {
            level = run[0];
            std::memcpy(run, next, kFollowRun);
            i -= kFollowRun;
            continue;
        }
        const std::size_t end = i - std::min(i - stop, kFollowRun);
        for (; i > end; --i) {
            const std::uint8_t entry = levels[i - 1];
            levels[i - 1] = static_cast<std::uint8_t>(level);
            level = level_before(entry, level, plain_step(entry, plain));
        }
    }
    return level;
}

// The path from short decisions: `levels` holds each sample's entry of
// `before`, with the plain steps' priors in `piece`; replaced, from the
// back, by the path's levels, each entry read before its level takes its
// place, down to sample `stop` (those before it are left). `level` is the
// path's level at the last sample; returns the level before `stop`.
int trace_short(std::span<std::uint8_t> levels, int level, const lanes::TrellisPriors& piece, std::size_t stop = 0) {
    auto plain = piece.steps.crbegin();
    return trace_down(levels, levels.size(), stop, level, plain);
}

// trace_short over blocks of kTraceBlock samples, each with its own
// priors, side by side through `run` (without it, in turn): each block
// first maps every level at its last sample to the level before its first,
// the maps then give each block's last level in turn from the back, and
// the blocks are traced from those. Where a block's 16 paths meet, the one
// path from there back is the same whatever the last level: the map traces
// it, and the block's own trace stops where they met.
void trace_blocks(std::span<std::uint8_t> levels, int last, std::span<const lanes::TrellisPriors> pieces,
                  const RunItems& run) {
    const auto block = [&](std::size_t b) {
        const std::size_t first = b * static_cast<std::size_t>(kTraceBlock);
        return levels.subspan(first, std::min(levels.size() - first, static_cast<std::size_t>(kTraceBlock)));
    };
    if (!run) {
        // One after another: each block from the level before the next one's
        // first sample, without the maps.
        int level = last;
        for (std::size_t b = pieces.size(); b-- > 0;) level = trace_short(block(b), level, pieces[b]);
        return;
    }
    std::vector<std::array<std::uint8_t, kLevels>> before(pieces.size());
    std::vector<std::size_t> met_at(pieces.size(), 0);  // where the block's own trace stops
    run_items(run, pieces.size(), [&](std::size_t b) {
        // Every level's path at once, until they meet (within a few
        // samples, as a rule); then the one path, traced.
        std::array<int, kLevels> at{};
        for (int level = 0; level < kLevels; ++level) at[static_cast<std::size_t>(level)] = level;
        const std::span<std::uint8_t> entries = block(b);
        auto plain = pieces[b].steps.crbegin();
        std::size_t i = entries.size();
        const auto apart = [&] { return std::any_of(at.begin(), at.end(), [&](int level) { return level != at[0]; }); };
        while (i > 0 && apart()) {
            const std::uint8_t entry = entries[--i];
            const lanes::PlainStepPriors* step = plain_step(entry, plain);
            for (int& level : at) level = level_before(entry, level, step);
        }
        if (!apart()) met_at[b] = i;
        const int met = trace_down(entries, i, 0, at[0], plain);
        for (std::size_t level = 0; level < kLevels; ++level)
            before[b][level] = static_cast<std::uint8_t>(at[level] == at[0] ? met : at[level]);
    });
    std::vector<int> ends(pieces.size());
    int level = last;
    for (std::size_t b = pieces.size(); b-- > 0;) {
        ends[b] = level;
        level = before[b][static_cast<std::size_t>(level)];
    }
    run_items(run, pieces.size(), [&](std::size_t b) { trace_short(block(b), ends[b], pieces[b], met_at[b]); });
}

// The rough blocks of optimal_levels_short.
bool blocks_from(const Input& input, const TrellisRow& row, double factor, std::span<std::uint8_t> levels,
                 const TrellisCheckpoints& checkpoints, const RunItems& run) {
    const std::int32_t n = input.samples();
    const std::size_t blocks = checkpoints.starts.size();
    std::vector<lanes::TrellisPriors> priors(blocks);
    TrellisState end;
    std::vector<char> kept(blocks, 0);
    run_items(run, blocks, [&](std::size_t b) {
        const auto begin = static_cast<std::int32_t>(b) * kTraceBlock;
        const std::int32_t count = std::min(n - begin, kTraceBlock);
        TrellisState state = checkpoints.starts[b];
        kept[b] = advance_short(row, input.first_sample() + 2 * static_cast<std::ptrdiff_t>(begin), count, factor,
                                state, levels.data() + begin, priors[b], true)
                      ? 1
                      : 0;
        if (b + 1 == blocks) end = state;
    });
    const int last = certain_end(end);
    if (last < 0 || std::find(kept.begin(), kept.end(), 0) != kept.end()) return false;
    trace_blocks(levels, last, priors, run);
    return true;
}

// optimal_levels in one exact pass of a fast kernel's trellis, or, from
// the checkpoints of its search pass, in rough blocks side by side (see
// TrellisTask::rough: the checkpoints are a rough pass's survivors, or an
// exact one's, with radii 0). False, with `levels` spoiled, where the
// kernel cannot take the gain, the plain trellis's steps were too many to
// keep (long runs of exact ties), or a rough block was not sure.
bool optimal_levels_short(const Input& input, double factor, std::span<std::uint8_t> levels, Kernel kernel,
                          const TrellisCheckpoints* checkpoints, const RunItems& run) {
    const TrellisRow row = trellis_row(kernel, 1);
    const double gain[1] = {factor};
    if (!fast_trellis(row, gain)) return false;
    const std::int32_t n = input.samples();
    if (checkpoints != nullptr && checkpoints->gain == factor && !checkpoints->starts.empty() &&
        blocks_from(input, row, factor, levels, *checkpoints, run))
        return true;
    TrellisState state = trellis_start();
    lanes::TrellisPriors priors;
    if (!advance_short(row, input.first_sample(), n, factor, state, levels.data(), priors, false)) return false;
    trace_short(levels, trellis_end(state), priors);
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
    std::vector<TrellisState> starts;
    resize_for(starts, static_cast<std::size_t>(blocks), "the trellis survivors");
    TrellisState state = trellis_start();
    for (std::int32_t b = 0; b < blocks; ++b) {
        starts[static_cast<std::size_t>(b)] = state;
        advance(state, b * kTraceBlock, std::min(n, (b + 1) * kTraceBlock), nullptr);
    }
    // Backward: each block again from its start, with its decisions, traced
    // back from the level its successor (or the end) came from. The same
    // arithmetic from the same survivors gives the same decisions.
    int level = trellis_end(state);
    std::vector<std::uint8_t> from;
    resize_for(from, static_cast<std::size_t>(kTraceBlock) * kLevels, "the trellis decisions");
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

namespace {

// A kernel's sums along a path (lanes.h), where it has them and takes the
// gain; else null, and the plain loops below run.
using PathSums = void (*)(lanes::PathSumsTask&);

PathSums path_sums_of(Kernel kernel, double factor) {
    const KernelEntry& entry = kernel_entry(kernel);
    if (entry.path_sums == nullptr || !entry.available() || !(factor >= lanes::kMinGain && factor <= lanes::kMaxGain))
        return nullptr;
    return entry.path_sums;
}

// `chains` signal sums from signal[], as many noise sums from noise[], over
// samples [begin, end), through the kernel's path sums.
void kernel_sums(PathSums sums_of, const Input& input, double factor, std::span<const std::uint8_t> levels,
                 std::size_t begin, std::size_t end, int chains, double* signal, double* noise) {
    lanes::PathSumsTask task;
    task.samples = input.first_sample() + 2 * begin;
    task.levels = levels.data() + begin;
    task.count = static_cast<std::int32_t>(end - begin);
    task.gain = factor;
    task.chains = chains;
    for (int k = 0; k < chains; ++k) {
        task.signal[k] = signal[k];
        task.noise[k] = noise[k];
    }
    sums_of(task);
    for (int k = 0; k < chains; ++k) {
        signal[k] = task.signal[k];
        noise[k] = task.noise[k];
    }
}

// The path's two energies over samples [begin, end), each sum going on from
// sums[0] (signal) and sums[1] (noise), with the exact pass's rounding.
void exact_energies(const Input& input, double factor, std::span<const std::uint8_t> levels, std::size_t begin,
                    std::size_t end, double (&sums)[2], PathSums fast = nullptr) {
    if (fast != nullptr) {
        kernel_sums(fast, input, factor, levels, begin, end, 1, &sums[0], &sums[1]);
        return;
    }
    const std::uint8_t* p = input.first_sample() + 2 * begin;
    for (std::size_t i = begin; i < end; ++i, p += 2) {
        const double c = scaled_sample(read_sample(p), factor);
        sums[0] = add_square(sums[0], c);
        sums[1] = add_square(sums[1], level_error(levels[i], c));
    }
}

// The exact sums along a path in pieces side by side. Each sum a + x^2
// (64-bit significand, then double) whose result stays in a's binade adds
// to a an amount that depends only on x and on the parity of a's last unit
// (see anchor_lane in trellis_lanes.cpp), so a piece's sums, run from a
// start in the binade of the right parity, give the very amount they add
// to the true start; each piece runs them from both parities at once, the
// chains overlapping. Joining the pieces in order then takes one addition
// a piece, where the true start and its sums stay in that binade; a piece
// that leaves it, or whose guess of the binade was wrong, runs in turn.
// The sums are the plain loop's, bit for bit. Short pieces, since the
// sums cross a binade in pieces 1, 3, 7, 15 and so on of a steady sound,
// each of which runs in turn.
constexpr std::size_t kSumPiece = 1 << 14;

struct SumPiece {
    double rough[2] = {0.0, 0.0};    // the piece's energies in plain doubles
    double largest[2] = {0.0, 0.0};  // its largest square of each
    // From the guessed start's binade: start and end of each sum in each
    // parity, valid where `in_binade`.
    double from[2][2] = {};
    double to[2][2] = {};
    bool in_binade[2] = {false, false};
};

// Room below the binade's top that a chain ending at `end` leaves for its
// last square's 64-bit rounding: a chain that keeps it stays in the binade.
bool below_top(double end, double low, double largest) {
    return end + largest * (1.0 + 0x1p-20) + 4.0 * (low * 0x1p-52) < 2.0 * low;
}

// The rough energies only guess a start's binade, so they are summed in
// four parts at once; the largest squares are the pass's own, in any order.
void rough_piece(const Input& input, double factor, std::span<const std::uint8_t> levels, std::size_t begin,
                 std::size_t end, SumPiece& piece) {
    constexpr std::size_t kParts = 4;
    double signal[kParts] = {}, noise[kParts] = {}, signal_top[kParts] = {}, noise_top[kParts] = {};
    const auto add = [&](std::size_t i, std::size_t part) {
        const double c = static_cast<double>(read_sample(input.first_sample() + 2 * i) + kOffset) * factor;
        const double e = static_cast<double>(level_value(levels[i])) - c;
        signal[part] += c * c;
        noise[part] += e * e;
        signal_top[part] = std::max(signal_top[part], c * c);
        noise_top[part] = std::max(noise_top[part], e * e);
    };
    std::size_t i = begin;
    for (; end - i >= kParts; i += kParts)
        for (std::size_t part = 0; part < kParts; ++part) add(i + part, part);
    for (; i < end; ++i) add(i, 0);
    for (std::size_t part = 0; part < kParts; ++part) {
        piece.rough[0] += signal[part];
        piece.rough[1] += noise[part];
        piece.largest[0] = std::max(piece.largest[0], signal_top[part]);
        piece.largest[1] = std::max(piece.largest[1], noise_top[part]);
    }
}

// A parity piece's ends, and whether its chains stayed in the binade.
void finish_parity_piece(const double (&guess)[2], const double (&to)[2][2], SumPiece& piece) {
    for (int k = 0; k < 2; ++k) {
        const double low = exact::binade(guess[k]);
        piece.to[k][0] = to[k][0];
        piece.to[k][1] = to[k][1];
        piece.in_binade[k] = below_top(std::max(to[k][0], to[k][1]), low, piece.largest[k]);
    }
}

void parity_piece(const Input& input, double factor, std::span<const std::uint8_t> levels, std::size_t begin,
                  std::size_t end, const double (&guess)[2], SumPiece& piece, PathSums fast) {
    for (int k = 0; k < 2; ++k)
        if (!exact::parity_starts(guess[k], piece.from[k])) return;
    if (fast != nullptr) {
        double to[2][2] = {{piece.from[0][0], piece.from[0][1]}, {piece.from[1][0], piece.from[1][1]}};
        kernel_sums(fast, input, factor, levels, begin, end, 2, to[0], to[1]);
        finish_parity_piece(guess, to, piece);
        return;
    }
    // The four chains are independent, so their sums overlap.
    double signal_even = piece.from[0][0];
    double signal_odd = piece.from[0][1];
    double noise_even = piece.from[1][0];
    double noise_odd = piece.from[1][1];
    const std::uint8_t* p = input.first_sample() + 2 * begin;
    for (std::size_t i = begin; i < end; ++i, p += 2) {
        const double c = scaled_sample(read_sample(p), factor);
        const double e = level_error(levels[i], c);
        signal_even = add_square(signal_even, c);
        signal_odd = add_square(signal_odd, c);
        noise_even = add_square(noise_even, e);
        noise_odd = add_square(noise_odd, e);
    }
    const double to[2][2] = {{signal_even, signal_odd}, {noise_even, noise_odd}};
    finish_parity_piece(guess, to, piece);
}

}  // namespace

double path_snr(const Input& input, double factor, std::span<const std::uint8_t> levels, const RunItems& run,
                Kernel kernel) {
    double sums[2] = {0.0, 0.0};
    const std::size_t n = levels.size();
    const std::size_t count = (n + kSumPiece - 1) / kSumPiece;
    const PathSums fast = path_sums_of(kernel, factor);
    if (!run || count < 4) {
        exact_energies(input, factor, levels, 0, n, sums, fast);
        return snr_db(sums[0], sums[1]);
    }
    std::vector<SumPiece> pieces;
    resize_for(pieces, count, "the path's sums");
    const auto range = [&](std::size_t j) { return std::pair{j * kSumPiece, std::min(n, (j + 1) * kSumPiece)}; };
    run(count, [&](std::size_t j) { rough_piece(input, factor, levels, range(j).first, range(j).second, pieces[j]); });
    // Each piece's start guessed from the rough energies before it.
    std::vector<std::array<double, 2>> guesses(count);
    double before[2] = {0.0, 0.0};
    for (std::size_t j = 0; j < count; ++j) {
        guesses[j] = {before[0], before[1]};
        for (int k = 0; k < 2; ++k) before[k] += pieces[j].rough[k];
    }
    run(count - 1, [&](std::size_t i) {
        const std::size_t j = i + 1;
        const double guess[2] = {guesses[j][0], guesses[j][1]};
        parity_piece(input, factor, levels, range(j).first, range(j).second, guess, pieces[j], fast);
    });
    exact_energies(input, factor, levels, 0, range(0).second, sums, fast);
    for (std::size_t j = 1; j < count; ++j) {
        const SumPiece& piece = pieces[j];
        bool joined = true;
        double next[2];
        for (int k = 0; k < 2 && joined; ++k) {
            const double low = exact::binade(piece.from[k][0]);
            const int parity = static_cast<int>(std::bit_cast<std::uint64_t>(sums[k]) & 1u);
            const double added = piece.to[k][parity] - piece.from[k][parity];
            next[k] = sums[k] + added;
            joined = piece.in_binade[k] && exact::binade(sums[k]) == low && below_top(next[k], low, piece.largest[k]);
        }
        if (joined) {
            sums[0] = next[0];
            sums[1] = next[1];
        } else {
            exact_energies(input, factor, levels, range(j).first, range(j).second, sums, fast);
        }
    }
    return snr_db(sums[0], sums[1]);
}

double compress_optimal(const Input& input, Emitter& emitter, double factor, Kernel kernel, bool measured,
                        const TrellisCheckpoints* checkpoints, const RunItems& run,
                        std::span<const std::uint8_t> path, std::size_t chunks) {
    const std::int32_t n = input.samples();
    std::vector<std::uint8_t> found;
    if (path.size() != static_cast<std::size_t>(n)) {
        resize_for(found, static_cast<std::size_t>(n), "the optimal path");
        optimal_levels(input, factor, found, kernel, checkpoints, run);
        path = found;
    }
    encode_path(path, emitter, chunks, run);
    return measured ? path_snr(input, factor, path, {}, kernel) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace qdp
