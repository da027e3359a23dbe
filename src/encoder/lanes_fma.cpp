// The fast pass one gain at a time in scalar doubles, with fused multiply-add.
// Compiled with -mfma (see lanes.h on what this file may use).
#include "encoder/lanes_kernel.h"

namespace qdp::lanes {
namespace {

struct Scalar {
    using D = double;
    using M = bool;
    static constexpr int width = 1;

    static std::uint64_t raw(double x) { return __builtin_bit_cast(std::uint64_t, x); }
    static double cooked(std::uint64_t x) { return __builtin_bit_cast(double, x); }

    static D set(double x) { return x; }
    static D load(const double* p) { return *p; }
    static void store(double* p, D x) { *p = x; }
    static D add(D a, D b) { return a + b; }
    static D sub(D a, D b) { return a - b; }
    static D mul(D a, D b) { return a * b; }
    static D fms(D a, D b, D c) { return __builtin_fma(a, b, -c); }
    static D min(D a, D b) { return b < a ? b : a; }
    static D max(D a, D b) { return a < b ? b : a; }
    static D trunc(D a) { return __builtin_trunc(a); }
    static D abs(D a) { return __builtin_fabs(a); }
    static D exponent(D a) { return cooked(raw(a) & 0x7FF0000000000000ULL); }
    static M mantissa_zero(D a) { return (raw(a) & 0x000FFFFFFFFFFFFFULL) == 0; }
    static M ge(D a, D b) { return a >= b; }
    static M gt(D a, D b) { return a > b; }
    static M either(M a, M b) { return a || b; }
    static M both(M a, M b) { return a && b; }
    static D select(M m, D a, D b) { return m ? a : b; }
    static unsigned bits(M m) { return m ? 1u : 0u; }
};

}  // namespace

void measure_fma(Task& task) { measure_lanes<Scalar>(task); }

int differences_fma(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int8_t* out) {
    double xs[kBlock];
    double current = level - 8;
    for (std::int32_t start = 0; start < count; start += kBlock) {
        const int n = count - start < kBlock ? static_cast<int>(count - start) : kBlock;
        load_block(samples + 2 * static_cast<std::int64_t>(start), n, xs);
        for (int i = 0; i < n; ++i) {
            const double next = next_level<Scalar>(current, target<Scalar>(scaled<Scalar>(xs[i], gain)));
            out[start + i] = static_cast<std::int8_t>(next - current);
            current = next;
        }
    }
    return static_cast<int>(current) + 8;
}

}  // namespace qdp::lanes
