// The fast pass four gains at a time in AVX2 vectors. Compiled with -mavx2
// -mfma (see lanes.h on what this file may use).
#include <immintrin.h>

#include "kernels/lanes_avx.h"
#include "kernels/lanes_int128.h"
#include "kernels/lanes_kernel.h"
#include "kernels/trellis_kernel.h"

namespace qdp::lanes {
namespace {

struct Avx2 : Avx, Int128 {
    static constexpr int width = 4;

    static M mantissa_zero(D a) {
        const __m256i mantissa = _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL);
        return _mm256_castsi256_pd(
            _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(a), mantissa), _mm256_setzero_si256()));
    }

    // Integers: one 32-bit integer per lane, in an SSE register (Int128).
    static I to_int(D a) { return _mm256_cvttpd_epi32(a); }
    static D to_double(I a) { return _mm256_cvtepi32_pd(a); }
    static I iload(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void istore(std::int32_t* p, I a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a); }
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
