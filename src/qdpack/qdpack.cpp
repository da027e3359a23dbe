#include "qdpack/qdpack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "encoder/bounded.h"
#include "qdpack/files.h"
#include "qdpack/threadpool.h"
#include "qdpack/wavadvice.h"
#include "qdpformat/qdpformat.h"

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

// What one pass over the samples costs with each kernel and part, in ns per
// sample, as bench/pass_bench measured them on AMD Zen 4: about the same for
// one gain as for the kernel's full width, so lanes are cheap and threads
// are not. Only their ratios matter.
double pass_cost(Kernel kernel, lanes::Part part) {
    struct Costs {
        double all, signal, levels;
    };
    Costs costs{};
    switch (kernel) {
        case Kernel::plain: costs = {21.0, 21.0, 21.0}; break;
        case Kernel::fma: costs = {12.3, 3.7, 9.4}; break;
        case Kernel::avx2: costs = {11.6, 3.5, 9.1}; break;
        case Kernel::avx512: costs = {14.6, 5.2, 11.2}; break;
    }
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
            tasks.push_back({group.first, group.count, lanes::Part::levels, pass_cost(plan.kernel, lanes::Part::levels)});
            tasks.push_back({group.first, group.count, lanes::Part::signal, pass_cost(plan.kernel, lanes::Part::signal)});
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
    run_group(plan.kernel, input, fast.subspan(task.first, task.count), task.part,
              sums.subspan(task.first, task.count), slow_steps);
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
    for (Kernel kernel : available_kernels()) {
        if (kernel == Kernel::plain || static_cast<int>(kernel) > static_cast<int>(widest)) continue;
        const auto width = static_cast<std::size_t>(kernel_width(kernel));
        for (bool split : {false, true}) {
            const StagePlan plan{kernel, (gains + width - 1) / width, split};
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
    // The gains the fast kernels take; any others get the plain pass.
    // Short names for the scratch kept across stages.
    std::vector<double>& fast = fast_;
    std::vector<std::size_t>& fast_index = fast_index_;
    std::vector<std::size_t>& plain_index = plain_index_;
    fast.clear();
    fast_index.clear();
    plain_index.clear();
    current_.clear();
    for (std::size_t i = 0; i < gains.size(); ++i) {
        // Known already, or known without a pass.
        const auto same = std::find_if(previous_.begin(), previous_.end(), [&](const Trial& trial) {
            return std::bit_cast<std::uint64_t>(trial.factor) == std::bit_cast<std::uint64_t>(gains[i]);
        });
        if (same != previous_.end()) {
            results[i] = same->result;
            continue;
        }
        if (const std::optional<Measure> known = measure_without_pass(input_.samples(), range_.lowest, range_.highest, gains[i])) {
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
    if (kernel_ != Kernel::plain && plain_index.empty() && !fast.empty() &&
        input_.samples() >= bounded_.from_samples) {
        evaluate_bounded(gains, results);
        return;
    }
    const bool inline_stage =
        threads_ == 1 || static_cast<double>(input_.samples()) *
                                 static_cast<double>(fast.size() + plain_index.size()) <
                             kInlineWork;
    // On one thread the widest kernel, whole, does the least work; no need to
    // weigh plans (for a short input that would cost more than the passes).
    const StagePlan plan = !inline_stage || kernel_ == Kernel::plain
                               ? plan_stage(fast.size(), threads_, kernel_)
                               : StagePlan{kernel_, (fast.size() + static_cast<std::size_t>(kernel_width(kernel_)) - 1) /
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
    for (std::size_t i = 0; i < gains.size(); ++i) current_.push_back({gains[i], results[i]});
    previous_.swap(current_);
}

void FastEvaluator::evaluate_bounded(std::span<const double> gains, std::span<Measure> results) {
    const std::vector<double>& fast = fast_;
    // Pieces enough for every thread to have a few, so that one slowed by
    // others does not hold up the rest; long enough that the warm-up before
    // each is a small part of it.
    const auto width = static_cast<std::size_t>(kernel_width(kernel_));
    const std::size_t groups = (fast.size() + width - 1) / width;
    const std::size_t wanted = threads_ == 1 ? 1 : (3 * threads_ + groups - 1) / groups;
    const std::size_t pieces =
        std::max<std::size_t>(1, std::min<std::size_t>(wanted, static_cast<std::size_t>(input_.samples() / 32768)));
    const std::vector<double> close = foreseen_exact(gains);
    std::vector<PassSums> exact_sums;
    const ExtraItems extra = exact_items(close, exact_sums);
    std::vector<Measure> bounded(fast.size());
    measure_bounded(kernel_, input_, fast, bounded, pieces,
                    [this](std::size_t count, const std::function<void(std::size_t)>& item) { run(count, item); },
                    bounded_.widen, nullptr, extra);
    for (std::size_t k = 0; k < close.size(); ++k)
        exact_.emplace_back(std::bit_cast<std::uint64_t>(close[k]), measure_from(input_, exact_sums[k]));
    exact_passes_ += static_cast<std::int64_t>(close.size());
    for (std::size_t k = 0; k < fast.size(); ++k) {
        if (bounded_.widen != 1.0 && bounded[k].error > 0.0) {
            // Tests only: anywhere within the (widened) bound, by the gain's bits.
            const auto bits = std::bit_cast<std::uint64_t>(fast[k]);
            const double shift = (bits & 1 ? 0.75 : -0.75) * static_cast<double>((bits >> 1) % 5) / 4.0;
            bounded[k].snr += shift * bounded[k].error;
        }
        results[fast_index_[k]] = bounded[k];
    }
    for (std::size_t i = 0; i < gains.size(); ++i) current_.push_back({gains[i], results[i]});
    previous_.swap(current_);
}

std::vector<double> FastEvaluator::foreseen_exact(std::span<const double> gains) const {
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
    const Trial* centre = nullptr;
    for (const Trial& trial : previous_)
        if (centre == nullptr || trial.result.snr > centre->result.snr) centre = &trial;
    for (double gain : fast_) {
        for (double other : gains)
            if (near(gain, other)) want(gain), want(other);
        if (centre != nullptr && near(gain, centre->factor)) want(gain), want(centre->factor);
    }
    return close;
}

const Measure* FastEvaluator::known_exactly(double gain) const {
    const auto bits = std::bit_cast<std::uint64_t>(gain);
    const auto found = std::find_if(exact_.begin(), exact_.end(), [&](const auto& entry) { return entry.first == bits; });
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

SearchResult search(Evaluator& evaluator, const std::function<void(const Trial&)>& on_trial) {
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

        std::vector<Trial>& stage = result.stages.emplace_back();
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
            const Trial trial{s.factor, m};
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
    return format("factor: %.2f\t", trial.factor) + format("snr: %.3f\t", printable(trial.result.snr)) +
           format("size: %d\n", trial.result.sizeout);
}

std::string final_lines(double bestfactor, double bestsnr) {
    return format("final factor: %.2f\n", bestfactor) + format("final snr: %.2f\n", printable(bestsnr));
}

std::string final_size_line(std::int32_t sizeout) { return format("final size: %d\n", sizeout); }

std::size_t max_file_size(const Input& input) {
    // The payload never exceeds half a byte per sample plus the flush byte.
    return kHeaderSize + static_cast<std::size_t>(input.samples()) / 2 + 1;
}

void encode_file(std::vector<std::uint8_t>& file, const Input& input, double bestfactor,
                 std::span<const std::string> words, Kernel kernel, std::size_t chunks, const RunItems& run) {
    // Header and payload in one block, in the room the caller obtained.
    file.resize(max_file_size(input));
    Emitter emitter;
    emitter.output = file.data() + kHeaderSize;
    encode_payload(kernel, input, emitter, bestfactor, chunks, run);
    const Header header = make_header(emitter.sizeout, words);
    std::copy(header.begin(), header.end(), file.begin());
    file.resize(kHeaderSize + static_cast<std::size_t>(emitter.sizeout));
}

std::vector<std::uint8_t> encode_file(const Input& input, double bestfactor, std::span<const std::string> words,
                                      Kernel kernel, std::size_t chunks, const RunItems& run) {
    std::vector<std::uint8_t> file;
    encode_file(file, input, bestfactor, words, kernel, chunks, run);
    return file;
}

void convert_input(std::vector<std::uint8_t>& file, const Input& input, std::span<const std::string> words,
                   unsigned threads, Kernel kernel, const std::function<void(const std::string&)>& report) {
    const auto on_trial = [&](const Trial& trial) { report(progress_line(trial)); };
    if (kernel == Kernel::plain) {
        PlainEvaluator evaluator(input);
        const SearchResult best = search(evaluator, on_trial);
        report(final_lines(best.bestfactor, best.bestsnr));
        encode_file(file, input, best.bestfactor, words);
    } else {
        // The final pass runs on the search's threads too.
        FastEvaluator evaluator(input, threads, kernel);
        const SearchResult best = search(evaluator, on_trial);
        report(final_lines(best.bestfactor, best.bestsnr));
        encode_file(file, input, best.bestfactor, words, kernel, payload_chunks(input.samples(), evaluator.threads()),
                    [&](std::size_t count, const std::function<void(std::size_t)>& item) {
                        evaluator.run(count, item);
                    });
    }
    report(final_size_line(static_cast<std::int32_t>(file.size() - kHeaderSize)));
}

std::vector<std::uint8_t> convert_input(const Input& input, std::span<const std::string> words, unsigned threads,
                                        Kernel kernel, const std::function<void(const std::string&)>& report) {
    std::vector<std::uint8_t> file;
    convert_input(file, input, words, threads, kernel, report);
    return file;
}

namespace {

constexpr const char* kUsage =
    "usage: qdpack INPUT OUTPUT [WORD ...]\n"
    "Converts a 16-bit PCM WAV file into a QDP file of 2- and 4-bit delta codes,\n"
    "choosing the gain with the best signal-to-noise ratio.\n"
    "  INPUT    the WAV file; every byte pair from byte 44 on is one sample\n"
    "  OUTPUT   the QDP file to write (replaced only when the run succeeds)\n"
    "  WORD     words of the 32-byte header text\n"
    "  qdpack --help | --version\n";

void fail(std::FILE* err, const std::string& what, const std::string& why) { put_failure(err, "qdpack", what, why); }

// The room for the file, obtained with the input's: a run that cannot have
// it should fail before the search, not after it.
std::vector<std::uint8_t> output_room(const Input& input, const std::string& output_path) {
    const std::size_t size = max_file_size(input);
    std::vector<std::uint8_t> file;
    try {
        file.reserve(size);
    } catch (const std::bad_alloc&) {
        throw Failure("cannot make room for " + quoted(output_path),
                      std::to_string(size) + " bytes could not be allocated");
    }
    return file;
}

int convert(const std::string& input_path, const std::string& output_path, std::vector<std::string> words,
            Report& report, std::FILE* err) {
    report.line(std::string(kBanner) + "\n\n");
    const InputFile file = read_input(input_path);
    refuse_input_as_output(output_path, file);
    const Input input{file.bytes.data(), static_cast<std::int32_t>(file.bytes.size())};
    std::vector<std::uint8_t> qdp = output_room(input, output_path);

    // The output is opened (as a temporary file) before the search, so that
    // whatever can be known about writing it fails now rather than after the
    // work.
    OutputFile output(output_path);

    // The name goes to the report as given: callers read it back.
    report.line("converting " + input_path + ", original size " + std::to_string(input.size) + "\n\n");
    if (input.samples() == 0)
        put(err, "qdpack: warning: " + quoted(input_path) + " has no samples after its 44-byte header\n");
    if (const std::string advice = wav_advice(file.bytes); !advice.empty())
        put(err, "qdpack: warning: " + quoted(input_path) + ": " + advice +
                     "; its bytes from 44 on are encoded as 16-bit mono samples all the same\n");

    // Every processor this process may use; the results do not depend on it.
    convert_input(qdp, input, words, available_cores(), best_kernel(),
                  [&](const std::string& line) { report.line(line); });
    output.write(qdp);
    // The report is part of the run: the file appears only with all of it.
    report.finish();
    output.commit();
    return 0;
}

}  // namespace

int run_qdpack(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool alone = args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version");
    if (args.size() < 2 && !alone) {
        fail(err, "missing file names", "usage: qdpack INPUT OUTPUT [WORD ...] (qdpack --help tells more)");
        return 2;
    }
    Report report(out);
    return report_failures(err, "qdpack", [&] {
        if (alone) {
            report.line(args[0] == "--version" ? std::string(kBanner) + "\n" : std::string(kUsage));
            report.finish();
            return 0;
        }
        return convert(args[0], args[1], std::vector<std::string>(args.begin() + 2, args.end()), report, err);
    });
}

}  // namespace qdp
