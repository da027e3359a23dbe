// The fast pass four gains at a time in AVX2 vectors. Compiled with -mavx2
// -mfma (see lanes.h on what this file may use).
#include <immintrin.h>

#include "kernels/lanes_int128.h"
#include "kernels/lanes_kernel.h"
#include "kernels/trellis_kernel.h"

namespace qdp::lanes {
namespace {

struct Avx2 : Int128 {
    using D = __m256d;
    using M = __m256d;  // all ones or all zeros per lane
    static constexpr int width = 4;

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
    static M mantissa_zero(D a) {
        const __m256i mantissa = _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL);
        return _mm256_castsi256_pd(
            _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(a), mantissa), _mm256_setzero_si256()));
    }
    static M gt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static D select(M m, D a, D b) { return _mm256_blendv_pd(b, a, m); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }

    // Integers: one 32-bit integer per lane, in an SSE register (Int128).
    static I to_int(D a) { return _mm256_cvttpd_epi32(a); }
    static D to_double(I a) { return _mm256_cvtepi32_pd(a); }
    static D trunc(D a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static I iload(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void istore(std::int32_t* p, I a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a); }

    // For the trellis: comparisons and flags.
    static M lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static M eq(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static M mor(M a, M b) { return _mm256_or_pd(a, b); }
    static M mand(M a, M b) { return _mm256_and_pd(a, b); }
};

}  // namespace

#if defined(QDP_TRACED_KERNELS)
void measure_avx2_traced(Task& task, Trace& trace) { measure_traced<Avx2>(task, trace); }
#else
void measure_avx2(Task& task) { measure_lanes<Avx2>(task); }

void trellis_avx2(TrellisTask& task) { trellis_lanes<Avx2>(task); }

void path_sums_avx2(PathSumsTask& task) { path_sums_lanes<Avx2>(task); }
#endif

}  // namespace qdp::lanes
