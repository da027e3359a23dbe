// The fast pass two gains at a time in the NEON vectors of AArch64, which
// every such processor has, with its fused multiply-add: no flags of its own
// (see lanes.h on what a kernel file may use all the same).
#include <arm_neon.h>

#include "kernels/lanes_kernel.h"
#include "kernels/trellis_kernel.h"

namespace qdp::lanes {
namespace {

struct Neon {
    using D = float64x2_t;
    using M = uint64x2_t;  // all ones or all zeros per lane
    using I = int32x2_t;   // one 32-bit integer per lane
    static constexpr int width = 2;

    static uint64x2_t raw(D a) { return vreinterpretq_u64_f64(a); }

    static D set(double x) { return vdupq_n_f64(x); }
    static D load(const double* p) { return vld1q_f64(p); }
    static void store(double* p, D x) { vst1q_f64(p, x); }
    static D add(D a, D b) { return vaddq_f64(a, b); }
    static D sub(D a, D b) { return vsubq_f64(a, b); }
    static D mul(D a, D b) { return vmulq_f64(a, b); }
    // a*b - c as -c + a*b, one rounding (negating is exact).
    static D fms(D a, D b, D c) { return vfmaq_f64(vnegq_f64(c), a, b); }
    static D fma(D a, D b, D c) { return vfmaq_f64(c, a, b); }
    // As minpd and maxpd, the second operand unless the first is less (more):
    // fmin and fmax differ on signed zeros.
    static D min(D a, D b) { return vbslq_f64(vcltq_f64(a, b), a, b); }
    static D max(D a, D b) { return vbslq_f64(vcgtq_f64(a, b), a, b); }
    static D abs(D a) { return vabsq_f64(a); }
    static D exponent(D a) { return vreinterpretq_f64_u64(vandq_u64(raw(a), vdupq_n_u64(0x7FF0000000000000ULL))); }
    static M mantissa_zero(D a) { return vceqzq_u64(vandq_u64(raw(a), vdupq_n_u64(0x000FFFFFFFFFFFFFULL))); }
    static M gt(D a, D b) { return vcgtq_f64(a, b); }
    static D select(M m, D a, D b) { return vbslq_f64(m, a, b); }
    static unsigned bits(M m) {
        return static_cast<unsigned>((vgetq_lane_u64(m, 0) & 1u) | ((vgetq_lane_u64(m, 1) & 1u) << 1));
    }

    // fcvtzs truncates, as cvttpd does.
    static I to_int(D a) { return vmovn_s64(vcvtq_s64_f64(a)); }
    static D to_double(I a) { return vcvtq_f64_s64(vmovl_s32(a)); }
    static D trunc(D a) { return vrndq_f64(a); }
    static I iset(int x) { return vdup_n_s32(x); }
    static I iload(const std::int32_t* p) { return vld1_s32(p); }
    static void istore(std::int32_t* p, I a) { vst1_s32(p, a); }
    static I iadd(I a, I b) { return vadd_s32(a, b); }
    static I isub(I a, I b) { return vsub_s32(a, b); }
    static I imin(I a, I b) { return vmin_s32(a, b); }
    static I imax(I a, I b) { return vmax_s32(a, b); }
    static I iabs(I a) { return vabs_s32(a); }
    static I igt(I a, I b) { return vreinterpret_s32_u32(vcgt_s32(a, b)); }

    static M lt(D a, D b) { return vcltq_f64(a, b); }
    static M eq(D a, D b) { return vceqq_f64(a, b); }
    static M mor(M a, M b) { return vorrq_u64(a, b); }
    static M mand(M a, M b) { return vandq_u64(a, b); }
};

}  // namespace

#if defined(QDP_TRACED_KERNELS)
void measure_neon_traced(Task& task, Trace& trace) { measure_traced<Neon>(task, trace); }
#else
void measure_neon(Task& task) { measure_lanes<Neon>(task); }

void trellis_neon(TrellisTask& task) { trellis_lanes<Neon>(task); }
#endif

}  // namespace qdp::lanes
