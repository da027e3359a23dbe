// The correctly rounded logarithm: against libquadmath's 113-bit logq
// rounded to double on random ratios (x86-64 only), and everywhere on a
// table of the hardest arguments found, whose results lie nearest a
// rounding midpoint; the fast estimate's bound and the slow path each on
// their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "exact/log.h"

#if defined(__x86_64__) && defined(__SIZEOF_FLOAT128__)
#include <quadmath.h>
#define QDP_HAVE_FLOAT128 1
#endif

namespace {

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A positive double: every binade alike, or a ratio of 1 to 2^40 (the SNRs
// of sound), from one 64-bit random word and a counter.
double ratio_from(std::uint64_t r, std::uint64_t i) {
    const std::uint64_t mantissa = r & 0x000FFFFFFFFFFFFFULL;
    const std::uint64_t exponent = i % 2 ? 1 + (r >> 52) % 2046 : 1023 + (r >> 52) % 40;
    return std::bit_cast<double>((exponent << 52) | mantissa);
}

std::uint64_t xorshift(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Hardest cases found: x, and ln x correctly rounded (from a 400-bit
// evaluation). Their results lie within about 2^-30 of a unit of a
// midpoint, and next to 1 within 2^-50 and less, where the fast estimate
// cannot decide.
struct HardCase {
    double x;
    double ln;
};
constexpr HardCase kHardCases[] = {
#include "log_hard_cases.inc"
};

TEST(Log, HardCasesAreCorrectlyRounded) {
    // Those next to 1 are beyond the fast estimate: they take the slow path.
    int undecided = 0;
    for (const HardCase& c : kHardCases) {
        undecided += qdp::exact::log_estimate_decides(qdp::exact::log_double_double(c.x)) ? 0 : 1;
        EXPECT_EQ(bits(qdp::exact::log_rounded(c.x)), bits(c.ln)) << std::hexfloat << c.x;
        EXPECT_EQ(bits(qdp::exact::log_multiword(c.x)), bits(c.ln)) << std::hexfloat << c.x;
    }
    EXPECT_GE(undecided, 10);
}

TEST(Log, SpecialArguments) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(bits(qdp::exact::log_rounded(1.0)), bits(0.0));
    EXPECT_EQ(qdp::exact::log_rounded(0.0), -inf);
    EXPECT_EQ(qdp::exact::log_rounded(-0.0), -inf);
    EXPECT_EQ(qdp::exact::log_rounded(inf), inf);
    EXPECT_TRUE(std::isnan(qdp::exact::log_rounded(-1.0)));
    EXPECT_TRUE(std::isnan(qdp::exact::log_rounded(std::numeric_limits<double>::quiet_NaN())));
    // The ends of the range: ln of the least subnormal and the largest double.
    EXPECT_EQ(qdp::exact::log_rounded(0x1p-1074), -0x1.74385446d71c3p+9);
    EXPECT_EQ(qdp::exact::log_rounded(0x1.fffffffffffffp+1023), 0x1.62e42fefa39efp+9);
    EXPECT_EQ(qdp::exact::log_rounded(2.0), 0x1.62e42fefa39efp-1);
}

#ifdef QDP_HAVE_FLOAT128
double logq_rounded(double x) { return static_cast<double>(logq(static_cast<__float128>(x))); }

// Runs check(i) for i in [0, count) on every processor; the first failing
// i, or count.
template <class Check>
std::uint64_t first_failure(std::uint64_t count, Check check) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::uint64_t> first{count};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (std::uint64_t i = t; i < count && i < first.load(std::memory_order_relaxed); i += threads)
                if (!check(i)) {
                    std::uint64_t seen = first.load();
                    while (i < seen && !first.compare_exchange_weak(seen, i)) {
                    }
                }
        });
    for (std::thread& t : pool) t.join();
    return first.load();
}

double random_ratio(std::uint64_t i) {
    std::uint64_t s = 0x9E3779B97F4A7C15ULL ^ (i * 0xD1B54A32D192ED03ULL);
    xorshift(s);
    return ratio_from(xorshift(s), i);
}

TEST(Log, TenMillionRandomRatiosMatchLogq) {
    const std::uint64_t count = 10'000'000;
    const std::uint64_t failed = first_failure(count, [](std::uint64_t i) {
        const double x = random_ratio(i);
        return bits(qdp::exact::log_rounded(x)) == bits(logq_rounded(x));
    });
    EXPECT_EQ(failed, count) << std::hexfloat << "ln " << random_ratio(failed) << " differs from logq's";
}

TEST(Log, HardCasesMatchLogq) {
    for (const HardCase& c : kHardCases) EXPECT_EQ(bits(c.ln), bits(logq_rounded(c.x))) << std::hexfloat << c.x;
}

// The slow path alone, where the fast one would have decided.
TEST(Log, MultiwordMatchesLogq) {
    const std::uint64_t count = 20'000;
    const std::uint64_t failed = first_failure(count, [](std::uint64_t i) {
        const double x = random_ratio(i + 77);
        return x == 1.0 || bits(qdp::exact::log_multiword(x)) == bits(logq_rounded(x));
    });
    EXPECT_EQ(failed, count) << std::hexfloat << random_ratio(failed + 77);
}

// The fast estimate lies within its bound, with room to spare: the bound
// the rounding test trusts is 2^8 times the largest error seen here.
TEST(Log, DoubleDoubleEstimateIsWithinItsBound) {
    const std::uint64_t count = 2'000'000;
    const auto within = [](double x) {
        const qdp::exact::LogEstimate e = qdp::exact::log_double_double(x);
        const __float128 exact = logq(static_cast<__float128>(x));
        const __float128 error = fabsq(static_cast<__float128>(e.hi) + e.lo - exact);
        // logq's own error, 2^-112 of the result, is far below the bound.
        return error * 256 <= static_cast<__float128>(e.bound);
    };
    const std::uint64_t failed = first_failure(count, [&](std::uint64_t i) {
        // Half of them next to 1, where the series does all the work.
        const double x = i % 2 ? random_ratio(i) : 1.0 + std::ldexp(static_cast<double>(i % 2000) - 1000.0, -60 + static_cast<int>(i % 50));
        return within(x);
    });
    EXPECT_EQ(failed, count);
}
#endif

}  // namespace
