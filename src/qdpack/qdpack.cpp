#include "qdpack/qdpack.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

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

// The time of one pass of each kernel per sample, relative to the scalar
// one, as measured on AMD Zen 4 (see bench/): a group's pass costs about the
// same whether it has one gain or its full width, so the plan trades lanes
// for threads.
double pass_cost(Kernel kernel) {
    switch (kernel) {
        case Kernel::plain: return 20.0;
        case Kernel::fma: return 1.0;
        case Kernel::avx2: return 1.2;
        case Kernel::avx512: return 1.9;
    }
    return 1.0;
}

// Below this many samples times gains a stage runs on the calling thread:
// waking the pool would cost more than it saves.
constexpr double kInlineWork = 1 << 20;

}  // namespace

StagePlan plan_stage(std::size_t gains, unsigned threads, Kernel widest) {
    if (widest == Kernel::plain || gains == 0) return {Kernel::plain, gains};
    StagePlan best;
    double best_time = 0.0;
    for (Kernel kernel : available_kernels()) {
        if (kernel == Kernel::plain || static_cast<int>(kernel) > static_cast<int>(widest)) continue;
        const auto width = static_cast<std::size_t>(kernel_width(kernel));
        const std::size_t groups = (gains + width - 1) / width;
        const std::size_t rounds = (groups + threads - 1) / threads;
        const double time = static_cast<double>(rounds) * pass_cost(kernel);
        // On a tie the wider kernel wins: fewer passes, less work in all.
        if (best.groups == 0 || time <= best_time) {
            best = {kernel, groups};
            best_time = time;
        }
    }
    if (best.groups == 0) return {Kernel::plain, gains};
    return best;
}

FastEvaluator::FastEvaluator(const Input& input, unsigned threads, Kernel kernel)
    : input_(input), threads_(std::max(threads, 1u)), kernel_(kernel) {}

FastEvaluator::~FastEvaluator() = default;

void FastEvaluator::evaluate(std::span<const double> gains, std::span<Measure> results) {
    const bool inline_stage =
        threads_ == 1 || static_cast<double>(input_.samples()) * static_cast<double>(gains.size()) < kInlineWork;
    const StagePlan plan = plan_stage(gains.size(), inline_stage ? 1u : threads_, kernel_);
    if (plan.groups == 0) return;
    // Group g takes the gains [g*G/groups, (g+1)*G/groups): sizes differ by
    // at most one and never exceed the kernel's width.
    const std::size_t count = gains.size();
    std::vector<std::int64_t> slow(plan.groups, 0);
    const auto run_group = [&](std::size_t g) {
        const std::size_t first = g * count / plan.groups;
        const std::size_t last = (g + 1) * count / plan.groups;
        measure_group(plan.kernel, input_, gains.subspan(first, last - first), results.subspan(first, last - first),
                      &slow[g]);
    };
    if (inline_stage || plan.groups == 1) {
        for (std::size_t g = 0; g < plan.groups; ++g) run_group(g);
    } else {
        if (!pool_) pool_ = std::make_unique<ThreadPool>(threads_);
        pool_->run(plan.groups, run_group);
    }
    for (std::int64_t s : slow) slow_steps_ += s;
}

SearchResult search(Evaluator& evaluator, const std::function<void(const Trial&)>& on_trial) {
    SearchState s;
    SearchResult result;
    std::vector<Measure> measures;
    for (;;) {
        s.center = s.bestfactor;
        s.lastsnr = s.bestsnr;
        s.span = pow_rounded(s.step, 8.0);
        const std::vector<double> gains = sweep_gains(s.center, s.span, s.step);
        measures.assign(gains.size(), Measure{});
        evaluator.evaluate(gains, measures);

        std::vector<Trial>& stage = result.stages.emplace_back();
        for (std::size_t i = 0; i < gains.size(); ++i) {
            s.factor = gains[i];
            const Trial trial{s.factor, measures[i]};
            stage.push_back(trial);
            if (on_trial) on_trial(trial);
            // Strictly greater: the first of equal SNRs stays, and a NaN
            // (a pass with neither signal nor noise) never wins.
            if (trial.result.snr > s.bestsnr) {
                s.bestsnr = trial.result.snr;
                s.bestfactor = s.factor;
            }
        }
        s.step = pow_rounded(s.step, 0.125);
        // An exact reproduction cannot be beaten.
        if (std::isinf(s.bestsnr)) break;
        if (!(std::fabs(static_cast<long double>(s.bestsnr) - s.lastsnr) > 0.01)) break;
    }
    result.bestfactor = s.bestfactor;
    result.bestsnr = s.bestsnr;
    return result;
}

namespace {

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char line[128];
    const int length = std::snprintf(line, sizeof line, pattern, args...);
    return std::string(line, static_cast<std::size_t>(std::max(length, 0)));
}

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

std::vector<std::uint8_t> encode_file(const Input& input, double bestfactor, std::span<const std::string> words,
                                      Kernel kernel) {
    // Header and payload in one block: the payload never exceeds half a
    // byte per sample plus the flush byte.
    std::vector<std::uint8_t> file(kHeaderSize + static_cast<std::size_t>(input.samples()) / 2 + 1);
    Emitter emitter;
    emitter.output = file.data() + kHeaderSize;
    encode_payload(kernel, input, emitter, bestfactor);
    const Header header = make_header(emitter.sizeout, words);
    std::copy(header.begin(), header.end(), file.begin());
    file.resize(kHeaderSize + static_cast<std::size_t>(emitter.sizeout));
    return file;
}

std::vector<std::uint8_t> convert_input(const Input& input, std::span<const std::string> words, unsigned threads,
                                        Kernel kernel, const std::function<void(const std::string&)>& report) {
    const auto on_trial = [&](const Trial& trial) { report(progress_line(trial)); };
    SearchResult best;
    if (kernel == Kernel::plain) {
        PlainEvaluator evaluator(input);
        best = search(evaluator, on_trial);
    } else {
        FastEvaluator evaluator(input, threads, kernel);
        best = search(evaluator, on_trial);
    }
    report(final_lines(best.bestfactor, best.bestsnr));
    std::vector<std::uint8_t> qdp = encode_file(input, best.bestfactor, words, kernel);
    report(final_size_line(static_cast<std::int32_t>(qdp.size() - kHeaderSize)));
    return qdp;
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

void put(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void fail(std::FILE* err, const std::string& what, const std::string& why) {
    put(err, std::string("qdpack: ") + what + ": " + why + "\n");
}

int convert(const std::string& input_path, const std::string& output_path, std::vector<std::string> words,
            std::FILE* out, std::FILE* err) {
    put(out, std::string(kBanner) + "\n\n");
    const InputFile file = read_input(input_path);
    if (is_same_file(output_path, file))
        throw Failure("cannot write " + quoted(output_path), "it is the input file");
    const Input input{file.bytes.data(), static_cast<std::int32_t>(file.bytes.size())};

    // The output is opened (as a temporary file) before the search, so that a
    // missing folder fails now rather than after the work.
    OutputFile output(output_path);

    put(out, format("converting %s, original size %d\n\n", input_path.c_str(), input.size));
    if (input.samples() == 0)
        put(err, "qdpack: warning: " + quoted(input_path) + " has no samples after its 44-byte header\n");
    if (const std::string advice = wav_advice(file.bytes); !advice.empty())
        put(err, "qdpack: warning: " + quoted(input_path) + ": " + advice +
                     "; its bytes from 44 on are encoded as 16-bit mono samples all the same\n");

    // Every processor this process may use; the results do not depend on it.
    const std::vector<std::uint8_t> qdp = convert_input(input, words, available_cores(), best_kernel(),
                                                        [&](const std::string& line) { put(out, line); });
    output.write(qdp);
    output.commit();
    if (std::ferror(out)) throw Failure("cannot write the report", "standard output failed");
    return 0;
}

}  // namespace

int run_qdpack(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        put(out, kUsage);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        put(out, std::string(kBanner) + "\n");
        return 0;
    }
    if (args.size() < 2) {
        fail(err, "missing file names", "usage: qdpack INPUT OUTPUT [WORD ...] (qdpack --help tells more)");
        return 2;
    }
    try {
        return convert(args[0], args[1], std::vector<std::string>(args.begin() + 2, args.end()), out, err);
    } catch (const Failure& failure) {
        fail(err, failure.what_failed, failure.why);
        return 1;
    } catch (const std::bad_alloc&) {
        fail(err, "cannot allocate memory", "out of memory");
        return 1;
    }
}

}  // namespace qdp
