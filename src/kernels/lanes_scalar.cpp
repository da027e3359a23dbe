// The fast pass one gain at a time in portable C++, for every platform whose
// processor fuses a multiply and an add in one instruction (std::fma is then
// that instruction, not a routine in the maths library). Compiled with the
// plain flags, so unlike the kernels of one instruction set it may use the
// standard library (see lanes.h).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/lanes_kernel.h"
#include "kernels/trellis_kernel.h"

namespace qdp::lanes {
namespace {

// A double's bits and back (std::bit_cast is missing from some standard
// libraries still in use: emscripten's).
std::uint64_t bits_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

double from_bits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// One gain in a double: the operations of a lane type (lanes_kernel.h), each
// with the result the vector instructions of the other kernels give.
struct Portable {
    using D = double;
    using M = bool;
    using I = std::int32_t;
    static constexpr int width = 1;

    static D set(double x) { return x; }
    static D load(const double* p) { return *p; }
    static void store(double* p, D x) { *p = x; }
    static D add(D a, D b) { return a + b; }
    static D sub(D a, D b) { return a - b; }
    static D mul(D a, D b) { return a * b; }
    static D fms(D a, D b, D c) { return std::fma(a, b, -c); }
    static D fma(D a, D b, D c) { return std::fma(a, b, c); }
    // As minpd and maxpd: the second operand unless the first is less (more).
    static D min(D a, D b) { return a < b ? a : b; }
    static D max(D a, D b) { return a > b ? a : b; }
    static D abs(D a) { return std::fabs(a); }
    static D exponent(D a) { return from_bits(bits_of(a) & 0x7FF0000000000000ULL); }
    static M mantissa_zero(D a) { return (bits_of(a) & 0x000FFFFFFFFFFFFFULL) == 0; }
    static M gt(D a, D b) { return a > b; }
    static D select(M m, D a, D b) { return m ? a : b; }
    static unsigned bits(M m) { return m ? 1u : 0u; }

    // Truncating, as cvttpd; the passes convert only values within 32 bits.
    static I to_int(D a) { return static_cast<I>(a); }
    static D to_double(I a) { return a; }
    static D trunc(D a) { return std::trunc(a); }
    static I iset(int x) { return x; }
    static I iload(const std::int32_t* p) { return *p; }
    static void istore(std::int32_t* p, I a) { *p = a; }
    static I iadd(I a, I b) { return a + b; }
    static I isub(I a, I b) { return a - b; }
    static I imin(I a, I b) { return a < b ? a : b; }
    static I imax(I a, I b) { return a > b ? a : b; }
    static I iabs(I a) { return a < 0 ? -a : a; }
    static I igt(I a, I b) { return a > b ? -1 : 0; }  // all ones where greater
    static int ifirst(I a) { return a; }

    static M lt(D a, D b) { return a < b; }
    static M eq(D a, D b) { return a == b; }
    static M mor(M a, M b) { return a || b; }
    static M mand(M a, M b) { return a && b; }
};

}  // namespace

#if defined(QDP_TRACED_KERNELS)
void measure_scalar_traced(Task& task, Trace& trace) { measure_traced<Portable>(task, trace); }
#else
void measure_scalar(Task& task) { measure_lanes<Portable>(task); }

void trellis_scalar(TrellisTask& task) { trellis_lanes<Portable>(task); }

int differences_scalar(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int8_t* out) {
    return track_levels<Portable, true>(samples, count, gain, level, out, nullptr);
}

int levels_scalar(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int64_t* escapes) {
    return track_levels<Portable, false>(samples, count, gain, level, nullptr, escapes);
}
#endif

}  // namespace qdp::lanes
