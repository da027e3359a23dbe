// One pass of each kernel over ten seconds of sound: nanoseconds per sample
// and gain ("ns/sample/gain") and per sample ("ns/sample", what one pass
// over the samples costs whatever its number of gains); "slow/sum" is the
// share of sums redone with the 64-bit significand; "trellis" is the optimal
// mode's pass.
#include <benchmark/benchmark.h>

#include <vector>

#include "standard/fastpass.h"
#include "kernels/lanes.h"
#include "optimal/trellis.h"
#include "input.h"

namespace {

const std::vector<std::uint8_t>& sound() {
    static const std::vector<std::uint8_t> bytes = qdpbench::music(10);
    return bytes;
}

void pass(benchmark::State& state, qdp::Kernel kernel, int width, qdp::lanes::Part part) {
    if (!qdp::kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this machine");
        return;
    }
    const qdp::Input input{sound().data(), static_cast<std::int32_t>(sound().size())};
    // Gains of the second stage of a search around 1.
    std::vector<double> gains;
    for (int i = 0; i < width; ++i) gains.push_back(0.55 + 0.09 * i);
    std::vector<qdp::Measure> results(gains.size());
    std::vector<qdp::PassSums> sums(gains.size());
    std::int64_t slow = 0;
    for (auto _ : state) {
        if (kernel == qdp::Kernel::plain)
            qdp::measure_group(kernel, input, gains, results);
        else
            qdp::run_group(kernel, input, gains, part, sums, &slow);
        benchmark::DoNotOptimize(results.data());
        benchmark::DoNotOptimize(sums.data());
    }
    const double pairs = static_cast<double>(input.samples()) * width;
    state.counters["ns/sample/gain"] =
        benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ns/sample"] =
        benchmark::Counter(static_cast<double>(input.samples()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["slow/sum"] = static_cast<double>(slow) / (2.0 * pairs * static_cast<double>(state.iterations()));
}

// The optimal mode's pass, the plain trellis, at one gain: the survivors of
// 16 levels, 7 moves each, every sample.
void trellis(benchmark::State& state) {
    const qdp::Input input{sound().data(), static_cast<std::int32_t>(sound().size())};
    for (auto _ : state) benchmark::DoNotOptimize(qdp::measure_optimal(input, 0.91));
    state.counters["ns/sample/gain"] =
        benchmark::Counter(static_cast<double>(input.samples()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(trellis)->Name("trellis/plain")->Unit(benchmark::kMillisecond);

// The trellis kernels, every lane in use (or `count` gains, which the
// narrowest trellis that takes them runs): the same survivors as the plain
// trellis, gains side by side.
void fast_trellis(benchmark::State& state, qdp::Kernel kernel, bool search, int count = 0) {
    if (!qdp::kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this machine");
        return;
    }
    const qdp::Input input{sound().data(), static_cast<std::int32_t>(sound().size())};
    std::vector<double> gains;
    for (int i = 0; i < (count > 0 ? count : qdp::kernel_width(kernel)); ++i) gains.push_back(0.55 + 0.09 * i);
    std::vector<qdp::Measure> results(gains.size());

    for (auto _ : state) {
        qdp::measure_optimal_group(kernel, input, gains, results, {}, search);
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["ns/sample/gain"] =
        benchmark::Counter(static_cast<double>(input.samples()) * static_cast<double>(gains.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(fast_trellis, fma, qdp::Kernel::fma, false)->Name("trellis/fma")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fast_trellis, avx2, qdp::Kernel::avx2, false)->Name("trellis/avx2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fast_trellis, avx512, qdp::Kernel::avx512, false)
    ->Name("trellis/avx512")
    ->Unit(benchmark::kMillisecond);
// As the search runs them: rough passes (see TrellisTask in lanes.h), the
// same decisions and sizes from sums in plain double arithmetic.
BENCHMARK_CAPTURE(fast_trellis, fma_search, qdp::Kernel::fma, true)
    ->Name("trellis/fma_search")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fast_trellis, avx2_search, qdp::Kernel::avx2, true)
    ->Name("trellis/avx2_search")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fast_trellis, avx512_search, qdp::Kernel::avx512, true)
    ->Name("trellis/avx512_search")
    ->Unit(benchmark::kMillisecond);
// Two gains in the halves of one SSE register, as a stage with a few more
// gains than threads runs them.
BENCHMARK_CAPTURE(fast_trellis, pair_search, qdp::Kernel::fma, true, 2)
    ->Name("trellis/pair_search")
    ->Unit(benchmark::kMillisecond);

using qdp::Kernel;
using qdp::lanes::Part;
// The whole pass with every lane in use: what a run on one core does.
BENCHMARK_CAPTURE(pass, plain, Kernel::plain, 1, Part::all)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, fma, Kernel::fma, 1, Part::all)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, avx2, Kernel::avx2, 4, Part::all)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, avx512, Kernel::avx512, 8, Part::all)->Unit(benchmark::kMillisecond);
// The two halves of a pass, which many cores run side by side.
BENCHMARK_CAPTURE(pass, fma_signal, Kernel::fma, 1, Part::signal)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, fma_levels, Kernel::fma, 1, Part::levels)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, avx2_signal, Kernel::avx2, 4, Part::signal)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, avx2_levels, Kernel::avx2, 4, Part::levels)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, avx512_signal, Kernel::avx512, 8, Part::signal)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, avx512_levels, Kernel::avx512, 8, Part::levels)->Unit(benchmark::kMillisecond);
// Bounded passes: exact levels and sizes, the energies within a bound; what
// the search of a long input runs.
BENCHMARK_CAPTURE(pass, fma_bounded, Kernel::fma, 1, Part::bounded)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, avx2_bounded, Kernel::avx2, 4, Part::bounded)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, avx512_bounded, Kernel::avx512, 8, Part::bounded)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
