// The kernels of the encoding pass, one row each in one table: its name, how
// many gains one pass measures, whether this machine runs it, its entry
// points in the kernel files (lanes.h), and what its passes cost the stage
// planner. Everything that picks, names or runs a kernel reads the table, so
// a new kernel is a kernel file (declared in lanes.h), a row in kernels.cpp
// with its name in Kernel, and its file and flags in the build.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernels/lanes.h"

namespace qdp {

// The rows of the table, in its order: the plain pass first (always there,
// and the reference the others are held to), then the fast kernels, each
// preferred to those before it. Every platform has every row; those of
// another platform's instruction sets are built without entry points, and
// never available.
enum class Kernel {
    plain,   // the plain pass, one gain after another
    scalar,  // portable C++, one gain, where the processor fuses std::fma
    fma,     // x86: scalar doubles with fused multiply-add, one gain
    avx2,    // x86: four gains in an AVX2 vector
    avx512,  // x86: eight gains in an AVX-512 vector
    neon,    // AArch64: two gains in a NEON vector
    wasm,    // WebAssembly: four gains in two SIMD128 vectors, without fusing
};

// What one pass over the samples costs, in ns per sample, for each part of
// the pass (a bounded pass costs what the levels do). Only the ratios
// between rows and parts matter: the planner weighs plans with them.
struct PassCosts {
    double all = 0.0;
    double signal = 0.0;
    double levels = 0.0;
};

struct KernelEntry {
    Kernel kernel;
    const char* name;  // as EncodeOptions::kernel and qdp::kernels() spell it
    int width;         // the gains one pass measures, at most lanes::kMaxWidth
    // Whether this processor (and system) can run the kernel.
    bool (*available)();
    // A pass over the task's gains; null for the plain pass, which is not a
    // task (see encoder.h).
    void (*measure)(lanes::Task& task);
    // The final pass's level track, one gain (see lanes.h); null for the
    // plain pass, which the final pass then runs instead.
    int (*differences)(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int8_t* out);
    int (*levels)(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int64_t* escapes);
    // The optimal pass's trellis over `width` gains (see lanes.h); null for
    // the plain pass, whose trellis is the plain one (trellis.h).
    void (*trellis)(lanes::TrellisTask& task);
    // The same for two gains, in one SSE register's halves, where the row
    // has one (lanes.h): on a processor that splits wider vectors, two
    // gains for the price of one.
    void (*trellis_pair)(lanes::TrellisTask& task);
    // The exact energies along a path, their chains side by side (lanes.h);
    // null where the row has none, and the plain sums run instead.
    void (*path_sums)(lanes::PathSumsTask& task);
    PassCosts costs;
    // The units of 2^-53 of the sum that a rough sum's squares (a bounded
    // pass's, a rough trellis's) carry beyond a fused square's, all of them
    // together: 1 where the kernel rounds each square before adding it.
    double rough_extra = 0.0;
};

// Every row, in the order of Kernel.
std::span<const KernelEntry> kernel_table();

// The row of `kernel`.
const KernelEntry& kernel_entry(Kernel kernel);

const char* kernel_name(Kernel kernel);

// The number of gains one pass of the kernel measures.
int kernel_width(Kernel kernel);

// Whether this processor (and system) can run the kernel.
bool kernel_available(Kernel kernel);

// Every kernel this machine can run, in the table's order: the plain one
// first, the preferred one last.
std::vector<Kernel> available_kernels();

// The preferred kernel of those this machine can run.
Kernel best_kernel();

}  // namespace qdp
