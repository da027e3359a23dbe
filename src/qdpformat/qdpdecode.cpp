#include "qdp/qdp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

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

}  // namespace

std::int16_t level_sample(int level) {
    check_level(level);
    return static_cast<std::int16_t>(level_value(level));
}

std::int16_t original_sample(int level, double gain) {
    check_level(level);
    check_gain(gain);
    // In 113 bits the quotient and the difference are close enough to the
    // exact value that no rounding of them can cross a half-integer the
    // exact value does not lie on; one that does lie on it is exact.
    const __float128 x = static_cast<__float128>(level_value(level)) / static_cast<__float128>(gain) - 2048;
    if (x <= -32768) return -32768;
    if (x >= 32767) return 32767;
    auto whole = static_cast<std::int32_t>(x);  // toward zero
    const __float128 rest = x - whole;
    if (rest >= static_cast<__float128>(0.5)) ++whole;
    if (rest <= static_cast<__float128>(-0.5)) --whole;
    return static_cast<std::int16_t>(whole);
}

std::array<std::int16_t, kLevels> sample_table(double gain) {
    if (gain != 0) check_gain(gain);
    std::array<std::int16_t, kLevels> table{};
    for (int level = 0; level < kLevels; ++level)
        table[static_cast<std::size_t>(level)] = gain != 0 ? original_sample(level, gain) : level_sample(level);
    return table;
}

}  // namespace qdp
