// Refuses, at compile time, the compiler options that would let it change
// the passes' floating-point results; every pass includes this header. An
// option that no macro shows (-ffp-contract=fast, say, or clang's
// -funsafe-math-optimizations) is refused by CMakeLists.txt instead.
#pragma once

// -ffast-math and -Ofast: the compiler may reassociate sums, fuse products
// and drop infinities and NaNs. The error-free transformations of the fast
// kernels would then fold to zero, and the plain pass's roundings move.
#if defined(__FAST_MATH__)
#error "qdpack's results are exact to the last bit, which -ffast-math (or -Ofast) breaks: build without it"
#endif

// An exact reproduction is an infinite SNR, and no signal and no noise a NaN;
// the search tests for both.
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "qdpack's search needs infinities and NaNs, which -ffinite-math-only removes: build without it"
#endif

// GCC's parts of -funsafe-math-optimizations that change values:
// reassociation undoes the error-free transformations, and a reciprocal
// rounds once more than the division it replaces.
#if defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__)
#error \
    "qdpack's results are exact to the last bit, which -fassociative-math and -freciprocal-math break: build without them"
#endif

// Doubles evaluated in x87 registers (-mfpmath=387) round every operation
// twice, and the passes' roundings with them.
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "qdpack needs double arithmetic rounded to double (SSE, not -mfpmath=387)"
#endif

// Left alone: -fno-math-errno, -fno-trapping-math and -fno-signed-zeros
// change no value that a pass computes or prints.
