#include "kernels/kernels.h"

#include <array>
#include <cstddef>
#include <stdexcept>

namespace qdp {

namespace {

// __builtin_cpu_supports also checks that the system saves the vector
// registers it names.
bool always() { return true; }
bool has_fma() { return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx"); }
bool has_avx2() { return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2"); }
// The AVX-512 kernel keeps its integer lanes in AVX2 registers.
bool has_avx512() {
    return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
}

// The costs are what bench/pass_bench measured on AMD Zen 4: about the same
// for one gain as for the kernel's full width, so lanes are cheap and
// threads are not.
//
// The final pass tracks one gain, which no vector makes faster: every fast
// kernel's machine has FMA, so all of them use the scalar track.
// One row a kernel, kept as a table.
// clang-format off
constexpr std::array<KernelEntry, 4> kKernels = {{
    {Kernel::plain, "plain", 1, always, nullptr, nullptr, nullptr, nullptr, nullptr, {21.0, 21.0, 21.0}},
    {Kernel::fma, "fma", 1, has_fma, lanes::measure_fma, lanes::differences_fma, lanes::levels_fma,
     lanes::trellis_fma, lanes::trellis_fma_pair, {12.3, 3.7, 9.4}},
    {Kernel::avx2, "avx2", 4, has_avx2, lanes::measure_avx2, lanes::differences_fma, lanes::levels_fma,
     lanes::trellis_avx2, nullptr, {11.6, 3.5, 9.1}},
    {Kernel::avx512, "avx512", 8, has_avx512, lanes::measure_avx512, lanes::differences_fma, lanes::levels_fma,
     lanes::trellis_avx512, nullptr, {14.6, 5.2, 11.2}},
}};
// clang-format on

// Kernel indexes the table; no kernel is wider than the lanes' arrays; the
// plain pass comes first. (That the plain row alone has no entry points is
// a test's: with sanitizers, comparing a function's address is no constant
// expression.)
constexpr bool well_formed() {
    for (std::size_t i = 0; i < kKernels.size(); ++i) {
        const KernelEntry& entry = kKernels[i];
        if (static_cast<std::size_t>(entry.kernel) != i || entry.width < 1 || entry.width > lanes::kMaxWidth)
            return false;
    }
    return kKernels[0].kernel == Kernel::plain;
}
static_assert(well_formed(), "the kernel table's rows must follow Kernel, plain first, each within kMaxWidth");

}  // namespace

std::span<const KernelEntry> kernel_table() { return kKernels; }

const KernelEntry& kernel_entry(Kernel kernel) {
    const auto row = static_cast<std::size_t>(kernel);
    if (row >= kKernels.size()) throw std::invalid_argument("kernel_entry: not a kernel");
    return kKernels[row];
}

const char* kernel_name(Kernel kernel) { return kernel_entry(kernel).name; }

int kernel_width(Kernel kernel) { return kernel_entry(kernel).width; }

bool kernel_available(Kernel kernel) { return kernel_entry(kernel).available(); }

std::vector<Kernel> available_kernels() {
    std::vector<Kernel> kernels;
    for (const KernelEntry& entry : kKernels)
        if (entry.available()) kernels.push_back(entry.kernel);
    return kernels;
}

Kernel best_kernel() { return available_kernels().back(); }

}  // namespace qdp
