#include "encoder/fastpass.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "encoder/lanes.h"

namespace qdp {

namespace lanes {

double add_square_exact(double sum, double x) { return add_square(sum, x); }

}  // namespace lanes

const char* kernel_name(Kernel kernel) {
    switch (kernel) {
        case Kernel::plain: return "plain";
        case Kernel::fma: return "fma";
        case Kernel::avx2: return "avx2";
        case Kernel::avx512: return "avx512";
    }
    return "?";
}

int kernel_width(Kernel kernel) {
    switch (kernel) {
        case Kernel::plain: return 1;
        case Kernel::fma: return 1;
        case Kernel::avx2: return 4;
        case Kernel::avx512: return 8;
    }
    return 1;
}

bool kernel_available(Kernel kernel) {
    // __builtin_cpu_supports also checks that the system saves the vector
    // registers it names.
    switch (kernel) {
        case Kernel::plain: return true;
        case Kernel::fma: return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx");
        case Kernel::avx2: return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
        case Kernel::avx512: return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx512f");
    }
    return false;
}

std::vector<Kernel> available_kernels() {
    std::vector<Kernel> kernels;
    for (Kernel k : {Kernel::plain, Kernel::fma, Kernel::avx2, Kernel::avx512})
        if (kernel_available(k)) kernels.push_back(k);
    return kernels;
}

Kernel best_kernel() { return available_kernels().back(); }

bool fast_gain(double factor) { return factor >= lanes::kMinGain && factor <= lanes::kMaxGain; }

void run_group(Kernel kernel, const Input& input, std::span<const double> gains, lanes::Part part,
               std::span<PassSums> sums, std::int64_t* slow_steps) {
    const auto width = static_cast<std::size_t>(kernel_width(kernel));
    if (kernel == Kernel::plain || gains.empty() || gains.size() > width || sums.size() != gains.size() ||
        !std::all_of(gains.begin(), gains.end(), fast_gain))
        throw std::invalid_argument("run_group: gains that the kernel cannot take");

    // Unused lanes repeat the first gain and are ignored.
    std::array<double, lanes::kMaxWidth> lane_gains;
    lane_gains.fill(gains[0]);
    std::copy(gains.begin(), gains.end(), lane_gains.begin());
    std::array<double, lanes::kMaxWidth> signal{}, noise{};
    std::array<std::int32_t, lanes::kMaxWidth> level;
    level.fill(kStartLevel);
    std::array<std::int64_t, lanes::kMaxWidth> escapes{};
    lanes::Task task;
    task.samples = input.first_sample();
    task.count = input.samples();
    task.gains = lane_gains.data();
    task.signal = signal.data();
    task.noise = noise.data();
    task.level = level.data();
    task.escapes = escapes.data();
    task.part = part;
    switch (kernel) {
        case Kernel::fma: lanes::measure_fma(task); break;
        case Kernel::avx2: lanes::measure_avx2(task); break;
        case Kernel::avx512: lanes::measure_avx512(task); break;
        case Kernel::plain: break;
    }
    for (std::size_t i = 0; i < gains.size(); ++i) {
        if (part != lanes::Part::levels) sums[i].signal = signal[i];
        if (part != lanes::Part::signal) {
            sums[i].noise = noise[i];
            sums[i].escapes = escapes[i];
        }
    }
    if (slow_steps != nullptr) *slow_steps += task.slow_steps;
}

Measure measure_from(const Input& input, const PassSums& sums) {
    const std::int64_t code_bits = 2 * static_cast<std::int64_t>(input.samples()) + 2 * sums.escapes;
    return {snr_db(sums.signal, sums.noise), static_cast<std::int32_t>(payload_size(code_bits))};
}

void measure_group(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                   std::int64_t* slow_steps) {
    if (gains.size() > static_cast<std::size_t>(kernel_width(kernel)) || results.size() != gains.size())
        throw std::invalid_argument("measure_group: more gains than the kernel's width");
    // The gains the kernel takes share one pass; any others go to the plain
    // pass one by one.
    std::array<double, lanes::kMaxWidth> fast{};
    std::array<std::size_t, lanes::kMaxWidth> index{};
    std::size_t used = 0;
    for (std::size_t i = 0; i < gains.size(); ++i) {
        if (kernel != Kernel::plain && fast_gain(gains[i])) {
            index[used] = i;
            fast[used++] = gains[i];
        } else {
            results[i] = measure(input, gains[i]);
        }
    }
    if (used == 0) return;
    std::array<PassSums, lanes::kMaxWidth> sums{};
    run_group(kernel, input, std::span<const double>(fast.data(), used), lanes::Part::all,
              std::span<PassSums>(sums.data(), used), slow_steps);
    for (std::size_t k = 0; k < used; ++k) results[index[k]] = measure_from(input, sums[k]);
}

void encode_payload(Kernel kernel, const Input& input, Emitter& emitter, double factor) {
    if (kernel == Kernel::plain || !fast_gain(factor)) {
        compress(input, emitter, factor);
        return;
    }
    // Every fast kernel's machine has FMA; the level track is one gain's.
    emitter.reset();
    constexpr std::int32_t kChunk = 16384;
    std::array<std::int8_t, kChunk> differences;
    int level = kStartLevel;
    const std::int32_t n = input.samples();
    for (std::int32_t start = 0; start < n; start += kChunk) {
        const std::int32_t count = std::min(kChunk, n - start);
        level = lanes::differences_fma(input.first_sample() + 2 * static_cast<std::int64_t>(start), count, factor,
                                       level, differences.data());
        for (std::int32_t i = 0; i < count; ++i) emitter.insert(differences[static_cast<std::size_t>(i)]);
    }
    emitter.flush();
}

}  // namespace qdp
