// The portable exact core against the arithmetic it replaces: every rounding
// with a 64-bit significand against x87 long double, the decoder's nearest
// integer against a 113-bit quotient, the step table against powq. The
// references exist on x86-64 only (elsewhere these tests skip); with
// -mlong-double-64 the x87 ones skip as well.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "standard/encoder.h"
#include "exact/extended.h"
#include "exact/steps.h"
#include "search/search.h"
#include "support.h"

#if defined(__x86_64__) && defined(__SIZEOF_FLOAT128__)
#include <quadmath.h>
#define QDP_HAVE_FLOAT128 1
#endif

namespace {

using qdp::exact::Extended;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Doubles of every kind the roundings meet: a random significand of 1 to 53
// bits (short ones make exact results, ties and near-ties at both widths),
// a sign and an exponent within `spread` of 0.
struct Doubles {
    qdptest::Lcg random;
    explicit Doubles(std::uint64_t seed) : random(seed) {}
    std::uint64_t next64() { return (static_cast<std::uint64_t>(random.next()) << 32) | random.next(); }
    // Finite: an exponent past double's range is drawn again.
    double any(int spread, bool negative_too = true) {
        double x = draw(spread);
        while (!std::isfinite(x)) x = draw(spread);
        return negative_too && random.next() % 2 ? -x : x;
    }
    double draw(int spread) {
        const int length = 1 + static_cast<int>(random.next() % 53);
        std::uint64_t m = (next64() >> (64 - length)) | (1ULL << (length - 1));
        // Now and then all ones or a lone top bit: the carries and the
        // powers of two.
        if (random.next() % 16 == 0) m = (1ULL << length) - 1;
        if (random.next() % 16 == 1) m = 1ULL << (length - 1);
        const int exponent = static_cast<int>(random.next() % static_cast<unsigned>(2 * spread + 1)) - spread - length;
        return std::ldexp(static_cast<double>(m), exponent);
    }
    int sample() { return static_cast<int>(random.sample()) + qdp::kOffset; }
};

// x near a: a moved by a few units either way (or a itself).
[[maybe_unused]] double near(double a, Doubles& d) {
    const int steps = static_cast<int>(d.random.next() % 7) - 3;
    for (int i = 0; i < std::abs(steps); ++i) a = std::nextafter(a, steps < 0 ? -INFINITY : INFINITY);
    return a;
}

// The x87 reference: long double with the 64-bit significand (x86-64's,
// not with -mlong-double-64 or on other processors).
#if defined(__LDBL_MANT_DIG__) && __LDBL_MANT_DIG__ == 64
using Wide = long double;

TEST(Exact, ExtendedMatchesX87Arithmetic) {
    Doubles d(11);
    for (int i = 0; i < 300000; ++i) {
        // Beyond double's range too: the x87 exponent is wide.
        const double a = d.any(1100), b = d.any(1100);
        if (b == 0.0) continue;  // divide's precondition
        const Wide wa = a, wb = b;
        const Extended ea = qdp::exact::extended(a), eb = qdp::exact::extended(b);
        const Wide product = wa * wb, sum = wa + wb, quotient = wa / wb;
        // Each result once more through a second operation, so that the
        // 64-bit values themselves, not only their doubles, are compared.
        const double c = d.any(30);
        const Extended ec = qdp::exact::extended(c);
        EXPECT_EQ(bits(qdp::exact::to_double(qdp::exact::multiply(ea, eb))), bits(static_cast<double>(product)))
            << a << " * " << b;
        EXPECT_EQ(bits(qdp::exact::to_double(qdp::exact::add(ea, eb))), bits(static_cast<double>(sum)))
            << a << " + " << b;
        EXPECT_EQ(bits(qdp::exact::to_double(qdp::exact::divide(ea, eb))), bits(static_cast<double>(quotient)))
            << a << " / " << b;
        EXPECT_EQ(bits(qdp::exact::to_double(qdp::exact::add(qdp::exact::multiply(ea, eb), ec))),
                  bits(static_cast<double>(product + c)))
            << a << " * " << b << " + " << c;
        EXPECT_EQ(bits(qdp::exact::to_double(qdp::exact::multiply(qdp::exact::divide(ea, eb), ec))),
                  bits(static_cast<double>(quotient * c)))
            << a << " / " << b << " * " << c;
        const Extended ep = qdp::exact::multiply(ea, eb);
        const Wide wc = c;
        EXPECT_EQ(qdp::exact::compare(qdp::exact::extended(c), ep), wc < product ? -1 : (wc == product ? 0 : 1));
        if (HasFailure()) return;
    }
}

// An Extended and the x87 number with the same bits.
Wide to_wide(const Extended& e) {
    Wide x = 0;
    if (e.significand == 0) return e.negative ? -x : x;
    std::memcpy(&x, &e.significand, 8);
    const auto top = static_cast<std::uint16_t>((e.exponent + 63 + 16383) | (e.negative ? 0x8000 : 0));
    std::memcpy(reinterpret_cast<char*>(&x) + 8, &top, 2);
    return x;
}

Extended from_wide(Wide x) {
    std::uint64_t significand = 0;
    std::uint16_t top = 0;
    std::memcpy(&significand, &x, 8);
    std::memcpy(&top, reinterpret_cast<const char*>(&x) + 8, 2);
    if (significand == 0) return {0, 0, (top & 0x8000) != 0};
    return {significand, (top & 0x7FFF) - 16383 - 63, (top & 0x8000) != 0};
}

bool same(const Extended& a, const Extended& b) {
    return a.significand == b.significand && (a.significand == 0 || a.exponent == b.exponent) &&
           a.negative == b.negative;
}

// The 64-bit results themselves, on significands whose carries, borrows and
// parts shifted out below the last place decide the rounding: a power of
// two less something far below it, all ones plus something.
TEST(Exact, ExtendedResultsAreX87sBitForBit) {
    Doubles d(13);
    const std::uint64_t edges[] = {1ULL << 63, (1ULL << 63) + 1, ~0ULL, ~0ULL - 2, 0xC000000000000000ULL,
                                   0x8000000000000400ULL};
    for (int i = 0; i < 400000; ++i) {
        const std::uint64_t sa = i % 3 ? edges[d.random.next() % 6] : d.next64() | (1ULL << 63);
        const std::uint64_t sb = i % 5 ? edges[d.random.next() % 6] : d.next64() | (1ULL << 63);
        const int gap = static_cast<int>(d.random.next() % 140) - 4;
        const Extended a{sa, static_cast<int>(d.random.next() % 200) - 100, d.random.next() % 2 == 0};
        const Extended b{sb, a.exponent - gap, d.random.next() % 2 == 0};
        const Wide wa = to_wide(a), wb = to_wide(b);
        ASSERT_TRUE(same(qdp::exact::add(a, b), from_wide(wa + wb))) << i;
        ASSERT_TRUE(same(qdp::exact::add(b, a), from_wide(wb + wa))) << i;
        ASSERT_TRUE(same(qdp::exact::multiply(a, b), from_wide(wa * wb))) << i;
        ASSERT_TRUE(same(qdp::exact::divide(a, b), from_wide(wa / wb))) << i;
        ASSERT_EQ(qdp::exact::compare(a, b), wa < wb ? -1 : (wa == wb ? 0 : 1));
    }
}

TEST(Exact, RoundingToDoubleAtTheEndsOfItsRange) {
    // The least subnormal and half of it, the largest double and the
    // midpoint above it, each with its neighbours at the 64-bit grid.
    const Wide cases[] = {0x1p-1074L, 0x1p-1075L, 0x1.8p-1075L, 0x1.0000000000000002p-1075L, 0x1p-1076L,
                          0x1.fffffffffffffp-1023L, 0x1.ffffffffffffe8p-1023L, 0x1.fffffffffffff8p+1023L,
                          0x1.fffffffffffff7fep+1023L, 0x1.fffffffffffffp+1023L, 0x1.0000000000000802p-1022L,
                          0x1.00000000000008p-1050L, 0x1.00000000000018p-1050L};
    for (const Wide w : cases) {
        for (const Wide x : {w, -w}) {
            // x as an Extended: its significand and exponent from the bits.
            std::uint64_t significand = 0;
            std::uint16_t top = 0;
            std::memcpy(&significand, &x, 8);
            std::memcpy(&top, reinterpret_cast<const char*>(&x) + 8, 2);
            const Extended e{significand, (top & 0x7FFF) - 16383 - 63, (top & 0x8000) != 0};
            EXPECT_EQ(bits(qdp::exact::to_double(e)), bits(static_cast<double>(x))) << static_cast<double>(x);
        }
    }
}

// The pass's operations, each on the inputs it meets and beyond.
TEST(Exact, PassOperationsMatchX87) {
    Doubles d(5);
    for (int i = 0; i < 1000000; ++i) {
        // A 17-bit sample times a gain, near the search's range or anywhere.
        const int s = d.sample();
        const double gain = d.any(i % 4 == 0 ? 1070 : 12, false);
        const double c = qdp::exact::product_twice_short(s, gain);
        ASSERT_EQ(bits(c), bits(static_cast<double>(static_cast<Wide>(s) * gain))) << s << " * " << gain;
        ASSERT_EQ(bits(qdp::exact::product_twice(s, gain)), bits(c));
        // A level minus a scaled sample, or any difference.
        const double level = qdp::level_value(static_cast<int>(d.random.next() % 16));
        ASSERT_EQ(bits(qdp::exact::sum_twice(level, -c)), bits(static_cast<double>(static_cast<Wide>(level) - c)));
        const double a = d.any(60), b = i % 2 ? near(a, d) : d.any(60);
        ASSERT_EQ(bits(qdp::exact::sum_twice(a, -b)), bits(static_cast<double>(static_cast<Wide>(a) - b)))
            << a << " - " << b;
        // A sum plus a square: sums of squares of the pass, and any.
        const double x = i % 3 ? c : d.any(i % 5 == 0 ? 1000 : 40);
        // (Negative sums never occur in a pass; they take the slow path.)
        const double sum = i % 7 == 0 ? 0.0 : std::fabs(d.any(i % 5 == 1 ? 1000 : 80)) * (i % 11 == 0 ? -1 : 1);
        ASSERT_EQ(bits(qdp::exact::add_square_twice(sum, x)), bits(static_cast<double>(sum + static_cast<Wide>(x) * x)))
            << sum << " + " << x << "^2";
        // Quotients: signal/noise, center/span, and any.
        const double n = std::fabs(d.any(i % 5 == 2 ? 1070 : 60)), m = std::fabs(d.any(i % 5 == 3 ? 1070 : 60));
        ASSERT_EQ(bits(qdp::exact::quotient_twice(m, n)), bits(static_cast<double>(static_cast<Wide>(m) / n)))
            << m << " / " << n;
        // factor * step.
        const double f = d.any(i % 5 == 4 ? 1070 : 30), g = d.any(i % 5 == 4 ? 1070 : 2);
        ASSERT_EQ(bits(qdp::exact::product_twice(f, g)), bits(static_cast<double>(static_cast<Wide>(f) * g)))
            << f << " * " << g;
    }
}

// Ties and near-ties of both roundings, made on purpose: an exact value a
// 53-bit midpoint away from a double, and that moved by a few 64-bit units.
TEST(Exact, TiesAndNearTiesMatchX87) {
    Doubles d(17);
    for (int i = 0; i < 200000; ++i) {
        const double s = d.any(40);
        const double u = std::fabs(std::nextafter(s, INFINITY) - s);
        const int offset = static_cast<int>(d.random.next() % 9) - 4;  // in 64-bit half units
        const double t = std::copysign(u / 2 + offset * u / 4096, d.random.next() % 2 ? 1.0 : -1.0);
        const Wide exact = static_cast<Wide>(s) + t;
        ASSERT_EQ(bits(qdp::exact::sum_twice(s, t)), bits(static_cast<double>(exact))) << s << " + " << t;
        // As a quotient: exact * b / b, where exact * b is exact.
        const double b = static_cast<double>(1 + 2 * (d.random.next() % 1024));
        const Wide numerator = exact * b;
        const double nd = static_cast<double>(numerator);
        if (static_cast<Wide>(nd) == numerator) {
            ASSERT_EQ(bits(qdp::exact::quotient_twice(nd, b)), bits(static_cast<double>(numerator / b)))
                << nd << " / " << b;
        }
        // As a sum and a square: the square of a short x beside a sum.
        const double x = std::ldexp(static_cast<double>(d.random.next() % 4096 + 1), static_cast<int>(d.random.next() % 40));
        ASSERT_EQ(bits(qdp::exact::add_square_twice(std::fabs(s), x)),
                  bits(static_cast<double>(std::fabs(s) + static_cast<Wide>(x) * x)));
    }
}

#else
TEST(Exact, X87Reference) { GTEST_SKIP() << "long double is not the x87 format here"; }
#endif

// The split product (no fused multiply-add) and the fused one agree wherever
// the library uses them, both exactly.
TEST(Exact, SplitAndFusedProductsAgree) {
    Doubles d(23);
    for (int i = 0; i < 200000; ++i) {
        const double a = d.any(400), b = d.any(400);
        const qdp::exact::Pair fused = qdp::exact::two_product<true>(a, b);
        const qdp::exact::Pair split = qdp::exact::two_product<false>(a, b);
        ASSERT_EQ(bits(fused.hi), bits(split.hi));
        ASSERT_EQ(bits(fused.lo), bits(split.lo)) << a << " * " << b;
        const qdp::exact::Pair fused_square = qdp::exact::two_square<true>(a);
        const qdp::exact::Pair split_square = qdp::exact::two_square<false>(a);
        ASSERT_EQ(bits(fused_square.hi), bits(split_square.hi));
        ASSERT_EQ(bits(fused_square.lo), bits(split_square.lo)) << a << "^2";
        // A sample with its offset times a gain.
        const double s = d.sample() == 0 ? 1.0 : d.sample();
        const qdp::exact::Pair fused_short = qdp::exact::two_product_short<true>(s, b);
        const qdp::exact::Pair split_short = qdp::exact::two_product_short<false>(s, b);
        ASSERT_EQ(bits(fused_short.hi), bits(split_short.hi));
        ASSERT_EQ(bits(fused_short.lo), bits(split_short.lo)) << s << " * " << b;
    }
}

#if defined(__LDBL_MANT_DIG__) && __LDBL_MANT_DIG__ == 64
TEST(Exact, SnrMatchesX87) {
    Doubles d(29);
    for (int i = 0; i < 200000; ++i) {
        const double signal = std::fabs(d.any(90)), noise = std::fabs(d.any(90));
        const double ratio = static_cast<double>(static_cast<Wide>(signal) / noise);
        const double ln = qdp::log_rounded(ratio);
        const double expected = static_cast<double>(10.0L * ln / 2.302585092994045684017991454684364208L);
        ASSERT_EQ(bits(qdp::snr_db(signal, noise)), bits(expected)) << signal << " / " << noise;
    }
}

TEST(Exact, SweepBoundIsTheUnroundedProduct) {
    // Every stage's gains from many centres, against the long double sweep.
    Doubles d(31);
    for (int i = 0; i < 3000; ++i) {
        const auto& pair = qdp::exact::kSteps[d.random.next() % (qdp::exact::kStepCount - 1)];
        const double center = i % 2 ? std::fabs(d.any(10)) : std::ldexp(1.0, static_cast<int>(i % 17) - 9);
        std::vector<double> expected;
        double factor = static_cast<double>(static_cast<Wide>(center) / pair.span);
        while (factor < static_cast<Wide>(center) * pair.span) {
            expected.push_back(factor);
            factor = static_cast<double>(static_cast<Wide>(factor) * pair.step);
        }
        ASSERT_EQ(qdp::sweep_gains(center, pair.span, pair.step), expected) << center;
    }
}

#endif

#ifdef QDP_HAVE_FLOAT128
// The decoder's nearest integer as it was computed with a 113-bit quotient.
std::int16_t original_sample_float128(int level, double gain) {
    const __float128 x = static_cast<__float128>(qdp::level_value(level)) / static_cast<__float128>(gain) - 2048;
    if (x <= -32768) return -32768;
    if (x >= 32767) return 32767;
    auto whole = static_cast<std::int32_t>(x);
    const __float128 rest = x - whole;
    if (rest >= static_cast<__float128>(0.5)) ++whole;
    if (rest <= static_cast<__float128>(-0.5)) --whole;
    return static_cast<std::int16_t>(whole);
}
#endif

TEST(Exact, DecodedSamplesMatchTheWideQuotient) {
#ifndef QDP_HAVE_FLOAT128
    GTEST_SKIP() << "no __float128 here";
#else
    Doubles d(37);
    for (int i = 0; i < 400000; ++i) {
        const int level = static_cast<int>(d.random.next() % 16);
        const int value = qdp::level_value(level);
        double gain = 0;
        if (i % 3 == 0) {
            gain = std::fabs(d.any(i % 9 == 0 ? 1070 : 20, false));
        } else {
            // Gains that put the quotient on or next to a half-integer or an
            // end of the clamp: value / (n + 2048 +- 1/2), and its neighbours.
            const int n = static_cast<int>(d.random.next() % 65540) - 32770;
            const double half = i % 2 ? 0.5 : -0.5;
            gain = near(std::fabs(value / (n + 2048 + half)), d);
        }
        if (!(gain > 0) || !std::isfinite(gain)) continue;
        ASSERT_EQ(qdp::original_sample(level, gain), original_sample_float128(level, gain)) << level << " " << gain;
    }
    // Exact half-integers: 4096 / 0.5 - 2048 = 6144; 4096 / 8192 - 2048 is -2047.5.
    EXPECT_EQ(qdp::original_sample(9, 8192.0), -2048 + 0);
    EXPECT_EQ(qdp::original_sample(9, 8192.0), original_sample_float128(9, 8192.0));
#endif
}

TEST(Exact, StepTableIsPowCorrectlyRounded) {
#ifndef QDP_HAVE_FLOAT128
    GTEST_SKIP() << "no powq here";
#else
    const auto power = [](double x, double y) {
        return static_cast<double>(powq(static_cast<__float128>(x), static_cast<__float128>(y)));
    };
    ASSERT_EQ(qdp::exact::kSteps[0].step, 2.0);
    for (int i = 0; i < qdp::exact::kStepCount; ++i) {
        const auto& entry = qdp::exact::kSteps[i];
        EXPECT_EQ(entry.span, power(entry.step, 8.0)) << i;
        const double next = i + 1 < qdp::exact::kStepCount ? qdp::exact::kSteps[i + 1].step : entry.step;
        EXPECT_EQ(next, power(entry.step, 0.125)) << i;
        EXPECT_EQ(qdp::exact::step_after(entry.step), next);
        EXPECT_EQ(qdp::exact::span_of(entry.step), entry.span);
    }
    EXPECT_EQ(qdp::exact::kSteps[qdp::exact::kStepCount - 1].step, 1.0);
    EXPECT_THROW(qdp::exact::span_of(1.5), std::logic_error);
#endif
}

}  // namespace
