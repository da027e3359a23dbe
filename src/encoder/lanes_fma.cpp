// The fast pass one gain at a time, with fused multiply-add. Compiled with
// -mavx -mfma (see lanes.h on what this file may use).
#include <immintrin.h>

#include "encoder/lanes_kernel.h"

namespace qdp::lanes {
namespace {

// One gain in the low half of an SSE register. The instructions are the
// vector ones, so there is no branch and no trip through the integer unit
// (plain C++ would call the library for trunc and branch for min, max and
// select). Both halves hold the same values, so the high one never meets
// anything the low one does not.
struct Scalar {
    using D = __m128d;
    using M = __m128d;  // all ones or all zeros
    static constexpr int width = 1;

    static D bits_of(long long x) { return _mm_castsi128_pd(_mm_set1_epi64x(x)); }

    static D set(double x) { return _mm_set1_pd(x); }
    static D load(const double* p) { return _mm_loaddup_pd(p); }
    static void store(double* p, D x) { _mm_store_sd(p, x); }
    static D add(D a, D b) { return _mm_add_pd(a, b); }
    static D sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D fms(D a, D b, D c) { return _mm_fmsub_pd(a, b, c); }
    static D min(D a, D b) { return _mm_min_pd(a, b); }
    static D max(D a, D b) { return _mm_max_pd(a, b); }
    static D trunc(D a) { return _mm_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static D abs(D a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static D exponent(D a) { return _mm_and_pd(a, bits_of(0x7FF0000000000000LL)); }
    static M mantissa_zero(D a) {
        const __m128i mantissa = _mm_set1_epi64x(0x000FFFFFFFFFFFFFLL);
        return _mm_castsi128_pd(_mm_cmpeq_epi64(_mm_and_si128(_mm_castpd_si128(a), mantissa), _mm_setzero_si128()));
    }
    static M ge(D a, D b) { return _mm_cmp_pd(a, b, _CMP_GE_OQ); }
    static M gt(D a, D b) { return _mm_cmp_pd(a, b, _CMP_GT_OQ); }
    static D select(M m, D a, D b) { return _mm_blendv_pd(b, a, m); }
    static unsigned bits(M m) { return static_cast<unsigned>(_mm_movemask_pd(m)) & 1u; }
};

}  // namespace

void measure_fma(Task& task) { measure_lanes<Scalar>(task); }

int differences_fma(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int8_t* out) {
    double xs[kBlock];
    const __m128d f = _mm_set1_pd(gain);
    __m128d current = _mm_set1_pd(level - 8);
    for (std::int32_t start = 0; start < count; start += kBlock) {
        const int n = count - start < kBlock ? static_cast<int>(count - start) : kBlock;
        load_block(samples + 2 * static_cast<std::int64_t>(start), n, xs);
        for (int i = 0; i < n; ++i) {
            const __m128d next = next_level<Scalar>(current, target<Scalar>(scaled<Scalar>(_mm_set1_pd(xs[i]), f)));
            out[start + i] = static_cast<std::int8_t>(_mm_cvttsd_si32(_mm_sub_pd(next, current)));
            current = next;
        }
    }
    return _mm_cvttsd_si32(current) + 8;
}

int levels_fma(const std::uint8_t* samples, std::int32_t count, double gain, int level, std::int64_t* escapes) {
    double xs[kBlock];
    const __m128d f = _mm_set1_pd(gain);
    __m128d current = _mm_set1_pd(level - 8);
    __m128d escaped = _mm_setzero_pd();
    for (std::int32_t start = 0; start < count; start += kBlock) {
        const int n = count - start < kBlock ? static_cast<int>(count - start) : kBlock;
        load_block(samples + 2 * static_cast<std::int64_t>(start), n, xs);
        for (int i = 0; i < n; ++i) {
            const __m128d next = next_level<Scalar>(current, target<Scalar>(scaled<Scalar>(_mm_set1_pd(xs[i]), f)));
            escaped = Scalar::add(escaped, Scalar::select(Scalar::ge(Scalar::abs(Scalar::sub(next, current)),
                                                                     Scalar::set(2.0)),
                                                          Scalar::set(1.0), Scalar::set(0.0)));
            current = next;
        }
    }
    double e;
    _mm_store_sd(&e, escaped);
    *escapes += static_cast<std::int64_t>(e);
    return _mm_cvttsd_si32(current) + 8;
}

}  // namespace qdp::lanes
