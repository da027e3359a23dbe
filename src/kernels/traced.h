// The kernels' passes traced sample by sample, for the tests alone: built
// from the same kernel files with QDP_TRACED_KERNELS into a library that only
// the tests link (qdp_traced_kernels), never into the shipped one. Plain data
// and declarations, as in lanes.h.
#pragma once

#include <cstdint>

namespace qdp {

enum class Kernel;

namespace lanes {

struct Task;

// The values of a pass after every sample: entry [i * width + lane] is
// lane's value after sample i.
struct Trace {
    double* c = nullptr;  // the scaled sample
    double* d = nullptr;  // level value - c
    double* signal = nullptr;
    double* noise = nullptr;
    std::int32_t* level = nullptr;
};

// Each kernel's pass (lanes.h) with its trace; a bounded pass traces nothing.
void measure_scalar_traced(Task& task, Trace& trace);
void measure_fma_traced(Task& task, Trace& trace);
void measure_avx2_traced(Task& task, Trace& trace);
void measure_avx512_traced(Task& task, Trace& trace);
void measure_neon_traced(Task& task, Trace& trace);
void measure_wasm_traced(Task& task, Trace& trace);

}  // namespace lanes

// The traced pass of `kernel`, one this build has (else std::invalid_argument).
void run_traced(Kernel kernel, lanes::Task& task, lanes::Trace& trace);

}  // namespace qdp
