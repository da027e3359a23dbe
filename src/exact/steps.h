// The search's ratios between neighbouring gains: each stage's step is the
// last one's eighth root and spans eight steps, each correctly rounded to
// double. The chain from 2 reaches 1 in 18 stages, so it is a table.
#pragma once

#include <bit>
#include <cstdint>
#include <stdexcept>

namespace qdp::exact {

struct StepSpan {
    double step;
    double span;  // step^8, correctly rounded
};

// Entry i + 1's step is entry i's step^(1/8), correctly rounded; 1 is the
// fixed point.
inline constexpr StepSpan kSteps[] = {
    {0x1p+1, 0x1p+8},
    {0x1.172b83c7d517bp+0, 0x1.0000000000001p+1},
    {0x1.02c9a3e778061p+0, 0x1.172b83c7d517bp+0},
    {0x1.0058c86da1c0ap+0, 0x1.02c9a3e778062p+0},
    {0x1.000b175effdc7p+0, 0x1.0058c86da1c07p+0},
    {0x1.000162e525eep+0, 0x1.000b175effdc5p+0},
    {0x1.00002c5c89d5fp+0, 0x1.000162e525ee2p+0},
    {0x1.0000058b90cf2p+0, 0x1.00002c5c89d6p+0},
    {0x1.000000b172183p+0, 0x1.0000058b90cefp+0},
    {0x1.000000162e43p+0, 0x1.000000b172183p+0},
    {0x1.00000002c5c86p+0, 0x1.000000162e43p+0},
    {0x1.0000000058b91p+0, 0x1.00000002c5c88p+0},
    {0x1.000000000b172p+0, 0x1.0000000058b9p+0},
    {0x1.000000000162ep+0, 0x1.000000000b17p+0},
    {0x1.00000000002c6p+0, 0x1.000000000163p+0},
    {0x1.0000000000059p+0, 0x1.00000000002c8p+0},
    {0x1.000000000000bp+0, 0x1.0000000000058p+0},
    {0x1.0000000000001p+0, 0x1.0000000000008p+0},
    {0x1p+0, 0x1p+0},
};
inline constexpr int kStepCount = static_cast<int>(sizeof(kSteps) / sizeof(kSteps[0]));

// The entry of `step`; only the chain's steps exist.
inline int step_index(double step) {
    for (int i = 0; i < kStepCount; ++i)
        if (std::bit_cast<std::uint64_t>(kSteps[i].step) == std::bit_cast<std::uint64_t>(step)) return i;
    throw std::logic_error("a search step outside the chain from 2");
}

// step^(1/8) and step^8 of a step of the chain.
inline double step_after(double step) {
    const int i = step_index(step);
    return kSteps[i + 1 < kStepCount ? i + 1 : i].step;
}
inline double span_of(double step) { return kSteps[step_index(step)].span; }

}  // namespace qdp::exact
