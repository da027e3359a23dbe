// The kernel fuzzer's checks (kernel_differential_fuzzer.cpp) as a program
// for node, where there is no libFuzzer: the WebAssembly kernel held to the
// plain pass and the plain trellis bit for bit on each recipe file named,
// then on generated recipes.
//   wasm_kernel_check COUNT [RECIPE ...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernels/kernels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// A recipe's bytes from a fixed generator, so that a failure repeats: a
// flags byte, a gain count, the gains, then sample records, their number
// varied so that some recipes stop short of a block and some run long.
std::vector<std::uint8_t> generated(std::uint64_t& state) {
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint8_t>(state >> 56);
    };
    std::vector<std::uint8_t> bytes(2 + 9 * 8 + 3 * (1 + next() % 255));
    for (std::uint8_t& b : bytes) b = next();
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: wasm_kernel_check COUNT [RECIPE ...]\n");
        return 2;
    }
    if (!qdp::kernel_available(qdp::Kernel::wasm)) {
        std::fprintf(stderr, "wasm_kernel_check: the wasm kernel is not in this build\n");
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "wasm_kernel_check: cannot read %s\n", argv[i]);
            return 1;
        }
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (long k = 0; k < count; ++k) {
        const std::vector<std::uint8_t> bytes = generated(state);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%d recipe files and %ld generated: passed\n", argc - 2, count);
    return 0;
}
