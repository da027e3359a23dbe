// The converter: load the input, search for the gain with the best SNR,
// encode at that gain and write the QDP file, reporting every gain tried.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encoder/bounded.h"
#include "encoder/encoder.h"
#include "encoder/fastpass.h"

namespace qdp {

inline constexpr const char* kBanner = "QDPACK 1.1";

// The gain search's variables.
struct SearchState {
    double bestfactor = 1.0;
    double bestsnr = 0.0;
    double lastsnr = 0.0;  // bestsnr as the stage began
    double step = 2.0;     // ratio between neighbouring gains
    double span = 0.0;     // step^8
    double center = 0.0;   // bestfactor as the stage began
    double factor = 0.0;   // the gain being tried
};

// The gains of one stage, from center/span upward while below center*span.
// The bound is the product carried with a 64-bit significand, never rounded
// to double: that keeps a 17th gain that lies just below it.
std::vector<double> sweep_gains(double center, double span, double step);

// Runs the search passes of a stage: results[i] is the pass at gains[i].
// A stage's gains are all known before it starts, so they may be measured
// in any order or side by side. A result may be bounded (Measure::error);
// exact() gives the pass's own result where the search needs it.
class Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual void evaluate(std::span<const double> gains, std::span<Measure> results) = 0;
    virtual Measure exact(double gain) = 0;
};

// One pass after another with the plain pass.
class PlainEvaluator : public Evaluator {
public:
    explicit PlainEvaluator(const Input& input) : input_(input) {}
    void evaluate(std::span<const double> gains, std::span<Measure> results) override;
    Measure exact(double gain) override { return measure(input_, gain); }

private:
    const Input& input_;
};

class ThreadPool;

struct Trial {
    double factor;
    Measure result;
};

// When a FastEvaluator measures with bounded passes (see bounded.h).
struct BoundedUse {
    // From this many samples on; below, a stage costs too little for the
    // bound's bookkeeping to pay.
    std::int32_t from_samples = 1 << 16;
    // Only for tests, to make the search ask for exact passes often and to
    // show that it must: widens every bound by this factor and then moves
    // each bounded SNR by up to three quarters of its bound, up or down.
    double widen = 1.0;
};

// The gains of a stage side by side: groups of gains, each group one pass of
// a fast kernel, run on a pool of `threads` threads (the caller included)
// that is started at the first stage with enough work and kept for the rest
// of the run. For long inputs the passes are bounded ones cut into pieces
// side by side; otherwise the results are those of the plain pass, whatever
// the number of threads or the kernel. Either way the search's report and
// choices are the plain search's.
class FastEvaluator : public Evaluator {
public:
    FastEvaluator(const Input& input, unsigned threads, Kernel kernel = best_kernel(), BoundedUse bounded = {});
    ~FastEvaluator() override;
    void evaluate(std::span<const double> gains, std::span<Measure> results) override;
    Measure exact(double gain) override;

    // Exact passes that the search asked for after bounded ones.
    std::int64_t exact_passes() const { return exact_passes_; }

    // Sums redone with the 64-bit significand so far (see measure_group).
    std::int64_t slow_steps() const { return slow_steps_; }

    unsigned threads() const { return threads_; }

    // Runs item(0) .. item(count - 1) on the evaluator's threads (for work
    // after the search, such as the final pass).
    void run(std::size_t count, const std::function<void(std::size_t)>& item);

private:
    const Input& input_;
    unsigned threads_;
    Kernel kernel_;
    BoundedUse bounded_;
    std::unique_ptr<ThreadPool> pool_;
    std::int64_t slow_steps_ = 0;
    std::int64_t exact_passes_ = 0;
    // Exact results of gains measured with bounded passes, by their bits.
    std::vector<std::pair<std::uint64_t, Measure>> exact_;
    const Measure* known_exactly(double gain) const;
    // A stage of fast gains (fast_) measured with bounded passes.
    void evaluate_bounded(std::span<const double> gains, std::span<Measure> results);
    // The gains whose exact passes the search will want for this stage.
    std::vector<double> foreseen_exact(std::span<const double> gains) const;
    // The exact passes at `gains`, into `sums`, as items that run side by side.
    ExtraItems exact_items(const std::vector<double>& gains, std::vector<PassSums>& sums);
    // Scratch for a stage, kept so that a short input's many small stages
    // do not spend their time allocating.
    std::vector<double> fast_;
    std::vector<std::size_t> fast_index_, plain_index_;
    std::vector<PassSums> sums_;
    std::vector<std::int64_t> slow_;
    // The previous stage's gains and results: the next stage's centre is
    // usually one of them, the very same bits, and is not measured again.
    std::vector<Trial> previous_, current_;
    // The smallest and largest sample, which bound every scaled sample.
    SampleRange range_;
};

// How a stage's fast gains are split among threads: groups of at most the
// kernel's width, each one pass of the kernel or, with `split`, two passes
// that may run side by side (the signal energy, and the levels with the
// noise energy).
struct StagePlan {
    Kernel kernel = Kernel::plain;
    std::size_t groups = 0;
    bool split = false;
};

// The plan that should finish a stage of `gains` gains soonest on `threads`
// threads, with kernels up to `widest`.
StagePlan plan_stage(std::size_t gains, unsigned threads, Kernel widest);


struct SearchResult {
    double bestfactor = 1.0;
    double bestsnr = 0.0;
    std::vector<std::vector<Trial>> stages;  // every gain tried, stage by stage
};

// The staged geometric search. `on_trial` sees every trial in order. A
// bounded result decides what it can (its printed digits, a comparison, the
// end of the search) only where every value within its bound would decide
// the same; elsewhere the search asks the evaluator for the exact result.
SearchResult search(Evaluator& evaluator, const std::function<void(const Trial&)>& on_trial = {});

// The report's lines, each with its line end.
std::string progress_line(const Trial& trial);
std::string final_lines(double bestfactor, double bestsnr);
std::string final_size_line(std::int32_t sizeout);

// The most bytes a file of `input` can take: the header, half a byte a
// sample and the flush byte.
std::size_t max_file_size(const Input& input);

// The file's bytes for the best gain: the header, then the payload of one
// more pass at that gain.
// `kernel` tracks the levels of that pass, cut into `chunks` that `run`
// encodes side by side (see encode_payload); the bytes are the same.
std::vector<std::uint8_t> encode_file(const Input& input, double bestfactor, std::span<const std::string> words,
                                      Kernel kernel = Kernel::plain, std::size_t chunks = 1,
                                      const RunItems& run = {});
// The same into `file`, which allocates nothing when its capacity is at
// least max_file_size(input).
void encode_file(std::vector<std::uint8_t>& file, const Input& input, double bestfactor,
                 std::span<const std::string> words, Kernel kernel = Kernel::plain, std::size_t chunks = 1,
                 const RunItems& run = {});

// The converter's work once the input is in memory: the search (on `threads`
// threads with the given kernel, or the plain pass one gain after another for
// Kernel::plain), the report's lines through `report`, and the file's bytes.
std::vector<std::uint8_t> convert_input(const Input& input, std::span<const std::string> words, unsigned threads,
                                        Kernel kernel, const std::function<void(const std::string&)>& report);
// The same into `file` (see encode_file): room obtained before the search
// means that a lack of memory shows before the work rather than after it.
void convert_input(std::vector<std::uint8_t>& file, const Input& input, std::span<const std::string> words,
                   unsigned threads, Kernel kernel, const std::function<void(const std::string&)>& report);

// The whole command: arguments as main receives them, the report on `out`,
// messages on `err`. Returns the exit status.
int run_qdpack(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace qdp
