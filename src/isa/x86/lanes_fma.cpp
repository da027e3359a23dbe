// The fast pass one gain at a time, with fused multiply-add. Compiled with
// -mavx -mfma (see lanes.h on what this file may use).
#include <immintrin.h>

#include "kernels/lanes_avx.h"
#include "kernels/lanes_int128.h"
#include "kernels/lanes_kernel.h"
#include "kernels/trellis_kernel.h"

namespace qdp::lanes {
namespace {

// Four of a block's samples at a time, for the work of a one-gain trellis
// that depends on each sample alone (steps_by_samples): the same
// operations as Scalar's, so the same values.
struct Samples4 : Avx {
    [[maybe_unused]] static constexpr int width = 4;

    // Four samples from p, each repeated for `lanes` lanes: p[0..3], or
    // p[0], p[0], p[1], p[1].
    template <int lanes>
    static D spread(const double* p) {
        if constexpr (lanes == 1) {
            return load(p);
        } else {
            static_assert(lanes == 2);
            const __m128d two = _mm_loadu_pd(p);
            return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_unpacklo_pd(two, two)), _mm_unpackhi_pd(two, two), 1);
        }
    }

    // load_block, four samples at a time (x86 is little-endian, as the
    // samples are).
    static void load_samples(const std::uint8_t* first, int n, double* out) {
        int i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m128i samples = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + 2 * i));
            const __m128i offset = _mm_add_epi32(_mm_cvtepi16_epi32(samples), _mm_set1_epi32(2048));
            _mm256_storeu_pd(out + i, _mm256_cvtepi32_pd(offset));
        }
        load_block(first + 2 * i, n - i, out + i);
    }
};

// One gain in the low half of an SSE register. The instructions are the
// vector ones, so there is no branch and no trip through the integer unit
// (plain C++ would call the library for trunc and branch for min, max and
// select). Both halves hold the same values, so the high one never meets
// anything the low one does not.
struct Scalar : Int128 {
    using D = __m128d;
    using M = __m128d;  // all ones or all zeros
    static constexpr int width = 1;
    using SampleLanes = Samples4;

    static D bits_of(long long x) { return _mm_castsi128_pd(_mm_set1_epi64x(x)); }

    static D set(double x) { return _mm_set1_pd(x); }
    static D load(const double* p) { return _mm_loaddup_pd(p); }
    static void store(double* p, D x) { _mm_store_sd(p, x); }
    static D add(D a, D b) { return _mm_add_pd(a, b); }
    static D sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D fms(D a, D b, D c) { return _mm_fmsub_pd(a, b, c); }
    static D fma(D a, D b, D c) { return _mm_fmadd_pd(a, b, c); }
    static D min(D a, D b) { return _mm_min_pd(a, b); }
    static D max(D a, D b) { return _mm_max_pd(a, b); }
    static D abs(D a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static D exponent(D a) { return _mm_and_pd(a, bits_of(0x7FF0000000000000LL)); }
    static M mantissa_zero(D a) {
        const __m128i mantissa = _mm_set1_epi64x(0x000FFFFFFFFFFFFFLL);
        return _mm_castsi128_pd(_mm_cmpeq_epi64(_mm_and_si128(_mm_castpd_si128(a), mantissa), _mm_setzero_si128()));
    }
    static M gt(D a, D b) { return _mm_cmp_pd(a, b, _CMP_GT_OQ); }
    static D select(M m, D a, D b) { return _mm_blendv_pd(b, a, m); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm_movemask_pd(m)) & 1u; }

    // The integers (Int128) in every element too, so that converting them
    // back to doubles fills both halves.
    static I to_int(D a) { return _mm_shuffle_epi32(_mm_cvttpd_epi32(a), 0); }
    static D to_double(I a) { return _mm_cvtepi32_pd(a); }
    static D trunc(D a) { return _mm_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static I iload(const std::int32_t* p) { return _mm_set1_epi32(*p); }
    static void istore(std::int32_t* p, I a) { *p = _mm_cvtsi128_si32(a); }
    static int ifirst(I a) { return _mm_cvtsi128_si32(a); }

    // For the trellis: comparisons and flags, in both halves too.
    static M lt(D a, D b) { return _mm_cmp_pd(a, b, _CMP_LT_OQ); }
    static M eq(D a, D b) { return _mm_cmp_pd(a, b, _CMP_EQ_OQ); }
    static M mor(M a, M b) { return _mm_or_pd(a, b); }
    static M mand(M a, M b) { return _mm_and_pd(a, b); }
};

#if !defined(QDP_TRACED_KERNELS)
// Two gains, one in each half of an SSE register, for the trellis (the
// operations trellis_kernel.h uses): the same instructions as Scalar's, so
// about its cost, for twice the gains.
struct Pair : Scalar {
    static constexpr int width = 2;
    static D load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, D x) { _mm_storeu_pd(p, x); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
    // Scalar's integer lanes hold lane 0's value in every element: wrong for
    // two lanes, and not used by the trellis.
    static I to_int(D) = delete;
    static I iload(const std::int32_t*) = delete;
    static void istore(std::int32_t*, I) = delete;
    static int ifirst(I) = delete;
};
#endif

}  // namespace

#if defined(QDP_TRACED_KERNELS)
void measure_fma_traced(Task& task, Trace& trace) { measure_traced<Scalar>(task, trace); }
#else
void measure_fma(Task& task) { measure_lanes<Scalar>(task); }

void trellis_fma(TrellisTask& task) { trellis_lanes<Scalar>(task); }

void trellis_fma_pair(TrellisTask& task) { trellis_lanes<Pair>(task); }

int differences_fma(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int8_t* out) {
    return track_levels<Scalar, true>(samples, count, gain, level, out, nullptr);
}

int levels_fma(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int64_t* escapes) {
    return track_levels<Scalar, false>(samples, count, gain, level, nullptr, escapes);
}
#endif

}  // namespace qdp::lanes
