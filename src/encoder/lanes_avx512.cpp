// The fast pass eight gains at a time in AVX-512 vectors. Compiled with
// -mavx512f -mfma (see lanes.h on what this file may use).
// GCC 12's own AVX-512 intrinsics (min, max, roundscale) start from
// _mm512_undefined_pd(), which it then reports as (maybe) uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "encoder/lanes_kernel.h"

namespace qdp::lanes {
namespace {

struct Avx512 {
    using D = __m512d;
    using M = __mmask8;
    static constexpr int width = 8;

    static __m512i raw(D a) { return _mm512_castpd_si512(a); }
    static D cooked(__m512i a) { return _mm512_castsi512_pd(a); }

    static D set(double x) { return _mm512_set1_pd(x); }
    static D load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, D x) { _mm512_storeu_pd(p, x); }
    static D add(D a, D b) { return _mm512_add_pd(a, b); }
    static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
    static D fms(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
    static D min(D a, D b) { return _mm512_min_pd(a, b); }
    static D max(D a, D b) { return _mm512_max_pd(a, b); }
    static D trunc(D a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static D abs(D a) { return cooked(_mm512_and_si512(raw(a), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL))); }
    static D exponent(D a) { return cooked(_mm512_and_si512(raw(a), _mm512_set1_epi64(0x7FF0000000000000LL))); }
    static M mantissa_zero(D a) { return _mm512_testn_epi64_mask(raw(a), _mm512_set1_epi64(0x000FFFFFFFFFFFFFLL)); }
    static M ge(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static M gt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static D select(M m, D a, D b) { return _mm512_mask_blend_pd(m, b, a); }
    static unsigned bits(M m) { return m; }
};

}  // namespace

void measure_avx512(Task& task) { measure_lanes<Avx512>(task); }

}  // namespace qdp::lanes
