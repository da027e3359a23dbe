// The fast pass four gains at a time in WebAssembly's 128-bit SIMD vectors.
// WebAssembly has no deterministic fused multiply-add (relaxed SIMD's may or
// may not fuse, as the engine likes), so this lane type has none: the
// templates take error-free products by Dekker's splitting instead (see
// lanes_kernel.h, and docs/speed.md on the ranges that keep them exact).
#include <wasm_simd128.h>

#include "kernels/lanes_kernel.h"
#include "kernels/trellis_kernel.h"

namespace qdp::lanes {
namespace {

struct Simd128 {
    using D = v128_t;  // two doubles
    using M = v128_t;  // all ones or all zeros per 64-bit lane
    using I = v128_t;  // one 32-bit integer per lane in the low two of four
    [[maybe_unused]] static constexpr int width = 2;  // (the final pass reads lane 0 only)
    [[maybe_unused]] static constexpr bool fused = false;

    static D set(double x) { return wasm_f64x2_splat(x); }
    static D load(const double* p) { return wasm_v128_load(p); }
    static void store(double* p, D x) { wasm_v128_store(p, x); }
    static D add(D a, D b) { return wasm_f64x2_add(a, b); }
    static D sub(D a, D b) { return wasm_f64x2_sub(a, b); }
    static D mul(D a, D b) { return wasm_f64x2_mul(a, b); }
    // As minpd and maxpd, the second operand unless the first is less
    // (more): pmin(b, a) is a < b ? a : b. (f64x2.min differs on zeros.)
    static D min(D a, D b) { return wasm_f64x2_pmin(b, a); }
    static D max(D a, D b) { return wasm_f64x2_pmax(b, a); }
    static D abs(D a) { return wasm_f64x2_abs(a); }
    static D exponent(D a) { return wasm_v128_and(a, wasm_i64x2_splat(0x7FF0000000000000LL)); }
    static M mantissa_zero(D a) {
        return wasm_i64x2_eq(wasm_v128_and(a, wasm_i64x2_splat(0x000FFFFFFFFFFFFFLL)), wasm_i64x2_splat(0));
    }
    static M gt(D a, D b) { return wasm_f64x2_gt(a, b); }
    static D select(M m, D a, D b) { return wasm_v128_bitselect(a, b, m); }
    static unsigned bits(M m) { return static_cast<unsigned>(wasm_i64x2_bitmask(m)); }

    // Truncating, as cvttpd; the passes convert only values within 32 bits.
    static I to_int(D a) { return wasm_i32x4_trunc_sat_f64x2_zero(a); }
    static D to_double(I a) { return wasm_f64x2_convert_low_i32x4(a); }
    static D trunc(D a) { return wasm_f64x2_trunc(a); }
    static I iset(int x) { return wasm_i32x4_splat(x); }
    static I iload(const std::int32_t* p) { return wasm_v128_load64_zero(p); }
    static void istore(std::int32_t* p, I a) { wasm_v128_store64_lane(p, a, 0); }
    static I iadd(I a, I b) { return wasm_i32x4_add(a, b); }
    static I isub(I a, I b) { return wasm_i32x4_sub(a, b); }
    static I imin(I a, I b) { return wasm_i32x4_min(a, b); }
    static I imax(I a, I b) { return wasm_i32x4_max(a, b); }
    static I iabs(I a) { return wasm_i32x4_abs(a); }
    static I igt(I a, I b) { return wasm_i32x4_gt(a, b); }  // all ones where greater
    static int ifirst(I a) { return wasm_i32x4_extract_lane(a, 0); }

    static M lt(D a, D b) { return wasm_f64x2_lt(a, b); }
    static M eq(D a, D b) { return wasm_f64x2_eq(a, b); }
    static M mor(M a, M b) { return wasm_v128_or(a, b); }
    static M mand(M a, M b) { return wasm_v128_and(a, b); }
};

// Four gains in two vectors of Simd128: twice the independent work a
// sample, which the engines' code needs to hide its latencies.
struct Simd128x2 {
    struct D {
        v128_t lo, hi;
    };
    using M = D;
    using I = v128_t;  // all four 32-bit lanes
    static constexpr int width = 4;
    static constexpr bool fused = false;
    using S = Simd128;

    static D set(double x) { return {S::set(x), S::set(x)}; }
    static D load(const double* p) { return {S::load(p), S::load(p + 2)}; }
    static void store(double* p, D x) {
        S::store(p, x.lo);
        S::store(p + 2, x.hi);
    }
    static D add(D a, D b) { return {S::add(a.lo, b.lo), S::add(a.hi, b.hi)}; }
    static D sub(D a, D b) { return {S::sub(a.lo, b.lo), S::sub(a.hi, b.hi)}; }
    static D mul(D a, D b) { return {S::mul(a.lo, b.lo), S::mul(a.hi, b.hi)}; }
    static D min(D a, D b) { return {S::min(a.lo, b.lo), S::min(a.hi, b.hi)}; }
    static D max(D a, D b) { return {S::max(a.lo, b.lo), S::max(a.hi, b.hi)}; }
    static D abs(D a) { return {S::abs(a.lo), S::abs(a.hi)}; }
    static D exponent(D a) { return {S::exponent(a.lo), S::exponent(a.hi)}; }
    static M mantissa_zero(D a) { return {S::mantissa_zero(a.lo), S::mantissa_zero(a.hi)}; }
    static M gt(D a, D b) { return {S::gt(a.lo, b.lo), S::gt(a.hi, b.hi)}; }
    static D select(M m, D a, D b) { return {S::select(m.lo, a.lo, b.lo), S::select(m.hi, a.hi, b.hi)}; }
    static unsigned bits(M m) { return S::bits(m.lo) | S::bits(m.hi) << 2; }

    static I to_int(D a) { return wasm_i32x4_shuffle(S::to_int(a.lo), S::to_int(a.hi), 0, 1, 4, 5); }
    static D to_double(I a) { return {S::to_double(a), S::to_double(wasm_i32x4_shuffle(a, a, 2, 3, 0, 1))}; }
    static D trunc(D a) { return {S::trunc(a.lo), S::trunc(a.hi)}; }
    static I iset(int x) { return wasm_i32x4_splat(x); }
    static I iload(const std::int32_t* p) { return wasm_v128_load(p); }
    static void istore(std::int32_t* p, I a) { wasm_v128_store(p, a); }
    static I iadd(I a, I b) { return wasm_i32x4_add(a, b); }
    static I isub(I a, I b) { return wasm_i32x4_sub(a, b); }
    static I imin(I a, I b) { return wasm_i32x4_min(a, b); }
    static I imax(I a, I b) { return wasm_i32x4_max(a, b); }
    static I iabs(I a) { return wasm_i32x4_abs(a); }
    static I igt(I a, I b) { return wasm_i32x4_gt(a, b); }
    static int ifirst(I a) { return wasm_i32x4_extract_lane(a, 0); }

    static M lt(D a, D b) { return {S::lt(a.lo, b.lo), S::lt(a.hi, b.hi)}; }
    static M eq(D a, D b) { return {S::eq(a.lo, b.lo), S::eq(a.hi, b.hi)}; }
    static M mor(M a, M b) { return {S::mor(a.lo, b.lo), S::mor(a.hi, b.hi)}; }
    static M mand(M a, M b) { return {S::mand(a.lo, b.lo), S::mand(a.hi, b.hi)}; }
};

}  // namespace

#if defined(QDP_TRACED_KERNELS)
void measure_wasm_traced(Task& task, Trace& trace) { measure_traced<Simd128x2>(task, trace); }
#else
void measure_wasm(Task& task) { measure_lanes<Simd128x2>(task); }

void trellis_wasm(TrellisTask& task) { trellis_lanes<Simd128x2>(task); }

void path_sums_wasm(PathSumsTask& task) { path_sums_lanes<Simd128x2>(task); }

// The final pass's one gain, in lane 0 (the other lane idles).
int differences_wasm(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int8_t* out) {
    return track_levels<Simd128, true>(samples, count, gain, level, out, nullptr);
}

int levels_wasm(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int64_t* escapes) {
    return track_levels<Simd128, false>(samples, count, gain, level, nullptr, escapes);
}
#endif

}  // namespace qdp::lanes
