/*
 * Sends a task and its trace to the traced function of the chosen kernel, after checking that
 * kernel's entry.
 */
#include "kernels/traced.h"

#include <stdexcept>

#include "kernels/kernels.h"

namespace qdp {

void run_traced(Kernel kernel, lanes::Task& task, lanes::Trace& trace) {
    // The cases below depend on the target architecture alone, so a kernel can have a case and
    // still no measure function in its entry.
    if (kernel_entry(kernel).measure == nullptr) throw std::invalid_argument("run_traced: no such kernel here");
    switch (kernel) {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
        case Kernel::fma: lanes::measure_fma_traced(task, trace); return;
        case Kernel::avx2: lanes::measure_avx2_traced(task, trace); return;
        case Kernel::avx512: lanes::measure_avx512_traced(task, trace); return;
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
        case Kernel::neon: lanes::measure_neon_traced(task, trace); return;
#endif
#if defined(__wasm__)
        case Kernel::wasm: lanes::measure_wasm_traced(task, trace); return;
#endif
        case Kernel::scalar: lanes::measure_scalar_traced(task, trace); return;
        // Without this, a kernel with no case would return silently, its trace unwritten.
        default: throw std::invalid_argument("run_traced: no such kernel here");
    }
}

}  // namespace qdp
