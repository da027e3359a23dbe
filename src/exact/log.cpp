#include "exact/log.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace qdp::exact {
namespace {

// ---- The double-double evaluation ----------------------------------------
//
// x = 2^k * m * 1/c with m the significand in [1, 2) and c from a table of
// 128 by m's top 7 bits: c has 10 bits, so m*c is exact as a pair, and
// z = m*c - 1 is below 2^-7. ln x = k ln 2 + ln(1/c) + ln(1 + z).

struct Reduction {
    double c;
    double ln_hi;  // -ln c, as a double-double
    double ln_lo;
};

// Entry 0 is 1 and entry 127 is 1/2 (its ln 2 goes into k): next to 1, on
// either side, the result is ln(1 + z) alone, without cancellation.
constexpr Reduction kReductions[128] = {
    {0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0},
    {0x1.fa00000000000p-1, 0x1.82448a388a2aap-7, 0x1.04b16137f09a0p-62},
    {0x1.f600000000000p-1, 0x1.432a925980cc1p-6, -0x1.8cdaf39004192p-60},
    {0x1.f280000000000p-1, 0x1.b5cc258b718e6p-6, 0x1.1b8afbfe81965p-62},
    {0x1.ee80000000000p-1, 0x1.1ce5a62bc353ap-5, -0x1.c39390333b61cp-59},
    {0x1.eb00000000000p-1, 0x1.5715c4c03ceefp-5, -0x1.bbf88ec501b56p-61},
    {0x1.e780000000000p-1, 0x1.91b073efd7314p-5, 0x1.d60449ab527bfp-61},
    {0x1.e380000000000p-1, 0x1.d52ed6405d86fp-5, 0x1.16aeb2214c8c0p-59},
    {0x1.e000000000000p-1, 0x1.08598b59e3a07p-4, -0x1.dd7009902bf32p-58},
    {0x1.dc80000000000p-1, 0x1.26536c3d8c369p-4, 0x1.d604be2dd16f0p-58},
    {0x1.d900000000000p-1, 0x1.4485e03dbdfadp-4, 0x1.1ba349aadbc6ep-58},
    {0x1.d600000000000p-1, 0x1.5e95a4d9791cbp-4, 0x1.f38745c5c450ap-58},
    {0x1.d280000000000p-1, 0x1.7d33687c293c9p-4, -0x1.cf063e63e7075p-58},
    {0x1.cf00000000000p-1, 0x1.9c0c32d4d2548p-4, 0x1.fb0be3ccc1532p-59},
    {0x1.cc00000000000p-1, 0x1.b6ac88dad5b1cp-4, -0x1.0057eed1ca59fp-59},
    {0x1.c880000000000p-1, 0x1.d5f55659210e2p-4, 0x1.ce60c2a34a8fbp-59},
    {0x1.c580000000000p-1, 0x1.f0f70cdd992e3p-4, 0x1.f6c272c1dca71p-60},
    {0x1.c280000000000p-1, 0x1.06135354d4b18p-3, 0x1.18a0d03ba5397p-58},
    {0x1.bf80000000000p-1, 0x1.13c2605c398c3p-3, -0x1.fdd94f6508b88p-57},
    {0x1.bc80000000000p-1, 0x1.2188fd9807263p-3, -0x1.e7f50c701268fp-60},
    {0x1.b980000000000p-1, 0x1.2f677cbbc0a96p-3, -0x1.9fbd3e17e5527p-57},
    {0x1.b680000000000p-1, 0x1.3d5e3126bc27fp-3, 0x1.97c284b6258aap-57},
    {0x1.b380000000000p-1, 0x1.4b6d6fefe22a4p-3, 0x1.767ab73ca8d5ep-57},
    {0x1.b080000000000p-1, 0x1.59958ff1d52f1p-3, 0x1.f4d12c6bf5a87p-57},
    {0x1.ad80000000000p-1, 0x1.67d6e9d785771p-3, -0x1.10614e0da5fb8p-57},
    {0x1.ab00000000000p-1, 0x1.73cb9074fd14dp-3, -0x1.521a000b4cf01p-57},
    {0x1.a800000000000p-1, 0x1.823c16551a3c2p-3, -0x1.1232ce70be781p-57},
    {0x1.a580000000000p-1, 0x1.8e588ebac2dbfp-3, -0x1.46a9a5dd7ff12p-57},
    {0x1.a300000000000p-1, 0x1.9a8778debaa38p-3, 0x1.f47dfd871f87fp-57},
    {0x1.a000000000000p-1, 0x1.a93ed3c8ad9e3p-3, 0x1.bcafa9de97203p-57},
    {0x1.9d80000000000p-1, 0x1.b5971a213acdbp-3, -0x1.e2f8aadc42f8fp-57},
    {0x1.9b00000000000p-1, 0x1.c2028ab17f9b4p-3, 0x1.f11aa3853a5f1p-57},
    {0x1.9880000000000p-1, 0x1.ce816157f1988p-3, -0x1.5744132a297b0p-58},
    {0x1.9600000000000p-1, 0x1.db13db0d48940p-3, 0x1.aa11d49f96cb9p-58},
    {0x1.9380000000000p-1, 0x1.e7ba35eb77e2ap-3, 0x1.11dc86c9b7564p-59},
    {0x1.9100000000000p-1, 0x1.f474b134df229p-3, -0x1.27c77ded76aadp-58},
    {0x1.8e80000000000p-1, 0x1.00a1c6adda473p-2, 0x1.8d688b9e17a8ap-56},
    {0x1.8c00000000000p-1, 0x1.07138604d5862p-2, 0x1.cdb16ed4e9138p-56},
    {0x1.8980000000000p-1, 0x1.0d8fb813eb1efp-2, -0x1.cdde2b0172bd5p-56},
    {0x1.8780000000000p-1, 0x1.12c77cd00713bp-2, 0x1.4a4508fbcba26p-57},
    {0x1.8500000000000p-1, 0x1.1956d3b9bc2fap-2, 0x1.7b9d68d50a15dp-56},
    {0x1.8280000000000p-1, 0x1.1ff0fe7cf47a7p-2, 0x1.5b513ff0c1450p-56},
    {0x1.8080000000000p-1, 0x1.25410494e56c7p-2, 0x1.7ac0ef77f252ap-56},
    {0x1.7e00000000000p-1, 0x1.2bef07cdc9354p-2, -0x1.82dad7fd86088p-56},
    {0x1.7c00000000000p-1, 0x1.314f1e1d35ce4p-2, -0x1.3d69909e5c3dcp-56},
    {0x1.7980000000000p-1, 0x1.3811728564cb2p-2, -0x1.e493a0702b236p-57},
    {0x1.7780000000000p-1, 0x1.3d81fb5946dbap-2, 0x1.c1eab1642e36dp-56},
    {0x1.7580000000000p-1, 0x1.42f9f3ff62642p-2, -0x1.bbf082ccabbaep-56},
    {0x1.7380000000000p-1, 0x1.487970e958770p-2, 0x1.b8465cf25f4c6p-56},
    {0x1.7100000000000p-1, 0x1.4f637ebba9810p-2, -0x1.58cb3124b9245p-56},
    {0x1.6f00000000000p-1, 0x1.54f431b7be1a9p-2, -0x1.aacfdbbdab914p-56},
    {0x1.6d00000000000p-1, 0x1.5a8cadbbedfa1p-2, -0x1.e6c2bdfb3e037p-58},
    {0x1.6b00000000000p-1, 0x1.602d08af091ecp-2, -0x1.6e8920c09b73fp-58},
    {0x1.6900000000000p-1, 0x1.65d558d4ce00bp-2, -0x1.7605a4748480ap-56},
    {0x1.6700000000000p-1, 0x1.6b85b4cffa3fdp-2, -0x1.8af2c8dafcb08p-57},
    {0x1.6500000000000p-1, 0x1.713e33a46a17cp-2, -0x1.9367a05ae38d3p-56},
    {0x1.6300000000000p-1, 0x1.76feecb947175p-2, -0x1.118d9eb4ea362p-56},
    {0x1.6180000000000p-1, 0x1.7b54ec1077a47p-2, -0x1.f4a28f81eb9c0p-60},
    {0x1.5f80000000000p-1, 0x1.812444990af63p-2, -0x1.f4a66509e8b12p-58},
    {0x1.5d80000000000p-1, 0x1.86fc19d05148ep-2, 0x1.fc8edbd999effp-56},
    {0x1.5b80000000000p-1, 0x1.8cdc84a65a0bep-2, -0x1.15a95af2b82b1p-56},
    {0x1.5a00000000000p-1, 0x1.914a8635bf68ap-2, -0x1.ad4bb98c1f2c5p-56},
    {0x1.5800000000000p-1, 0x1.973a3431356aep-2, -0x1.89d2816cf838fp-57},
    {0x1.5600000000000p-1, 0x1.9d32bea15ed3bp-2, 0x1.87bcbcfd3e187p-59},
    {0x1.5480000000000p-1, 0x1.a1b3071f75fdap-2, 0x1.ac97bab6eae83p-56},
    {0x1.5280000000000p-1, 0x1.a7bb53abd5d20p-2, 0x1.724065bdf021dp-57},
    {0x1.5100000000000p-1, 0x1.ac478d020506fp-2, 0x1.d19914a95df12p-61},
    {0x1.4f00000000000p-1, 0x1.b25fefb60cb2ep-2, 0x1.831dd125d6faap-59},
    {0x1.4d80000000000p-1, 0x1.b6f859e8ef63ap-2, -0x1.9a1eef8667ea6p-60},
    {0x1.4c00000000000p-1, 0x1.bb9611b80e2fbp-2, 0x1.6fd02999b21e1p-59},
    {0x1.4a00000000000p-1, 0x1.c1c60693fa39ep-2, -0x1.bfc00b8f3feaap-56},
    {0x1.4880000000000p-1, 0x1.c6704e4016ff8p-2, 0x1.e960f17e68fffp-57},
    {0x1.4700000000000p-1, 0x1.cb200d2ceb643p-2, -0x1.89974d2ba308ap-58},
    {0x1.4500000000000p-1, 0x1.d1684d49f46aep-2, 0x1.d98a582717953p-56},
    {0x1.4380000000000p-1, 0x1.d624ff7bb5d47p-2, -0x1.adcda7b942268p-57},
    {0x1.4200000000000p-1, 0x1.dae75484c9616p-2, -0x1.0b5837185a661p-56},
    {0x1.4080000000000p-1, 0x1.dfaf59de8c15dp-2, 0x1.29fcb117ce2fdp-56},
    {0x1.3f00000000000p-1, 0x1.e47d1d32e677ep-2, 0x1.96e555e2df7d3p-58},
    {0x1.3d80000000000p-1, 0x1.e950ac5d36dc1p-2, 0x1.e25f30aadfe0dp-58},
    {0x1.3c00000000000p-1, 0x1.ee2a156b413e5p-2, -0x1.74b71fb5e57e3p-62},
    {0x1.3a80000000000p-1, 0x1.f309669e24cf8p-2, -0x1.d0039e7235f9bp-60},
    {0x1.3900000000000p-1, 0x1.f7eeae6b5761dp-2, -0x1.ffca6a88d3d8ep-57},
    {0x1.3780000000000p-1, 0x1.fcd9fb7da6defp-2, 0x1.410c04b4523dfp-56},
    {0x1.3600000000000p-1, 0x1.00e5ae5b207abp-1, 0x1.1713a36138e19p-57},
    {0x1.3480000000000p-1, 0x1.03617096e0952p-1, 0x1.06613ff7c588ep-55},
    {0x1.3300000000000p-1, 0x1.05e04c1aa2c06p-1, 0x1.862e53e393760p-60},
    {0x1.3180000000000p-1, 0x1.086248abc4f3bp-1, -0x1.263d54b0aeae2p-55},
    {0x1.3000000000000p-1, 0x1.0ae76e2d054fap-1, 0x1.0d710fcfc4e0dp-55},
    {0x1.2e80000000000p-1, 0x1.0d6fc49f16e94p-1, -0x1.f489e14a27ed9p-55},
    {0x1.2d80000000000p-1, 0x1.0f21c81d1adc3p-1, -0x1.309d8ecea08ffp-55},
    {0x1.2c00000000000p-1, 0x1.11af823c75aa8p-1, -0x1.91eee7772c7c2p-55},
    {0x1.2a80000000000p-1, 0x1.1440833add112p-1, -0x1.210ab9d03bb19p-55},
    {0x1.2900000000000p-1, 0x1.16d4d38c119fap-1, 0x1.d7508e57620b2p-55},
    {0x1.2800000000000p-1, 0x1.188ee40f23ca6p-1, 0x1.89df1568ca0b0p-55},
    {0x1.2680000000000p-1, 0x1.1b28cbb6ec93fp-1, -0x1.d6892112c5e91p-55},
    {0x1.2500000000000p-1, 0x1.1dc619de06944p-1, 0x1.b50bb38388177p-57},
    {0x1.2400000000000p-1, 0x1.1f8635fc61659p-1, -0x1.2164ff40e9817p-56},
    {0x1.2280000000000p-1, 0x1.222942e4a6a9cp-1, 0x1.f5308ddb9794cp-55},
    {0x1.2180000000000p-1, 0x1.23ed3bf21ca33p-1, 0x1.6e637b589c198p-55},
    {0x1.2000000000000p-1, 0x1.269621134db92p-1, 0x1.e0efadd9db02bp-55},
    {0x1.1f00000000000p-1, 0x1.285e0842ca384p-1, -0x1.d93cc9506f200p-55},
    {0x1.1d80000000000p-1, 0x1.2b0cdfbf7ad03p-1, -0x1.6dbf9e9688bbap-55},
    {0x1.1c80000000000p-1, 0x1.2cd8c6b7c716fp-1, 0x1.b3236255261cdp-55},
    {0x1.1b00000000000p-1, 0x1.2f8dab636337ap-1, -0x1.9811700a1baf8p-55},
    {0x1.1a00000000000p-1, 0x1.315da4434068bp-1, 0x1.6c3a5f12642c9p-57},
    {0x1.1880000000000p-1, 0x1.3418b1a85622dp-1, -0x1.9832c00a1160dp-56},
    {0x1.1780000000000p-1, 0x1.35eccf0ac61d0p-1, -0x1.e6916bc7308c6p-56},
    {0x1.1680000000000p-1, 0x1.37c299f3c366ap-1, 0x1.5c72c107ee28bp-56},
    {0x1.1500000000000p-1, 0x1.3a86767257111p-1, 0x1.700f448ce4d66p-56},
    {0x1.1400000000000p-1, 0x1.3c6080c36bfb5p-1, 0x1.1930603d87b6ep-56},
    {0x1.1300000000000p-1, 0x1.3e3c43918f76cp-1, 0x1.59673d064b8bap-55},
    {0x1.1180000000000p-1, 0x1.410928b8f950fp-1, 0x1.d01b962fa5df6p-55},
    {0x1.1080000000000p-1, 0x1.42e946de080bfp-1, 0x1.028b250ee3fadp-60},
    {0x1.0f80000000000p-1, 0x1.44cb28e37c3eep-1, -0x1.3103eafd25009p-56},
    {0x1.0e80000000000p-1, 0x1.46aed21f117fcp-1, 0x1.a2be41f8e9f3dp-55},
    {0x1.0d00000000000p-1, 0x1.4987ace0dabb0p-1, 0x1.f68ae35979f60p-55},
    {0x1.0c00000000000p-1, 0x1.4b6fd6f970c1fp-1, 0x1.c457b531506f6p-55},
    {0x1.0b00000000000p-1, 0x1.4d59d43fdaba2p-1, -0x1.34d6c7eb974a5p-57},
    {0x1.0a00000000000p-1, 0x1.4f45a835a4e19p-1, 0x1.d749362382a77p-56},
    {0x1.0900000000000p-1, 0x1.513356667fc57p-1, 0x1.ca64cc3d52c87p-56},
    {0x1.0780000000000p-1, 0x1.541b5cb979809p-1, 0x1.662e3a6b95f54p-57},
    {0x1.0680000000000p-1, 0x1.560dbc45153c7p-1, -0x1.b3bb5c3530094p-55},
    {0x1.0580000000000p-1, 0x1.580202c6c7353p-1, -0x1.e4959621ef696p-58},
    {0x1.0480000000000p-1, 0x1.59f833f9d4290p-1, -0x1.6547469fa3842p-62},
    {0x1.0380000000000p-1, 0x1.5bf053a48690ep-1, 0x1.9d1fa26ddeb2dp-59},
    {0x1.0280000000000p-1, 0x1.5dea65985a350p-1, -0x1.7336877bddda4p-56},
    {0x1.0180000000000p-1, 0x1.5fe66db228992p-1, 0x1.c54625b15c6d6p-58},
    {0x1.0000000000000p-1, 0x0.0p+0, 0x0.0p+0},
};

// ln 2 = kLn2High + kLn2Middle + kLn2Low to 2^-150; the high part has 42
// bits, so k times it is exact for |k| < 2^11.
constexpr double kLn2High = 0x1.62e42fefa3800p-1;
constexpr double kLn2Middle = 0x1.ef35793c76730p-45;
constexpr double kLn2Low = 0x1.f97b57a079a19p-103;

// (-1)^(n+1)/n as double-doubles, n = 1..7; the rest of the series in
// doubles (each term there is below 2^-49 of z).
constexpr Pair kSeriesHead[7] = {
    {0x1.0000000000000p+0, 0.0},
    {-0x1.0000000000000p-1, 0.0},
    {0x1.5555555555555p-2, 0x1.5555555555555p-56},
    {-0x1.0000000000000p-2, 0.0},
    {0x1.999999999999ap-3, -0x1.999999999999ap-57},
    {-0x1.5555555555555p-3, -0x1.5555555555555p-57},
    {0x1.2492492492492p-3, 0x1.2492492492492p-57},
};
constexpr double kSeriesTail[10] = {
    -0x1.0000000000000p-3, 0x1.c71c71c71c71cp-4, -0x1.999999999999ap-4, 0x1.745d1745d1746p-4,
    -0x1.5555555555555p-4, 0x1.3b13b13b13b14p-4, -0x1.2492492492492p-4, 0x1.1111111111111p-4,
    -0x1.0000000000000p-4, 0x1.e1e1e1e1e1e1ep-5,
};

Pair fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// Double-double sum and product, each within 2^-104 of the exact result.
Pair dd_add(Pair a, Pair b) {
    const Pair s = two_sum(a.hi, b.hi);
    const Pair t = two_sum(a.lo, b.lo);
    const Pair u = fast_two_sum(s.hi, s.lo + t.hi);
    return fast_two_sum(u.hi, u.lo + t.lo);
}

Pair dd_mul(Pair a, Pair b) {
    const Pair p = two_product(a.hi, b.hi);
    return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// x positive, finite and normal: x = 2^k * m, m in [1, 2).
struct Parts {
    int k;
    double m;
};

Parts parts(double x) {
    int k = 0;
    if (x < 0x1p-1022) {  // subnormal: scale into the normal range first
        x *= 0x1p64;
        k = -64;
    }
    const auto bits = std::bit_cast<std::uint64_t>(x);
    k += static_cast<int>(bits >> 52) - 1023;
    return {k, std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL)};
}

// ---- The multi-word evaluation --------------------------------------------
//
// Fixed-point numbers, 32 bits a word, the first word the integer part and
// `words` fraction words after it, most significant first. Each operation
// truncates; the error bound counts units of the last place.

using Fixed = std::vector<std::uint32_t>;

Fixed zero_fixed(int words) { return Fixed(static_cast<std::size_t>(words) + 1, 0); }

// a / b for integers a < b < 2^62, bit by bit.
Fixed ratio(std::uint64_t a, std::uint64_t b, int words) {
    Fixed r = zero_fixed(words);
    std::uint64_t rest = a;
    for (std::size_t w = 1; w < r.size(); ++w) {
        std::uint32_t word = 0;
        for (int bit = 0; bit < 32; ++bit) {
            rest <<= 1;
            word <<= 1;
            if (rest >= b) {
                rest -= b;
                word |= 1;
            }
        }
        r[w] = word;
    }
    return r;
}

Fixed multiply_fixed(const Fixed& a, const Fixed& b) {
    const std::size_t n = a.size();
    std::vector<std::uint64_t> full(2 * n, 0);  // the exact product, word by word
    for (std::size_t i = n; i-- > 0;) {
        std::uint64_t carry = 0;
        for (std::size_t j = n; j-- > 0;) {
            const std::uint64_t t = full[i + j + 1] + static_cast<std::uint64_t>(a[i]) * b[j] + carry;
            full[i + j + 1] = t & 0xFFFFFFFFu;
            carry = t >> 32;
        }
        full[i] += carry;
    }
    // The product has 2n - 1 integer words' worth of places: word 0 of a and b
    // are integer parts, so the result's integer word is full[1].
    Fixed r(n, 0);
    for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<std::uint32_t>(full[i + 1]);
    return r;
}

Fixed divide_small(const Fixed& a, std::uint32_t d) {
    Fixed r(a.size(), 0);
    std::uint64_t rest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::uint64_t t = (rest << 32) | a[i];
        r[i] = static_cast<std::uint32_t>(t / d);
        rest = t % d;
    }
    return r;
}

Fixed multiply_small(const Fixed& a, std::uint32_t k) {
    Fixed r(a.size(), 0);
    std::uint64_t carry = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        const std::uint64_t t = static_cast<std::uint64_t>(a[i]) * k + carry;
        r[i] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
    }
    return r;  // the callers keep results below 2^32
}

void add_to(Fixed& a, const Fixed& b) {
    std::uint64_t carry = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        const std::uint64_t t = static_cast<std::uint64_t>(a[i]) + b[i] + carry;
        a[i] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
    }
}

// a - b for a >= b.
void subtract_from(Fixed& a, const Fixed& b) {
    std::int64_t borrow = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        std::int64_t t = static_cast<std::int64_t>(a[i]) - b[i] - borrow;
        borrow = t < 0 ? 1 : 0;
        if (t < 0) t += std::int64_t{1} << 32;
        a[i] = static_cast<std::uint32_t>(t);
    }
}

bool less(const Fixed& a, const Fixed& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

bool is_zero(const Fixed& a) {
    for (const std::uint32_t w : a)
        if (w != 0) return false;
    return true;
}

// A signed fixed-point number.
struct Signed {
    Fixed magnitude;
    bool negative = false;
};

// 2 atanh(a/b) = ln((b + a)/(b - a)) for 0 <= a < b/2, and the number of
// terms it took; the error is at most 12 (terms + 1) units.
Fixed two_atanh(std::uint64_t a, std::uint64_t b, int words, int& terms) {
    const Fixed t = ratio(a, b, words);
    const Fixed square = multiply_fixed(t, t);
    Fixed sum = t;
    Fixed power = t;
    terms = 1;
    for (std::uint32_t n = 3;; n += 2) {
        power = multiply_fixed(power, square);
        if (is_zero(power)) break;
        add_to(sum, divide_small(power, n));
        ++terms;
    }
    add_to(sum, sum);
    return sum;
}

// The magnitude rounded to double: its 64 leading bits, with a last bit set
// for anything nonzero below them (the 53-bit rounding then sees it).
// Nonzero. Bit g of the whole (0 the top of word 0) stands for 2^(31 - g).
double round_fixed(const Fixed& a) {
    std::size_t first = 0;
    while (a[first] == 0) ++first;
    const std::size_t lead = 32 * first + static_cast<std::size_t>(std::countl_zero(a[first]));
    const std::size_t end = 32 * a.size();
    const auto bit = [&](std::size_t g) { return g < end ? (a[g / 32] >> (31 - g % 32)) & 1u : 0u; };
    std::uint64_t top = 0;
    for (std::size_t g = lead; g < lead + 64; ++g) top = (top << 1) | bit(g);
    bool sticky = false;
    for (std::size_t g = lead + 64; g < end && !sticky; ++g) sticky = bit(g) != 0;
    if (sticky) top |= 1;
    return to_double({top, 31 - static_cast<int>(lead) - 63, false});
}

}  // namespace

LogEstimate log_double_double(double x) {
    const Parts p = parts(x);
    const auto index = static_cast<int>((std::bit_cast<std::uint64_t>(p.m) >> 45) & 0x7F);
    const Reduction& r = kReductions[index];
    const int k = index == 127 ? p.k + 1 : p.k;
    const Pair mc = two_product(p.m, r.c);
    const Pair z = two_sum(mc.hi - 1.0, mc.lo);
    // The series' tail in doubles, its head in double-doubles.
    double tail = kSeriesTail[9];
    for (int n = 8; n >= 0; --n) tail = tail * z.hi + kSeriesTail[n];
    Pair series = dd_add(kSeriesHead[6], dd_mul({tail, 0.0}, z));
    for (int n = 5; n >= 0; --n) series = dd_add(kSeriesHead[n], dd_mul(series, z));
    Pair result = dd_mul(series, z);  // ln(1 + z)
    const auto kd = static_cast<double>(k);
    const Pair k_middle = two_product(kd, kLn2Middle);
    Pair k_ln2 = fast_two_sum(kd * kLn2High, k_middle.hi);
    k_ln2 = dd_add(k_ln2, {k_middle.lo + kd * kLn2Low, 0.0});
    result = dd_add(dd_add(k_ln2, {r.ln_hi, r.ln_lo}), result);
    // See docs/exactness.md: the terms are at most 745, every double-double
    // step is within 2^-104 of its magnitude, and the result is at least
    // 2^-8 unless k and the table's ln are both 0, where it is within a few
    // 2^-104 of ln(1 + z) itself.
    const double bound = 0x1p-90 * std::fabs(result.hi) + (k != 0 || index % 127 != 0 ? 0x1p-92 : 0.0);
    return {result.hi, result.lo, bound};
}

double log_multiword(double x) {
    // x = M * 2^e with M an integer in [2^52, 2^53); ln x = k ln 2 + ln(M/D)
    // with D = 2^52, or 2^53 for M above 2^52 sqrt(2), so that the atanh
    // series' argument (M - D)/(M + D) stays below 0.18.
    const Parts p = parts(x);
    const auto m = static_cast<std::uint64_t>(std::ldexp(p.m, 52));
    const bool halve = m > 0x16A09E667F3BCDULL;
    const std::uint64_t d = halve ? (1ULL << 53) : (1ULL << 52);
    const int k = halve ? p.k + 1 : p.k;
    const bool ln_m_negative = m < d;
    const std::uint64_t a = ln_m_negative ? d - m : m - d;
    const std::uint32_t abs_k = static_cast<std::uint32_t>(k < 0 ? -k : k);
    for (int words = 8;; words *= 2) {
        int ln2_terms = 0, m_terms = 0;
        const Fixed ln2 = two_atanh(1, 3, words, ln2_terms);
        Fixed ln_m = a == 0 ? zero_fixed(words) : two_atanh(a, m + d, words, m_terms);
        Fixed k_ln2 = multiply_small(ln2, abs_k);
        // The sum, signed: k ln 2 and ln(M/D).
        Signed value;
        const bool k_negative = k < 0;
        if (abs_k == 0 || k_negative == ln_m_negative) {
            add_to(k_ln2, ln_m);
            value = {k_ln2, abs_k == 0 ? ln_m_negative : k_negative};
        } else if (less(k_ln2, ln_m)) {
            subtract_from(ln_m, k_ln2);
            value = {ln_m, ln_m_negative};
        } else {
            subtract_from(k_ln2, ln_m);
            value = {k_ln2, k_negative};
        }
        const std::uint64_t error =
            static_cast<std::uint64_t>(abs_k) * 12 * static_cast<std::uint64_t>(ln2_terms + 1) +
            12 * static_cast<std::uint64_t>(m_terms + 1) + 2;
        Fixed err = zero_fixed(words);
        err[err.size() - 1] = static_cast<std::uint32_t>(error & 0xFFFFFFFFu);
        err[err.size() - 2] = static_cast<std::uint32_t>(error >> 32);
        if (less(err, value.magnitude)) {
            Fixed low = value.magnitude;
            subtract_from(low, err);
            Fixed high = value.magnitude;
            add_to(high, err);
            const double below = round_fixed(low), above = round_fixed(high);
            if (below == above) return value.negative ? -below : below;
        }
    }
}

bool log_estimate_decides(const LogEstimate& estimate) {
    // The interval around the estimate must lie strictly inside hi's
    // rounding interval (half as wide below a power of two).
    const Pair y = fast_two_sum(estimate.hi, estimate.lo);
    const double unit = binade(y.hi) * 0x1p-52;
    const bool power_of_two = (std::bit_cast<std::uint64_t>(y.hi) & 0x000FFFFFFFFFFFFFULL) == 0;
    const double room = (power_of_two ? 0.25 : 0.5) * unit;
    return std::fabs(y.lo) + estimate.bound < room;
}

double log_rounded(double x) {
    if (std::isnan(x)) return x;
    if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    if (std::isinf(x)) return x;
    if (x == 1.0) return 0.0;
    const LogEstimate e = log_double_double(x);
    if (log_estimate_decides(e)) return e.hi + e.lo;
    return log_multiword(x);
}

}  // namespace qdp::exact
