// The converter: load the input, search for the gain with the best SNR,
// encode at that gain and write the QDP file, reporting every gain tried.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "encoder/encoder.h"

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
// in any order or side by side.
class Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual void evaluate(std::span<const double> gains, std::span<Measure> results) = 0;
};

// One pass after another with the plain pass.
class PlainEvaluator : public Evaluator {
public:
    explicit PlainEvaluator(const Input& input) : input_(input) {}
    void evaluate(std::span<const double> gains, std::span<Measure> results) override;

private:
    const Input& input_;
};

struct Trial {
    double factor;
    Measure result;
};

struct SearchResult {
    double bestfactor = 1.0;
    double bestsnr = 0.0;
    std::vector<std::vector<Trial>> stages;  // every gain tried, stage by stage
};

// The staged geometric search. `on_trial` sees every trial in order.
SearchResult search(Evaluator& evaluator, const std::function<void(const Trial&)>& on_trial = {});

// The report's lines, each with its line end.
std::string progress_line(const Trial& trial);
std::string final_lines(double bestfactor, double bestsnr);
std::string final_size_line(std::int32_t sizeout);

// The file's bytes for the best gain: the header, then the payload of one
// more pass at that gain.
std::vector<std::uint8_t> encode_file(const Input& input, double bestfactor, std::span<const std::string> words);

// The whole command: arguments as main receives them, the report on `out`,
// messages on `err`. Returns the exit status.
int run_qdpack(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace qdp
