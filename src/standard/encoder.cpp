#include "standard/encoder.h"

#include <cmath>

#include "exact/log.h"

namespace qdp {

// ln(10) with a 64-bit significand: 0x935D8DDDAAA8AC17 * 2^-62.
static constexpr exact::Extended kLn10{0x935D8DDDAAA8AC17ULL, -62, false};

double snr_db(double signal, double noise) {
    if (noise == 0.0) {
        if (signal > 0.0) return std::numeric_limits<double>::infinity();
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double ratio = exact::quotient_twice(signal, noise);
    const double ln_ratio = log_rounded(ratio);
    // 10 * ln is exact with 64 bits; the quotient is rounded to 64, then 53.
    if (!std::isfinite(ln_ratio) || ln_ratio == 0.0) return 10.0 * ln_ratio;
    return exact::to_double(exact::divide(exact::multiply(exact::extended(10.0), exact::extended(ln_ratio)), kLn10));
}

namespace {

// Advances the pass by one sample and returns its level difference.
// Inlined, so that the two sums stay in registers from sample to sample.
[[gnu::always_inline]] inline int step(Pass& pass, double factor) {
    const double c = scaled_sample(read_sample(pass.p), factor);
    pass.p += 2;
    const int target = target_level(c);
    pass.signal = add_square(pass.signal, c);
    const int e = quantiz(target - pass.level);
    pass.level += e;
    pass.noise = add_square(pass.noise, level_error(pass.level, c));
    return e;
}

}  // namespace

double compress(const Input& input, Emitter& emitter, double factor) {
    Pass pass;
    pass.p = input.first_sample();
    emitter.reset();
    const std::int32_t n = input.samples();
    for (std::int32_t i = 0; i < n; ++i) emitter.insert(step(pass, factor));
    emitter.flush();
    return snr_db(pass.signal, pass.noise);
}

Measure measure(const Input& input, double factor) {
    Pass pass;
    pass.p = input.first_sample();
    std::int64_t code_bits = 0;
    const std::int32_t n = input.samples();
    for (std::int32_t i = 0; i < n; ++i) code_bits += delta_code(step(pass, factor)).bits();
    return {snr_db(pass.signal, pass.noise), static_cast<std::int32_t>(payload_size(code_bits))};
}

}  // namespace qdp
