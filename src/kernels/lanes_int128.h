// The integer lane operations on four 32-bit integers in an SSE register,
// for the kernels whose integer lanes fit one (AVX2's, and the fma kernel's
// scalar one). Included only by kernel files, each compiled with its own
// instruction set; internal linkage, as in lanes_kernel.h.
#pragma once

#include <immintrin.h>

namespace qdp::lanes {
namespace {

struct Int128 {
    using I = __m128i;
    static I iset(int x) { return _mm_set1_epi32(x); }
    static I iadd(I a, I b) { return _mm_add_epi32(a, b); }
    static I isub(I a, I b) { return _mm_sub_epi32(a, b); }
    static I imin(I a, I b) { return _mm_min_epi32(a, b); }
    static I imax(I a, I b) { return _mm_max_epi32(a, b); }
    static I iabs(I a) { return _mm_abs_epi32(a); }
    static I igt(I a, I b) { return _mm_cmpgt_epi32(a, b); }
};

}  // namespace
}  // namespace qdp::lanes
