// The fast encoding pass: the same results as the plain pass, bit for bit,
// from double arithmetic with error-free transformations, several gains at a
// time in the lanes of a vector. The kernel is chosen at run time from what
// the processor offers; the plain pass is always there as the fallback and as
// the reference the tests hold the others to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "encoder/encoder.h"

namespace qdp {

enum class Kernel {
    plain,   // the plain pass, one gain after another
    fma,     // scalar doubles with fused multiply-add, one gain
    avx2,    // four gains in an AVX2 vector
    avx512,  // eight gains in an AVX-512 vector
};

const char* kernel_name(Kernel kernel);

// The number of gains one pass of the kernel measures.
int kernel_width(Kernel kernel);

// Whether this processor (and system) can run the kernel.
bool kernel_available(Kernel kernel);

// Every kernel this machine can run, the plain one first.
std::vector<Kernel> available_kernels();

// The widest kernel this machine can run.
Kernel best_kernel();

// Whether the fast kernels take this gain; others go to the plain pass.
bool fast_gain(double factor);

// Measures up to kernel_width(kernel) gains in one pass over the samples:
// results[i] is exactly measure(input, gains[i]). `slow_steps`, if given,
// gets the number of sums that had to be redone with the 64-bit significand.
void measure_group(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                   std::int64_t* slow_steps = nullptr);

// The same as compress(input, emitter, factor) for the payload; the SNR is
// not computed. A fast kernel tracks the levels, the emitter writes.
void encode_payload(Kernel kernel, const Input& input, Emitter& emitter, double factor);

}  // namespace qdp
