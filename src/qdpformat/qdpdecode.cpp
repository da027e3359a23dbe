#include "qdp/qdp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "exact/extended.h"

namespace qdp {

std::int64_t QdpFile::fewest_samples() const {
    return summary.codes - std::min<std::int64_t>(summary.trailing_zero_codes, 4);
}

QdpFile read_qdp(std::span<const std::uint8_t> file) {
    QdpFile qdp;
    qdp.file_size = static_cast<std::int64_t>(file.size());
    if (file.size() < kHeaderSize) {
        qdp.problem = Problem::too_short;
        return qdp;
    }
    if (!std::equal(kMagic.begin(), kMagic.end(), file.begin())) {
        qdp.problem = Problem::bad_magic;
        return qdp;
    }
    qdp.block_count = file[kBlockCountOffset] | (file[kBlockCountOffset + 1] << 8);
    std::copy_n(file.begin() + kTextOffset, kTextSize, qdp.text.begin());
    qdp.payload = file.subspan(kHeaderSize);
    qdp.summary = decode_payload(qdp.payload, [](int) {});
    return qdp;
}

namespace {

void check_level(int level) {
    if (level < 0 || level >= kLevels)
        throw std::invalid_argument("level " + std::to_string(level) + " is not one of 0 to " +
                                    std::to_string(kLevels - 1));
}

void check_gain(double gain) {
    if (!std::isfinite(gain) || !(gain > 0)) throw std::invalid_argument("a gain is finite and above 0");
}

// level / gain = q + r / gain with q the quotient rounded to double and r
// its remainder, exact: then the quotient lies on q's side of every other
// double, and on r's side of q itself.
struct Quotient {
    double q = 0.0;
    double r = 0.0;
    // -1, 0 or 1 as the exact quotient is below, at or above t.
    int against(double t) const {
        if (q != t) return q < t ? -1 : 1;
        return r == 0.0 ? 0 : (r < 0.0 ? -1 : 1);
    }
};

Quotient divided(double level, double gain) {
    const double q = level / gain;
    return {q, exact::quotient_remainder(level, gain, q)};
}

}  // namespace

std::int16_t level_sample(int level) {
    check_level(level);
    return static_cast<std::int16_t>(level_value(level));
}

std::int16_t original_sample(int level, double gain) {
    check_level(level);
    check_gain(gain);
    // x = level_value / gain - 2048, rounded to the nearest integer (halves
    // away from zero) and clamped; decided exactly against the half-integers.
    const int value = level_value(level);
    // Beyond these the quotient is far inside one answer, and the remainder
    // could leave double's range.
    if (gain >= 0x1p400 || value == 0) return -2048;
    if (gain <= 0x1p-400) return value < 0 ? -32768 : 32767;
    const Quotient y = divided(static_cast<double>(value), gain);
    if (y.against(-32768.0 + 2048) <= 0) return -32768;
    if (y.against(32767.0 + 2048) >= 0) return 32767;
    // n is the answer when x lies in [n - 1/2, n + 1/2), or (n - 1/2, n + 1/2]
    // for negative n, (-1/2, 1/2) for 0. The guess is at most one off.
    auto n = static_cast<int>(std::floor(y.q - 2048.0 + 0.5));
    for (;;) {
        const int below = y.against(n - 0.5 + 2048), above = y.against(n + 0.5 + 2048);
        if (n > 0 ? below < 0 : below <= 0) {
            --n;
        } else if (n < 0 ? above > 0 : above >= 0) {
            ++n;
        } else {
            return static_cast<std::int16_t>(n);
        }
    }
}

std::array<std::int16_t, kLevels> sample_table(double gain) {
    if (gain != 0) check_gain(gain);
    std::array<std::int16_t, kLevels> table{};
    for (int level = 0; level < kLevels; ++level)
        table[static_cast<std::size_t>(level)] = gain != 0 ? original_sample(level, gain) : level_sample(level);
    return table;
}

}  // namespace qdp
