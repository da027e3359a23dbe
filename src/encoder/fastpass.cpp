/*
 * Measures gains and writes payloads with the vector kernels, falling back to the plain pass for
 * the plain kernel and for gains outside the fast range. For measuring, measure_group packs the
 * fast gains into lanes, run_group lends its local arrays to the chosen kernel through a Task, and
 * measure_from turns the sums into an SNR and a size. For writing, encode_payload tracks one
 * gain's level chunk by chunk and passes the differences to a Packer, which leaves the last
 * partial byte to the emitter.
 */
#include "encoder/fastpass.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "encoder/lanes.h"

namespace qdp {

namespace lanes {

// The kernels call this for a single lane whose residual lies too close to a rounding boundary for
// the fast sum to be certain.
double add_square_exact(double sum, double x) { return add_square(sum, x); }

}  // namespace lanes

const char* kernel_name(Kernel kernel) {
    switch (kernel) {
        case Kernel::plain: return "plain";
        case Kernel::fma: return "fma";
        case Kernel::avx2: return "avx2";
        case Kernel::avx512: return "avx512";
    }
    // Reached only by a value outside the enumeration. Without a default case, a compiler can warn
    // when a new enumerator is not handled.
    return "?";
}

int kernel_width(Kernel kernel) {
    switch (kernel) {
        case Kernel::plain: return 1;
        case Kernel::fma: return 1;
        case Kernel::avx2: return 4;
        case Kernel::avx512: return 8;
    }
    return 1;
}

bool kernel_available(Kernel kernel) {
    // __builtin_cpu_supports also checks that the system saves the vector
    // registers it names.
    switch (kernel) {
        case Kernel::plain: return true;
        case Kernel::fma: return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx");
        // The wide kernels require FMA as well: their exact products use a fused
        // multiply-subtract, and encode_payload calls differences_fma whichever fast kernel is
        // chosen.
        case Kernel::avx2: return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
        case Kernel::avx512: return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx512f");
    }
    return false;
}

std::vector<Kernel> available_kernels() {
    std::vector<Kernel> kernels;
    // Listed from narrowest to widest; best_kernel depends on this order.
    for (Kernel k : {Kernel::plain, Kernel::fma, Kernel::avx2, Kernel::avx512})
        if (kernel_available(k)) kernels.push_back(k);
    return kernels;
}

// The list is never empty, because the plain kernel is always available, so back() is valid.
Kernel best_kernel() { return available_kernels().back(); }

// Both limits are included. A NaN fails both comparisons and so goes to the plain pass.
bool fast_gain(double factor) { return factor >= lanes::kMinGain && factor <= lanes::kMaxGain; }

void run_group(Kernel kernel, const Input& input, std::span<const double> gains, lanes::Part part,
               std::span<PassSums> sums, std::int64_t* slow_steps) {
    const auto width = static_cast<std::size_t>(kernel_width(kernel));
    if (kernel == Kernel::plain || gains.empty() || gains.size() > width || sums.size() != gains.size() ||
        !std::all_of(gains.begin(), gains.end(), fast_gain))
        throw std::invalid_argument("run_group: gains that the kernel cannot take");

    // Unused lanes repeat the first gain and are ignored.
    std::array<double, lanes::kMaxWidth> lane_gains;
    // A kernel loads its full width, so idle lanes need a gain in range too: with three gains on
    // avx2, the fourth lane repeats gains[0].
    lane_gains.fill(gains[0]);
    std::copy(gains.begin(), gains.end(), lane_gains.begin());
    // The kernel continues from the sums it finds here, so they have to start at zero.
    std::array<double, lanes::kMaxWidth> signal{}, noise{};
    std::array<std::int32_t, lanes::kMaxWidth> level;
    level.fill(kStartLevel);
    std::array<std::int64_t, lanes::kMaxWidth> escapes{};
    lanes::Task task;
    task.samples = input.first_sample();
    task.count = input.samples();
    task.gains = lane_gains.data();
    task.signal = signal.data();
    task.noise = noise.data();
    task.level = level.data();
    task.escapes = escapes.data();
    task.part = part;
    switch (kernel) {
        case Kernel::fma: lanes::measure_fma(task); break;
        case Kernel::avx2: lanes::measure_avx2(task); break;
        case Kernel::avx512: lanes::measure_avx512(task); break;
        // Rejected by the check above; the case only completes the switch.
        case Kernel::plain: break;
    }
    for (std::size_t i = 0; i < gains.size(); ++i) {
        // Fields that the requested part does not compute keep the caller's values.
        if (part != lanes::Part::levels) sums[i].signal = signal[i];
        if (part != lanes::Part::signal) {
            sums[i].noise = noise[i];
            sums[i].escapes = escapes[i];
        }
    }
    if (slow_steps != nullptr) *slow_steps += task.slow_steps;
}

Measure measure_from(const Input& input, const PassSums& sums) {
    // Each sample costs 2 bits and each escape 2 more: 1000 samples with 10 escapes take 2020
    // bits. The sum is 64-bit because doubling a large sample count can overflow 32 bits.
    const std::int64_t code_bits = 2 * static_cast<std::int64_t>(input.samples()) + 2 * sums.escapes;
    return {snr_db(sums.signal, sums.noise), static_cast<std::int32_t>(payload_size(code_bits))};
}

void measure_group(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                   std::int64_t* slow_steps) {
    if (gains.size() > static_cast<std::size_t>(kernel_width(kernel)) || results.size() != gains.size())
        throw std::invalid_argument("measure_group: more gains than the kernel's width");
    // The gains the kernel takes share one pass; any others go to the plain
    // pass one by one.
    std::array<double, lanes::kMaxWidth> fast{};
    // Maps a lane back to the caller's position: if only gains[0] of three is out of range, lanes
    // 0 and 1 belong to results 1 and 2.
    std::array<std::size_t, lanes::kMaxWidth> index{};
    std::size_t used = 0;
    for (std::size_t i = 0; i < gains.size(); ++i) {
        if (kernel != Kernel::plain && fast_gain(gains[i])) {
            index[used] = i;
            fast[used++] = gains[i];
        } else {
            results[i] = measure(input, gains[i]);
        }
    }
    // run_group throws on an empty set of gains; the plain kernel always returns here.
    if (used == 0) return;
    std::array<PassSums, lanes::kMaxWidth> sums{};
    run_group(kernel, input, std::span<const double>(fast.data(), used), lanes::Part::all,
              std::span<PassSums>(sums.data(), used), slow_steps);
    for (std::size_t k = 0; k < used; ++k) results[index[k]] = measure_from(input, sums[k]);
}

namespace {

// The code of each difference as one number of 2 or 4 bits, from the table
// of symbols.
struct PackedCode {
    std::uint32_t value;
    int bits;
};

constexpr std::array<PackedCode, 7> packed_codes() {
    std::array<PackedCode, 7> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const DeltaCode& code = kDeltaCodes[i];
        // Two symbols of 2 bits join with the first on top: 3 followed by 1 would give 3 * 4 + 1 =
        // 13, binary 1101.
        table[i] = code.symbols == 1 ? PackedCode{static_cast<std::uint32_t>(code.first), 2}
                                     : PackedCode{static_cast<std::uint32_t>(code.first * 4 + code.second), 4};
    }
    return table;
}

constexpr std::array<PackedCode, 7> kPackedCodes = packed_codes();

// Appends the codes of `differences` to the payload 32 bits at a time; the
// Emitter's byte-by-byte insert costs more than the whole level track. The
// bits not yet written stay in `pending` (the low `pending_bits` of it).
struct Packer {
    std::uint8_t* output;
    std::int32_t size = 0;
    // Bits already written are not cleared but drift upward with each shift, so every reader has
    // to cut them off.
    std::uint64_t pending = 0;  // only the low pending_bits bits count
    int pending_bits = 0;

    void add(const std::int8_t* differences, std::int32_t count) {
        for (std::int32_t i = 0; i < count; ++i) {
            // A difference beyond kMaxStep either way would index outside the table.
            const PackedCode code = kPackedCodes[static_cast<std::size_t>(differences[i] + kMaxStep)];
            pending = (pending << code.bits) | code.value;
            pending_bits += code.bits;
            // At most 30 bits wait before a code and 34 after it, so 64 bits are ample. At 34, the
            // upper 32 go out and 2 stay.
            if (pending_bits >= 32) {
                pending_bits -= 32;
                const auto word = static_cast<std::uint32_t>(pending >> pending_bits);
                // The highest byte goes first, which keeps the bit order of the stream whatever
                // the machine's byte order.
                output[size] = static_cast<std::uint8_t>(word >> 24);
                output[size + 1] = static_cast<std::uint8_t>(word >> 16);
                output[size + 2] = static_cast<std::uint8_t>(word >> 8);
                output[size + 3] = static_cast<std::uint8_t>(word);
                size += 4;
            }
        }
    }

    // Hands the payload so far to the emitter: whole bytes are written, the
    // rest becomes the emitter's byte in progress.
    void finish(Emitter& emitter) {
        // With 22 bits waiting, two bytes are written and 6 bits remain for the emitter.
        while (pending_bits >= 8) {
            pending_bits -= 8;
            output[size++] = static_cast<std::uint8_t>(pending >> pending_bits);
        }
        // This replaces the emitter's state instead of adding to it, so the emitter has to arrive
        // with nothing written.
        emitter.sizeout = size;
        emitter.current = static_cast<std::int32_t>(pending & ((1u << pending_bits) - 1));
        emitter.bits = pending_bits;
    }
};

}  // namespace

void encode_payload(Kernel kernel, const Input& input, Emitter& emitter, double factor) {
    if (kernel == Kernel::plain || !fast_gain(factor)) {
        compress(input, emitter, factor);
        return;
    }
    // Every fast kernel's machine has FMA; the level track is one gain's.
    constexpr std::int32_t kChunk = 16384;
    std::array<std::int8_t, kChunk> differences;
    Packer packer{emitter.output};
    int level = kStartLevel;
    const std::int32_t n = input.samples();
    for (std::int32_t start = 0; start < n; start += kChunk) {
        const std::int32_t count = std::min(kChunk, n - start);
        // The returned level starts the next chunk, so the cuts leave no trace in the differences.
        // Samples take two bytes, so the second chunk starts at byte 32768; widening before
        // doubling avoids overflow.
        level = lanes::differences_fma(input.first_sample() + 2 * static_cast<std::int64_t>(start), count, factor,
                                       level, differences.data());
        packer.add(differences.data(), count);
    }
    // Has to come before the flush, which needs the leftover bits in the emitter.
    packer.finish(emitter);
    emitter.flush();
}

}  // namespace qdp
