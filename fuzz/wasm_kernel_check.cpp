// The kernel fuzzer's checks (kernel_differential_fuzzer.cpp) as a program
// for node, where there is no libFuzzer: the WebAssembly kernel held to the
// plain pass and the plain trellis bit for bit on each recipe file named,
// then on generated recipes. Those compare measures, in which a scaled
// sample an ulp off rarely shows, so the generated passes are also traced
// and held to the plain pass value by value, every sample.
//   wasm_kernel_check COUNT [RECIPE ...]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "kernels/lanes.h"
#include "kernels/traced.h"
#include "standard/encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// A recipe's bytes from a fixed generator, so that a failure repeats: a
// flags byte, a gain count, the gains, then sample records, their number
// varied so that some recipes stop short of a block and some run long.
std::vector<std::uint8_t> generated(std::uint64_t& state) {
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint8_t>(state >> 56);
    };
    std::vector<std::uint8_t> bytes(2 + 9 * 8 + 3 * (1 + next() % 255));
    for (std::uint8_t& b : bytes) b = next();
    return bytes;
}

std::uint64_t next_random(std::uint64_t& state) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
}

// One traced pass of the wasm kernel over random samples at two random
// gains of the search's range, from random sums and levels, against the
// plain pass's scaled samples, level errors, levels and both sums.
void check_traced(std::uint64_t& state) {
    constexpr int kWidth = 4;
    const std::size_t n = 1 + next_random(state) % 3000;
    std::vector<std::uint8_t> bytes(2 * n);
    std::vector<int> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        samples[i] = static_cast<std::int16_t>(next_random(state) & 0xFFFF);
        bytes[2 * i] = static_cast<std::uint8_t>(samples[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((samples[i] >> 8) & 0xFF);
    }
    double gains[kWidth], signal[kWidth], noise[kWidth];
    std::int32_t level[kWidth];
    std::int64_t escapes[kWidth] = {};
    qdp::Pass pass[kWidth];
    for (int lane = 0; lane < kWidth; ++lane) {
        const double significand = 1.0 + std::ldexp(static_cast<double>(next_random(state)), -53);
        gains[lane] = std::ldexp(significand, static_cast<int>(next_random(state) % 18) - 9);
        // Sums from 0 to far beyond the squares, where the rounding shortcuts are tightest.
        const int scale = static_cast<int>(next_random(state) % 48);
        signal[lane] = scale < 8 ? 0.0 : std::ldexp(static_cast<double>(next_random(state)), scale - 20);
        noise[lane] = scale < 8 ? 0.0 : std::ldexp(static_cast<double>(next_random(state)), scale - 24);
        level[lane] = static_cast<std::int32_t>(next_random(state) % 16);
        pass[lane].level = level[lane];
        pass[lane].signal = signal[lane];
        pass[lane].noise = noise[lane];
    }
    std::vector<double> c(n * kWidth), d(n * kWidth), sums(n * kWidth), noises(n * kWidth);
    std::vector<std::int32_t> levels(n * kWidth);
    qdp::lanes::Trace trace{c.data(), d.data(), sums.data(), noises.data(), levels.data()};
    qdp::lanes::Task task;
    task.samples = bytes.data();
    task.count = static_cast<std::int32_t>(n);
    task.gains = gains;
    task.signal = signal;
    task.noise = noise;
    task.level = level;
    task.escapes = escapes;
    qdp::run_traced(qdp::Kernel::wasm, task, trace);
    for (int lane = 0; lane < kWidth; ++lane) {
        qdp::Pass& p = pass[lane];
        for (std::size_t i = 0; i < n; ++i) {
            const double pc = qdp::scaled_sample(samples[i], gains[lane]);
            p.level += qdp::quantiz(qdp::target_level(pc) - p.level);
            const double pd = qdp::level_error(p.level, pc);
            p.signal = qdp::add_square(p.signal, pc);
            p.noise = qdp::add_square(p.noise, pd);
            const std::size_t at = i * kWidth + static_cast<std::size_t>(lane);
            if (c[at] != pc || d[at] != pd || levels[at] != p.level || sums[at] != p.signal || noises[at] != p.noise) {
                std::fprintf(stderr,
                             "wasm_kernel_check: traced pass at gain %a, sample %zu (%d): c %a/%a d %a/%a level %d/%d "
                             "signal %a/%a noise %a/%a\n",
                             gains[lane], i, samples[i], c[at], pc, d[at], pd, levels[at], p.level, sums[at], p.signal,
                             noises[at], p.noise);
                std::exit(1);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: wasm_kernel_check COUNT [RECIPE ...]\n");
        return 2;
    }
    if (!qdp::kernel_available(qdp::Kernel::wasm)) {
        std::fprintf(stderr, "wasm_kernel_check: the wasm kernel is not in this build\n");
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "wasm_kernel_check: cannot read %s\n", argv[i]);
            return 1;
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (long k = 0; k < count; ++k) {
        const std::vector<std::uint8_t> bytes = generated(state);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        check_traced(state);
    }
    std::printf("%d recipe files and %ld generated: passed\n", argc - 2, count);
    return 0;
}
