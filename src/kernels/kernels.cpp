#include "kernels/kernels.h"

#include <array>
#include <cmath>  // FP_FAST_FMA
#include <cstddef>
#include <stdexcept>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace qdp {

namespace {

bool always() { return true; }
[[maybe_unused]] bool never() { return false; }

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define QDP_KERNELS_X86 1
#elif defined(__aarch64__) || defined(_M_ARM64)
// Every AArch64 processor has NEON and the fused multiply-add.
#define QDP_KERNELS_NEON 1
#elif defined(__wasm__)
// The module is built with SIMD128 (an engine without it refuses the whole
// module, so where this code runs, the kernel does).
#define QDP_KERNELS_WASM 1
#endif

// The portable kernel runs where std::fma is one instruction: where the
// build's target fuses (FP_FAST_FMA), never through a routine that rounds
// in software.
#if defined(QDP_KERNELS_NEON) || defined(FP_FAST_FMA) || defined(__FP_FAST_FMA)
#define QDP_KERNEL_SCALAR 1
#endif

#if defined(QDP_KERNELS_X86)
// What this processor and its system run: the instruction sets, and the
// vector registers the system saves (ymm, zmm) for them.
struct X86Features {
    bool fma = false;
    bool avx = false;
    bool avx2 = false;
    bool avx512f = false;
};

#if defined(__GNUC__)
// __builtin_cpu_supports also checks that the system saves the vector
// registers it names.
X86Features x86_features() {
    X86Features has;
    has.fma = __builtin_cpu_supports("fma");
    has.avx = __builtin_cpu_supports("avx");
    has.avx2 = __builtin_cpu_supports("avx2");
    has.avx512f = __builtin_cpu_supports("avx512f");
    return has;
}
#else
// Without GCC's builtins: CPUID for the sets (leaf 1 ECX: FMA bit 12, OSXSAVE
// 27, AVX 28; leaf 7 EBX: AVX2 bit 5, AVX512F 16), XCR0 for the registers
// the system saves (bits 1-2 SSE and AVX state, 5-7 AVX-512 state).
X86Features x86_features() {
    int r[4];
    __cpuid(r, 0);
    const int leaves = r[0];
    __cpuid(r, 1);
    const auto ecx = static_cast<unsigned>(r[2]);
    const unsigned long long xcr0 = (ecx >> 27 & 1u) != 0 ? _xgetbv(0) : 0;
    const bool ymm = (xcr0 & 0x6) == 0x6;
    const bool zmm = (xcr0 & 0xE6) == 0xE6;
    unsigned ebx7 = 0;
    if (leaves >= 7) {
        __cpuidex(r, 7, 0);
        ebx7 = static_cast<unsigned>(r[1]);
    }
    X86Features has;
    has.fma = ymm && (ecx >> 12 & 1u) != 0;
    has.avx = ymm && (ecx >> 28 & 1u) != 0;
    has.avx2 = ymm && (ebx7 >> 5 & 1u) != 0;
    has.avx512f = zmm && (ebx7 >> 16 & 1u) != 0;
    return has;
}
#endif

const X86Features& x86() {
    static const X86Features features = x86_features();
    return features;
}
bool has_fma() { return x86().fma && x86().avx; }
bool has_avx2() { return x86().fma && x86().avx2; }
// The AVX-512 kernel keeps its integer lanes in AVX2 registers.
bool has_avx512() { return x86().fma && x86().avx2 && x86().avx512f; }
#endif

// The rows of kernels this build has, and of those it lacks: a name that is
// never available and has no entry points.
#define QDP_ABSENT never, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
#if defined(QDP_KERNEL_SCALAR)
#define QDP_SCALAR_ROW always, lanes::measure_scalar, lanes::differences_scalar, lanes::levels_scalar, \
                       lanes::trellis_scalar, nullptr, nullptr
#else
#define QDP_SCALAR_ROW QDP_ABSENT
#endif
#if defined(QDP_KERNELS_X86)
#define QDP_FMA_ROW has_fma, lanes::measure_fma, lanes::differences_fma, lanes::levels_fma, lanes::trellis_fma, \
                    lanes::trellis_fma_pair, nullptr
#define QDP_AVX2_ROW has_avx2, lanes::measure_avx2, lanes::differences_fma, lanes::levels_fma, lanes::trellis_avx2, \
                     nullptr, lanes::path_sums_avx2
#define QDP_AVX512_ROW has_avx512, lanes::measure_avx512, lanes::differences_fma, lanes::levels_fma, \
                       lanes::trellis_avx512, nullptr, lanes::path_sums_avx2
#else
#define QDP_FMA_ROW QDP_ABSENT
#define QDP_AVX2_ROW QDP_ABSENT
#define QDP_AVX512_ROW QDP_ABSENT
#endif
#if defined(QDP_KERNELS_NEON)
#define QDP_NEON_ROW always, lanes::measure_neon, lanes::differences_scalar, lanes::levels_scalar, \
                     lanes::trellis_neon, nullptr, nullptr
#else
#define QDP_NEON_ROW QDP_ABSENT
#endif
#if defined(QDP_KERNELS_WASM)
#define QDP_WASM_ROW always, lanes::measure_wasm, lanes::differences_wasm, lanes::levels_wasm, lanes::trellis_wasm, \
                     nullptr, lanes::path_sums_wasm
#else
#define QDP_WASM_ROW QDP_ABSENT
#endif

// The x86 costs are what bench/pass_bench measured on AMD Zen 4: about the
// same for one gain as for the kernel's full width, so lanes are cheap and
// threads are not. The scalar and NEON costs are not measured (no AArch64
// machine to hand), nor is WebAssembly's: the x86 kernels' of the same
// widths.
//
// The final pass tracks one gain, which no vector makes faster: every fast
// kernel's machine has FMA, so all of them use the scalar track.
// One row a kernel, kept as a table.
// clang-format off
constexpr std::array<KernelEntry, 7> kKernels = {{
    {Kernel::plain, "plain", 1, always, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {21.0, 21.0, 21.0}},
    {Kernel::scalar, "scalar", 1, QDP_SCALAR_ROW, {12.3, 3.7, 9.4}},
    {Kernel::fma, "fma", 1, QDP_FMA_ROW, {12.3, 3.7, 9.4}},
    {Kernel::avx2, "avx2", 4, QDP_AVX2_ROW, {11.6, 3.5, 9.1}},
    {Kernel::avx512, "avx512", 8, QDP_AVX512_ROW, {14.6, 5.2, 11.2}},
    {Kernel::neon, "neon", 2, QDP_NEON_ROW, {12.3, 3.7, 9.4}},
    {Kernel::wasm, "wasm", 4, QDP_WASM_ROW, {12.3, 3.7, 9.4}, 1.0},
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
