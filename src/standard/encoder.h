// One encoding pass over all samples at a given gain: quantisation to 16
// levels, level tracking limited to 3 steps per sample, the delta codes, and
// the signal-to-noise ratio of the result.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "exact/exact_fp.h"
#include "exact/extended.h"
#include "exact/log.h"
#include "qdp/qdp.h"
#include "qdpformat/qdpformat.h"

// Several rounding points of the pass carry a 64-bit significand and then
// round to double; those double roundings decide which gain wins
// (exact/extended.h does them).

namespace qdp {

inline constexpr int kOffset = 2048;

// The header's length, as the signed length of an input.
inline constexpr auto kInputHeaderBytes = static_cast<std::int32_t>(kInputHeaderSize);

// The whole input file in memory, read-only during the passes.
struct Input {
    const std::uint8_t* buffer = nullptr;
    std::int32_t size = 0;

    // An odd last byte is ignored; 44 bytes or fewer hold no sample.
    std::int32_t samples() const { return size > kInputHeaderBytes ? (size - kInputHeaderBytes) / 2 : 0; }
    const std::uint8_t* first_sample() const { return buffer + kInputHeaderBytes; }
};

inline std::int16_t read_sample(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// The per-pass state besides the emitter's.
struct Pass {
    int level = kStartLevel;
    const std::uint8_t* p = nullptr;  // read cursor
    double signal = 0.0;
    double noise = 0.0;
};

// Clamps a level difference to one step of at most 3.
constexpr int quantiz(int difference) {
    if (difference < -kMaxStep) return -kMaxStep;
    if (difference > kMaxStep) return kMaxStep;
    return difference;
}

// The scaled sample: the product is formed with a 64-bit significand and
// then rounded to double.
inline double scaled_sample(int sample, double factor) {
    return exact::product_twice_short(static_cast<double>(sample + kOffset), factor);
}

// The level nearest below the scaled sample, toward zero; both the conversion
// and the division truncate, so target 8 covers (-4096, 4096).
inline int target_level(double c) {
    // Truncating to 32 bits needs |c| < 2^31; outside that the clamp below
    // gives the same answer.
    if (!(c < 2147483648.0)) return kLevels - 1;
    if (!(c > -2147483649.0)) return 0;
    const int target = static_cast<std::int32_t>(c) / 4096 + 8;
    if (target < 0) return 0;
    if (target > kLevels - 1) return kLevels - 1;
    return target;
}

// sum + x*x with a 64-bit significand, rounded to double.
inline double add_square(double sum, double x) { return exact::add_square_twice(sum, x); }

// The distance from the level's value to the scaled sample, rounded to double.
// From |c| >= 16 on the difference is exact with a 64-bit significand (both
// are multiples of c's unit, at least 2^-48, and it is below 2^64 of them),
// so its rounding to double is the one subtraction.
inline double level_error(int level, double c) {
    const auto value = static_cast<double>(level_value(level));
    return std::fabs(c) >= 16.0 ? value - c : exact::sum_twice(value, -c);
}

// The natural logarithm, correctly rounded to double (glibc's log, and
// logl rounded to double, miss that about once in 10^5 arguments).
using exact::log_rounded;

// 10*log10(signal/noise) with the pass's rounding points. Zero noise with a
// positive signal is an exact reproduction: +infinity. With no signal and
// no noise there is no ratio at all: a (positive) NaN.
double snr_db(double signal, double noise);

// One pass at gain `factor` (> 0): the payload goes to the first
// emitter.sizeout bytes of emitter.output, which must hold samples/2 + 1
// bytes. Returns the SNR in dB.
double compress(const Input& input, Emitter& emitter, double factor);

// What a search pass needs to know: the SNR and the payload length.
struct Measure {
    double snr = 0.0;
    std::int32_t sizeout = 0;
    // 0: snr is the pass's own result. Otherwise snr lies within this of it
    // (a bounded pass, see bounded.h); sizeout is always exact.
    double error = 0.0;
};

// The same pass without writing the payload: counts code bits instead.
Measure measure(const Input& input, double factor);

}  // namespace qdp
