// The double lane operations on four doubles in an AVX register, for the
// kernels whose double lanes fit one (AVX2's, and the fma kernel's samples
// four at a time): AVX and FMA instructions only. Included only by kernel
// files, each compiled with its own instruction set; internal linkage, as in
// lanes_kernel.h.
#pragma once

#include <immintrin.h>

namespace qdp::lanes {
namespace {

struct Avx {
    using D = __m256d;
    using M = __m256d;  // all ones or all zeros per lane

    static D bits_of(long long x) { return _mm256_castsi256_pd(_mm256_set1_epi64x(x)); }

    static D set(double x) { return _mm256_set1_pd(x); }
    static D load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, D x) { _mm256_storeu_pd(p, x); }
    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D fms(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
    static D fma(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
    static D min(D a, D b) { return _mm256_min_pd(a, b); }
    static D max(D a, D b) { return _mm256_max_pd(a, b); }
    static D abs(D a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static D exponent(D a) { return _mm256_and_pd(a, bits_of(0x7FF0000000000000LL)); }
    static M gt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static D select(M m, D a, D b) { return _mm256_blendv_pd(b, a, m); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static D trunc(D a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }

    // For the trellis: comparisons and flags.
    static M lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static M eq(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static M mor(M a, M b) { return _mm256_or_pd(a, b); }
    static M mand(M a, M b) { return _mm256_and_pd(a, b); }
};

}  // namespace
}  // namespace qdp::lanes
