#include "optimal/optimal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "standard/room.h"
#include "optimal/refine.h"
#include "threads/threadpool.h"

namespace qdp {

// The gains of one batch of passes in their groups, and what the passes
// found: results and checkpoints.
struct OptimalEvaluator::Batch {
    std::vector<double> gains;
    std::vector<Measure> found;
    std::vector<TrellisCheckpoints> points;
    std::vector<std::size_t> starts;  // group i: gains[starts[i]] .. gains[starts[i + 1] - 1]
    std::size_t groups() const { return starts.empty() ? 0 : starts.size() - 1; }
    // A group whose pass splits over time (splits_over_time) runs as pieces,
    // joined after: where group i's begin (empty for a whole pass), and
    // its pieces.
    std::vector<std::vector<std::int32_t>> begins;
    std::vector<std::vector<TimePiece>> pieces;
    std::vector<char> floats;  // a group whose pieces float (floats_over_time)
    // What the threads run: a group whole (piece -1) or one of its pieces.
    struct Item {
        std::size_t group;
        int piece;
    };
    std::vector<Item> items;
};

OptimalEvaluator::OptimalEvaluator(const Input& input, unsigned threads, Kernel kernel, RunItems run,
                                   std::optional<SampleRange> range)
    : input_(input),
      threads_(threads == 0 ? 1 : threads),
      kernel_(kernel),
      run_(std::move(run)),
      range_(range ? *range : sample_range(input)) {
    reserve_for(path_, static_cast<std::size_t>(input.samples()), "the optimal path");
}

OptimalEvaluator::~OptimalEvaluator() = default;

OptimalEvaluator::Batch OptimalEvaluator::plan(std::span<const double> gains, unsigned threads) {
    // What is known already, or without a pass, is not measured again.
    Batch batch;
    for (double gain : gains) {
        if (known(gain) != nullptr || early_for(gain) ||
            std::find(batch.gains.begin(), batch.gains.end(), gain) != batch.gains.end())
            continue;
        if (const std::optional<Measure> quiet = quiet_optimal(input_.samples(), range_.lowest, range_.highest, gain)) {
            measured_.push_back({gain, *quiet});
            continue;
        }
        batch.gains.push_back(gain);
    }
    // A gain's pass runs through every sample in turn, so a stage takes at
    // least one pass's time, and each group of gains goes to one of
    // `threads` threads. A pair of gains costs about what one does, and a
    // kernel's lanes little more (see trellis_row), so where there are more
    // gains than threads, gains go in pairs while they make them fit, else
    // in groups as wide as the kernel, as few groups as make them fit; the
    // rest have a thread each.
    std::sort(batch.gains.begin(), batch.gains.end());
    // Alone: those measured exactly at once, and those that meet a tie at
    // every silent sample, the longest passes.
    std::vector<double> alone;
    std::vector<double> rest;
    // Apart too, and split over time (below): those whose sums are all
    // exact, the large powers of two, whose passes cost the most.
    std::vector<double> split;
    const bool splitting = threads > 1 && kernel_ != Kernel::plain && time_pieces(input_.samples(), threads).size() > 1;
    for (double gain : batch.gains) {
        const double one[1] = {gain};
        if (rough_pass_unsure(gain))
            alone.push_back(gain);
        else if (splitting && splits_over_time(sums(), one))
            split.push_back(gain);
        else if (silence_ties(gain))
            alone.push_back(gain);
        else
            rest.push_back(gain);
    }
    const std::size_t spare = threads > alone.size() ? threads - alone.size() : 1;
    // Those whose sums round split over time too (floats_over_time), their
    // pieces floating: in groups as wide as the kernel, the cheapest per
    // gain, since their pieces share out the time whatever the groups.
    std::vector<double> floated;
    if (splitting) {
        std::vector<double> kept;
        for (double gain : rest) (floats_over_time(kernel_, sums(), gain) ? floated : kept).push_back(gain);
        rest = std::move(kept);
    }
    const std::size_t n = rest.size();
    const bool pair = pair_trellis(kernel_);
    const std::size_t width = std::max<std::size_t>(static_cast<std::size_t>(kernel_width(kernel_)), pair ? 2 : 1);
    const bool pairs = pair && n > spare && n <= 2 * spare;
    std::size_t groups = 0;
    if (pairs)
        groups = n - spare;
    else if (width > 1 && n > spare)
        groups = std::min((n - spare + width - 2) / (width - 1), (n + width - 1) / width);
    // The longest first, since a thread takes the next group when it is
    // done: the exact passes, then the groups, then the single gains from
    // the largest down. Large gains cost more (their scaled samples leap
    // from one end of the levels to the other, and such steps are made
    // level by level, in each lane on its own), so each pair takes one of
    // the largest and one of the smallest, and wider groups each take every
    // groups-th of the smallest gains, so that each has its share of them.
    std::vector<double> dealt;
    std::vector<double> single;
    // Of the split gains too, the longest first: those that tie silence,
    // then the largest down, so that the last pieces a stage waits for are
    // short ones. Those that do not tie go in groups as wide as the kernel,
    // in order of gain, so that gains whose passes leap alike share one: a
    // group costs little more than one of its gains where its steps are
    // simple, and each lane's other steps are its own either way.
    std::stable_sort(split.begin(), split.end(), [](double a, double b) {
        return silence_ties(a) != silence_ties(b) ? silence_ties(a) : a > b;
    });
    const auto tying = static_cast<std::size_t>(std::count_if(split.begin(), split.end(), silence_ties));
    for (std::size_t g = 0, size = 1; g < split.size(); g += size) {
        // The groups counted from the smallest gain up: the one of the
        // largest (first) takes what is left over.
        const std::size_t others = split.size() - tying;
        size = g < tying ? 1 : (g == tying && others % width != 0 ? others % width : width);
        batch.starts.push_back(dealt.size());
        dealt.insert(dealt.end(), split.begin() + static_cast<std::ptrdiff_t>(g),
                     split.begin() + static_cast<std::ptrdiff_t>(g + size));
    }
    for (double gain : alone) {
        batch.starts.push_back(dealt.size());
        dealt.push_back(gain);
    }
    if (pairs) {
        for (std::size_t g = 0; g < groups; ++g) {
            batch.starts.push_back(dealt.size());
            dealt.push_back(rest[g]);
            dealt.push_back(rest[n - 1 - g]);
        }
        single.assign(rest.begin() + static_cast<std::ptrdiff_t>(groups),
                      rest.end() - static_cast<std::ptrdiff_t>(groups));
    } else {
        const std::size_t grouped = std::min(n, groups * width);
        for (std::size_t g = 0; g < groups; ++g) {
            batch.starts.push_back(dealt.size());
            for (std::size_t i = g; i < grouped; i += groups) dealt.push_back(rest[i]);
        }
        single.assign(rest.begin() + static_cast<std::ptrdiff_t>(grouped), rest.end());
    }
    for (std::size_t i = single.size(); i > 0; --i) {
        batch.starts.push_back(dealt.size());
        dealt.push_back(single[i - 1]);
    }
    const std::size_t floated_from = batch.starts.size();
    const std::size_t floated_groups = (floated.size() + width - 1) / width;
    for (std::size_t g = 0; g < floated_groups; ++g) {
        batch.starts.push_back(dealt.size());
        for (std::size_t i = g; i < floated.size(); i += floated_groups) dealt.push_back(floated[i]);
    }
    batch.starts.push_back(dealt.size());
    batch.gains = std::move(dealt);
    batch.found.resize(batch.gains.size());
    // The final pass starts its blocks from the checkpoints of its gain's
    // pass; a fast kernel's only (the plain trellis's final pass makes its
    // own).
    batch.points.resize(kernel_ == Kernel::plain ? 0 : batch.gains.size());
    // The split gains' pieces after the rest: they are many and short, and
    // fill in around the longest.
    batch.begins.resize(batch.groups());
    batch.pieces.resize(batch.groups());
    batch.floats.assign(batch.groups(), 0);
    for (std::size_t i = 0; i < batch.groups(); ++i) {
        if (i >= split.size() && i < floated_from) continue;
        // As many pieces as the evaluator has threads, even where it plans
        // for fewer (measure_ahead): pieces are cheap to join, and many
        // short ones leave little for the last thread.
        batch.begins[i] = time_pieces(input_.samples(), threads_);
        batch.pieces[i].resize(batch.begins[i].size());
        batch.floats[i] = i >= floated_from ? 1 : 0;
    }
    for (std::size_t i = 0; i < batch.groups(); ++i)
        if (batch.begins[i].empty()) batch.items.push_back({i, -1});
    for (std::size_t i = 0; i < batch.groups(); ++i)
        for (std::size_t k = 0; k < batch.begins[i].size(); ++k) batch.items.push_back({i, static_cast<int>(k)});
    return batch;
}

void OptimalEvaluator::measure(Batch& batch, std::size_t item) const {
    const auto [i, piece] = batch.items[item];
    const std::size_t first = batch.starts[i];
    const std::size_t n = batch.starts[i + 1] - first;
    const std::span<const double> gains = std::span<const double>(batch.gains).subspan(first, n);
    if (piece >= 0) {
        const std::vector<std::int32_t>& begins = batch.begins[i];
        const auto k = static_cast<std::size_t>(piece);
        std::vector<double> floors;
        if (batch.floats[i] != 0)
            for (const double gain : gains) floors.push_back(pass_floor(*sums_, gain));
        run_time_piece(kernel_, input_, gains, begins[k], k + 1 < begins.size() ? begins[k + 1] : input_.samples(),
                       batch.pieces[i][k], floors);
        return;
    }
    measure_optimal_group(kernel_, input_, gains, std::span<Measure>(batch.found).subspan(first, n),
                          batch.points.empty() ? std::span<TrellisCheckpoints>{}
                                               : std::span<TrellisCheckpoints>(batch.points).subspan(first, n),
                          true);
}

void OptimalEvaluator::join(Batch& batch, std::size_t i) const {
    const std::size_t first = batch.starts[i];
    const std::size_t n = batch.starts[i + 1] - first;
    join_time_pieces(kernel_, input_, std::span<const double>(batch.gains).subspan(first, n), batch.begins[i],
                     batch.pieces[i], std::span<Measure>(batch.found).subspan(first, n),
                     batch.points.empty() ? std::span<TrellisCheckpoints>{}
                                          : std::span<TrellisCheckpoints>(batch.points).subspan(first, n));
    batch.pieces[i].clear();
}

namespace {

// At most this many passes' checkpoints are kept for an open comparison
// besides those of the highest SNR, and twice this many where the
// refinement may start: a few hundred kilobytes each on ten minutes of
// sound.
constexpr std::size_t kKeptForComparison = 8;
constexpr std::size_t kKeptMaxima = 4;

}  // namespace

bool OptimalEvaluator::overlaps_another(double gain) const {
    const Measure* m = known(gain);
    return m != nullptr && std::any_of(measured_.begin(), measured_.end(), [&](const Measured& other) {
               return other.gain != gain && greater(bounded_snr(*m), bounded_snr(other.measure)) == Certainly::open;
           });
}

std::vector<double> OptimalEvaluator::likely_starts() const {
    // Where the refinement may start (see local_maxima), roughly: the
    // highest local maxima of the SNR over the gain so far, and the gain of
    // the highest SNR in each of the best octaves (a gain not yet a local
    // maximum may become one when a later stage measures its neighbour).
    std::vector<const Measured*> by_gain;
    for (const Measured& m : measured_) by_gain.push_back(&m);
    std::sort(by_gain.begin(), by_gain.end(), [](const Measured* a, const Measured* b) { return a->gain < b->gain; });
    std::vector<std::pair<double, double>> maxima;   // printed SNR, gain
    std::vector<std::pair<double, double>> octaves;  // the same, the best of each octave
    int octave = 0;
    for (std::size_t i = 0; i < by_gain.size(); ++i) {
        const double snr = printed_snr(by_gain[i]->measure.snr);
        if (i > 0 && i + 1 < by_gain.size() && snr >= printed_snr(by_gain[i - 1]->measure.snr) &&
            snr > printed_snr(by_gain[i + 1]->measure.snr))
            maxima.emplace_back(snr, by_gain[i]->gain);
        int exponent = 0;
        std::frexp(by_gain[i]->gain, &exponent);
        if (octaves.empty() || exponent != octave)
            octaves.emplace_back(snr, by_gain[i]->gain);
        else if (snr > octaves.back().first)
            octaves.back() = {snr, by_gain[i]->gain};
        octave = exponent;
    }
    std::sort(maxima.begin(), maxima.end(), std::greater<>());
    std::sort(octaves.begin(), octaves.end(), std::greater<>());
    if (maxima.size() > kKeptMaxima) maxima.resize(kKeptMaxima);
    if (octaves.size() > kKeptMaxima) octaves.resize(kKeptMaxima);
    std::vector<double> gains;
    for (const auto& [snr, gain] : maxima) gains.push_back(gain);
    for (const auto& [snr, gain] : octaves) gains.push_back(gain);
    return gains;
}

void OptimalEvaluator::keep(Batch& batch) {
    for (std::size_t i = 0; i < batch.gains.size(); ++i) measured_.push_back({batch.gains[i], batch.found[i]});
    if (batch.points.empty()) return;
    // The search keeps a gain of the highest SNR (a NaN never), so the
    // final pass's gain is usually among those. The others kept are where
    // the refinement may start, and of passes whose bounded SNR overlaps
    // another's: where the search compares two such, it asks for both
    // exactly, and the path from the checkpoints takes a fraction of an
    // exact pass.
    std::vector<TrellisCheckpoints> candidates = std::move(kept_);
    kept_.clear();
    for (std::size_t i = 0; i < batch.gains.size(); ++i) {
        const double snr = batch.found[i].snr;
        if (std::isnan(snr)) continue;
        if (!kept_snr_set_ || snr > kept_snr_) kept_snr_ = snr;
        kept_snr_set_ = true;
        candidates.push_back(std::move(batch.points[i]));
    }
    const std::vector<double> starts = likely_starts();
    const auto high = [&](double gain) { return std::find(starts.begin(), starts.end(), gain) != starts.end(); };
    // On one thread the path and its sums take longer than an exact pass.
    const std::size_t for_comparison = threads_ > 1 ? kKeptForComparison : 0;
    std::size_t close = 0;
    for (TrellisCheckpoints& points : candidates) {
        const Measure* m = known(points.gain);
        if (m == nullptr) continue;
        const bool wanted =
            std::find(wanted_paths_.begin(), wanted_paths_.end(), points.gain) != wanted_paths_.end();
        if (m->snr == kept_snr_ || high(points.gain) || wanted) {
            kept_.push_back(std::move(points));
        } else if (close < for_comparison && overlaps_another(points.gain)) {
            kept_.push_back(std::move(points));
            ++close;
        }
    }
}

double printed_snr(double snr) {
    if (std::isnan(snr)) return -std::numeric_limits<double>::infinity();
    return std::strtod(formatted("%.3f", snr).c_str(), nullptr);
}

const SampleSums& OptimalEvaluator::sums() {
    if (!sums_) sums_ = sample_sums(input_, threads_ > 1 ? run_ : RunItems{});
    return *sums_;
}

OptimalEvaluator::Measured* OptimalEvaluator::find(double gain) {
    for (Measured& m : measured_)
        if (m.gain == gain) return &m;
    return nullptr;
}

const Measure* OptimalEvaluator::known(double gain) const {
    for (const Measured& m : measured_)
        if (m.gain == gain) return &m.measure;
    return nullptr;
}

void OptimalEvaluator::run_batch(Batch& batch, bool own_threads) {
    const auto run = [&](std::size_t count, const std::function<void(std::size_t)>& item) {
        if (run_ && !own_threads) {
            run_(count, item);
        } else if (threads_ == 1 || count <= 1) {
            for (std::size_t i = 0; i < count; ++i) item(i);
        } else {
            if (!pool_) pool_ = std::make_unique<ThreadPool>(threads_);
            pool_->run(count, item);
        }
    };
    run(batch.items.size(), [&](std::size_t i) { measure(batch, i); });
    std::vector<std::size_t> split;
    for (std::size_t i = 0; i < batch.groups(); ++i)
        if (!batch.begins[i].empty()) split.push_back(i);
    run(split.size(), [&](std::size_t i) { join(batch, split[i]); });
    keep(batch);
}

void OptimalEvaluator::evaluate(std::span<const double> gains, std::span<Measure> results) {
    // Those that run alone on a thread of their own, begun first.
    std::vector<double> lone;
    if (alone_hook_ && !in_hook_ && threads_ >= 4 && kernel_ != Kernel::plain && input_.samples() > 4 * kTraceBlock) {
        std::size_t unknown = 0;
        for (const double gain : gains) {
            if (known(gain) != nullptr || early_for(gain)) continue;
            ++unknown;
            int k = 0;
            const double one[1] = {gain};
            if (std::frexp(gain, &k) != 0.5 && near_power_of_two(gain) && !rough_pass_unsure(gain) &&
                trellis_floats(kernel_, gain) && !splits_over_time(sums(), one) &&
                !quiet_optimal(input_.samples(), range_.lowest, range_.highest, gain))
                lone.push_back(gain);
        }
        if (lone.size() == unknown) lone.clear();  // nothing else to do meanwhile
        for (const double gain : lone) begin_pass(gain);
    }
    Batch batch = plan(gains, threads_);
    if (!batch.gains.empty() && !prefetched_.empty()) {
        std::vector<double> wanted(gains.begin(), gains.end());
        wanted.insert(wanted.end(), prefetched_.begin(), prefetched_.end());
        prefetched_.clear();
        batch = plan(wanted, threads_);
    }
    run_batch(batch, false);
    // And those begun early that still run (an exact pass a unit below 1).
    if (alone_hook_ && !in_hook_)
        for (const std::unique_ptr<Early>& e : early_)
            if (!e->done.load() && !e->stop.load() && std::find(gains.begin(), gains.end(), e->gain) != gains.end() &&
                std::find(lone.begin(), lone.end(), e->gain) == lone.end())
                lone.push_back(e->gain);
    if (!lone.empty()) {
        std::vector<std::optional<Measure>> so_far;
        for (const double gain : gains)
            so_far.push_back(known(gain) != nullptr ? std::optional<Measure>(*known(gain)) : std::nullopt);
        in_hook_ = true;
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{in_hook_};
        alone_hook_(gains, so_far, [&] {
            return std::any_of(early_.begin(), early_.end(), [&](const std::unique_ptr<Early>& e) {
                return !e->done.load() && std::find(lone.begin(), lone.end(), e->gain) != lone.end();
            });
        });
    }
    for (const double gain : gains) take_early(gain);
    for (std::size_t i = 0; i < gains.size(); ++i) results[i] = *known(gains[i]);
}

bool OptimalEvaluator::measure_early(double gain) {
    // Not on few cores, where it would take one from the work before, nor
    // where the pass is short anyway, nor where it floats (its pieces on
    // every core take a fraction of the time); at most three at once.
    if (threads_ < 4 || early_.size() >= kMostEarly - 1 || early_for(gain) || known(gain) != nullptr || kernel_ == Kernel::plain ||
        input_.samples() <= 4 * kTraceBlock || (time_pieces(input_.samples(), threads_).size() > 1 &&
                                                floats_over_time(kernel_, sums(), gain)))
        return false;
    return begin_pass(gain);
}

bool OptimalEvaluator::begin_pass(double gain) {
    // A thread each, so a few at most (a pass not begun is measured in its
    // turn).
    if (early_.size() >= kMostEarly) return false;
    auto early = std::make_unique<Early>();
    early->gain = gain;
    Early& pass = *early;
    try {
        pass.thread = SmallThread([this, &pass] {
            try {
                const double gains[1] = {pass.gain};
                Measure result[1];
                // An exact pass leaves its signal energy to a thread of its
                // own, which sums it as the standard pass does (the same)
                // meanwhile: the pass alone is what the stage waits for.
                PassSums sums[1];
                std::exception_ptr failure;
                SmallThread signal;
                if (rough_pass_unsure(pass.gain) && fast_gain(pass.gain)) {
                    try {
                        signal = SmallThread([&] {
                            try {
                                run_group(kernel_, input_, gains, lanes::Part::signal, sums);
                            } catch (...) {
                                failure = std::current_exception();
                            }
                        });
                    } catch (const std::system_error&) {
                        // no thread to be had: the pass sums it itself
                    }
                }
                SignalsOf signals_of;
                if (signal.joinable())
                    signals_of = [&](std::span<double> signals) {
                        signal.join();
                        if (failure) std::rethrow_exception(failure);
                        signals[0] = sums[0].signal;
                    };
                measure_optimal_group(kernel_, input_, gains, result, std::span<TrellisCheckpoints>(&pass.points, 1),
                                      true, &pass.stop, signals_of);
                pass.result = result[0];
            } catch (...) {
                pass.failure = std::current_exception();
            }
            pass.done.store(true);
        });
    } catch (const std::system_error&) {
        return false;  // no thread to be had: it is measured in its turn
    }
    early_.push_back(std::move(early));
    return true;
}

void OptimalEvaluator::cancel_early(double gain) {
    for (const std::unique_ptr<Early>& e : early_)
        if (e->gain == gain) e->stop.store(true);
}

bool OptimalEvaluator::early_for(double gain) const {
    return std::any_of(early_.begin(), early_.end(),
                       [&](const std::unique_ptr<Early>& e) { return e->gain == gain && !e->stop.load(); });
}

void OptimalEvaluator::take_early(double gain) {
    const auto at = std::find_if(early_.begin(), early_.end(), [&](const std::unique_ptr<Early>& e) { return e->gain == gain; });
    if (at == early_.end()) return;
    const std::unique_ptr<Early> pass = std::move(*at);
    early_.erase(at);
    pass->thread.join();
    if (pass->failure) std::rethrow_exception(pass->failure);
    if (pass->stop.load()) return;  // unfinished: measured in its turn
    if (known(gain) != nullptr) {
        // A path's pass (prepare_path): only its checkpoints are new.
        kept_.push_back(std::move(pass->points));
        return;
    }
    Batch batch;
    batch.gains = {pass->gain};
    batch.found = {pass->result};
    batch.points.push_back(std::move(pass->points));
    keep(batch);
}

void OptimalEvaluator::measure_ahead(std::span<const double> gains) {
    // Planned for half the threads, since the other half has other work:
    // fewer, wider groups, which take less time in all.
    Batch batch = plan(gains, std::max(threads_ / 2, 1u));
    run_batch(batch, true);
}

Measure OptimalEvaluator::exact(double gain) {
    take_early(gain);
    Measured* known = find(gain);
    if (known != nullptr && known->measure.error == 0.0) return known->measure;
    Measure result[1];
    if (const TrellisCheckpoints* points = checkpoints(gain); points != nullptr && known != nullptr) {
        // The path from the rough pass's checkpoints, in blocks side by
        // side, and its energies summed exactly along it; the final pass
        // takes the path from here. (The two sums go side by side in one
        // loop: apart, on two threads, each takes about as long as both.)
        path_.clear();
        resize_for(path_, static_cast<std::size_t>(input_.samples()), "the optimal path");
        optimal_levels(input_, gain, path_, kernel_, points, threads_ > 1 ? run_ : RunItems{});
        path_gain_ = gain;
        result[0] = {path_snr(input_, gain, path_, threads_ > 1 ? run_ : RunItems{}, kernel_), known->measure.sizeout};
    } else {
        const double gains[1] = {gain};
        measure_optimal_group(kernel_, input_, gains, result);
    }
    if (known != nullptr) known->measure = result[0];
    return result[0];
}

bool OptimalEvaluator::makes_checkpoints(double gain) const {
    // Without checkpoints a fast kernel finds the path in one pass that
    // keeps every decision; a rough pass that keeps checkpoints, and then
    // the blocks side by side, take a fraction of that on a long input (but
    // not where the rough pass would be an exact one).
    return kernel_ != Kernel::plain && input_.samples() > 4 * kTraceBlock && !rough_pass_unsure(gain);
}

void OptimalEvaluator::prepare_path(double gain) {
    if (threads_ < 2 || early_for(gain) || checkpoints(gain) != nullptr || !makes_checkpoints(gain)) return;
    // keep() keeps its checkpoints once final_path takes them.
    wanted_paths_.push_back(gain);
    begin_pass(gain);
}

std::span<const std::uint8_t> OptimalEvaluator::final_path(double gain) {
    if (input_.samples() == 0) return {};
    take_early(gain);
    if (path_gain_ != gain || path_.empty()) {
        path_.clear();
        resize_for(path_, static_cast<std::size_t>(input_.samples()), "the optimal path");
        const TrellisCheckpoints* points = checkpoints(gain);
        TrellisCheckpoints made;
        if (points == nullptr && makes_checkpoints(gain)) {
            const double gains[1] = {gain};
            Measure result[1];
            measure_optimal_group(kernel_, input_, gains, result, std::span<TrellisCheckpoints>(&made, 1), true);
            points = &made;
        }
        optimal_levels(input_, gain, path_, kernel_, points, threads_ > 1 ? run_ : RunItems{});
        path_gain_ = gain;
    }
    return path_;
}

double OptimalEvaluator::fit(double gain) {
    // A fit asked for again (the refinement after a guess, see while_alone)
    // is the same: its path need not be found twice.
    for (const auto& [at, fitted] : fits_)
        if (at == gain) return fitted;
    const std::span<const std::uint8_t> levels = final_path(gain);
    const double fitted = fitted_gain(path_sums(input_, levels, threads_ > 1 ? run_ : RunItems{}));
    fits_.emplace_back(gain, fitted);
    return fitted;
}

void OptimalEvaluator::exact_each(std::span<const double> gains, std::span<Measure> results) {
    for (const double gain : gains) take_early(gain);
    // Those that take an exact pass of their own (no exact result yet, nor
    // checkpoints to find the path from) run side by side (on one thread,
    // in the lanes of one pass); then each in turn, those found already.
    // On one thread a gain with checkpoints goes in the lanes too: its path
    // and sums alone take longer than the pass of both.
    const bool lanes = threads_ == 1 && kernel_ != Kernel::plain;
    std::vector<double> passes;
    for (const double gain : gains) {
        const Measure* m = known(gain);
        if ((m == nullptr || m->error > 0.0) && (lanes || checkpoints(gain) == nullptr) &&
            std::find(passes.begin(), passes.end(), gain) == passes.end())
            passes.push_back(gain);
    }
    std::vector<Measure> found(passes.size());
    const auto width = static_cast<std::size_t>(std::max(kernel_width(kernel_), pair_trellis(kernel_) ? 2 : 1));
    if (passes.size() > 1 && lanes && passes.size() <= width) {
        // On one thread, in one pass of the kernel's lanes, which costs
        // about what one gain's pass does.
        measure_optimal_group(kernel_, input_, passes, found);
    } else if (passes.size() > 1 && threads_ > 1) {
        const auto item = [&](std::size_t i) {
            measure_optimal_group(kernel_, input_, std::span<const double>(&passes[i], 1),
                                  std::span<Measure>(&found[i], 1));
        };
        if (run_) {
            run_(passes.size(), item);
        } else {
            if (!pool_) pool_ = std::make_unique<ThreadPool>(threads_);
            pool_->run(passes.size(), item);
        }
    } else {
        passes.clear();
    }
    for (std::size_t i = 0; i < passes.size(); ++i)
        if (Measured* m = find(passes[i])) m->measure = found[i];
    for (std::size_t i = 0; i < gains.size(); ++i) {
        const auto at = std::find(passes.begin(), passes.end(), gains[i]);
        results[i] = at != passes.end() ? found[static_cast<std::size_t>(at - passes.begin())] : exact(gains[i]);
    }
}

std::span<const std::uint8_t> OptimalEvaluator::path(double gain) const {
    if (path_gain_ != gain) return {};
    return path_;
}

const TrellisCheckpoints* OptimalEvaluator::checkpoints(double gain) const {
    for (const TrellisCheckpoints& points : kept_)
        if (points.gain == gain) return &points;
    return nullptr;
}

}  // namespace qdp
