// The fast pass eight gains at a time in AVX-512 vectors. Compiled with
// -mavx512f -mfma, which include AVX2 (see lanes.h on what this file may
// use).
// GCC 12's own AVX-512 intrinsics (min, max and others) start from
// _mm512_undefined_pd(), which it then reports as (maybe) uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "kernels/lanes_kernel.h"
#include "kernels/trellis_kernel.h"

namespace qdp::lanes {
namespace {

struct Avx512 {
    using D = __m512d;
    using M = __mmask8;
    // The avx512 row in kernels.cpp states this 8 separately, and the two must agree.
    static constexpr int width = 8;

    static __m512i raw(D a) { return _mm512_castpd_si512(a); }
    static D cooked(__m512i a) { return _mm512_castsi512_pd(a); }

    static D set(double x) { return _mm512_set1_pd(x); }
    // Unaligned, so p needs eight readable doubles but no 64-byte alignment.
    static D load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, D x) { _mm512_storeu_pd(p, x); }
    static D add(D a, D b) { return _mm512_add_pd(a, b); }
    static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
    static D fms(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
    static D fma(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
    // Gives b when the two are equal or either is NaN, so the operand order matters: min(+0, -0)
    // is -0.
    static D min(D a, D b) { return _mm512_min_pd(a, b); }
    static D max(D a, D b) { return _mm512_max_pd(a, b); }
    // Masked as integers because AVX512F alone has no bitwise AND on doubles.
    static D abs(D a) { return cooked(_mm512_and_si512(raw(a), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL))); }
    // Drops sign and mantissa, leaving the power of two at or below the magnitude: -6.5 gives 4.0.
    // Zeros and subnormals give 0.
    static D exponent(D a) { return cooked(_mm512_and_si512(raw(a), _mm512_set1_epi64(0x7FF0000000000000LL))); }
    // testn sets a bit where the AND is zero: set for 8.0, clear for 6.0, and set for zeros and
    // infinities too.
    static M mantissa_zero(D a) { return _mm512_testn_epi64_mask(raw(a), _mm512_set1_epi64(0x000FFFFFFFFFFFFFLL)); }
    static M gt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    // The blend takes its last operand where the bit is set, hence b before a.
    static D select(M m, D a, D b) { return _mm512_mask_blend_pd(m, b, a); }
    // Lane 0 is the lowest bit: lanes 0 and 3 set give 9.
    static unsigned bits(M m) { return m; }

    using I = __m256i;  // one 32-bit integer per lane
    static I to_int(D a) { return _mm512_cvttpd_epi32(a); }
    static D to_double(I a) { return _mm512_cvtepi32_pd(a); }
    static D trunc(D a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static I iset(int x) { return _mm256_set1_epi32(x); }
    static I iload(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void istore(std::int32_t* p, I a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a); }
    static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
    static I isub(I a, I b) { return _mm256_sub_epi32(a, b); }
    static I imin(I a, I b) { return _mm256_min_epi32(a, b); }
    static I imax(I a, I b) { return _mm256_max_epi32(a, b); }
    static I iabs(I a) { return _mm256_abs_epi32(a); }
    // Unlike gt, this yields an I, with -1 in each lane where a is greater.
    static I igt(I a, I b) { return _mm256_cmpgt_epi32(a, b); }

    // For the trellis: comparisons and flags.
    static M lt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M eq(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static M mor(M a, M b) { return static_cast<M>(a | b); }
    static M mand(M a, M b) { return static_cast<M>(a & b); }
};

}  // namespace

#if defined(QDP_TRACED_KERNELS)
void measure_avx512_traced(Task& task, Trace& trace) { measure_traced<Avx512>(task, trace); }
#else
void measure_avx512(Task& task) { measure_lanes<Avx512>(task); }

// This kernel's table row takes its path sums from the AVX2 file and its one-gain level tracks
// from the FMA file.
void trellis_avx512(TrellisTask& task) { trellis_lanes<Avx512>(task); }
#endif

}  // namespace qdp::lanes
