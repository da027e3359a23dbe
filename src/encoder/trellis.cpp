#include "encoder/trellis.h"

#include <algorithm>
#include <limits>

namespace qdp {

TrellisState trellis_start() {
    TrellisState state;
    state.noise.fill(std::numeric_limits<double>::infinity());
    state.noise[kStartLevel] = 0.0;
    return state;
}

namespace {

// Whether the path (noise, bits) beats the best so far: the tie rule's
// first two keys. The third, the lower level, comes from trying the levels
// upward and keeping the first of equals.
bool beats(double noise, std::int64_t bits, double best_noise, std::int64_t best_bits) {
    return noise < best_noise || (noise == best_noise && bits < best_bits);
}

}  // namespace

void trellis_step(TrellisState& state, double c, std::uint8_t* from) {
    TrellisState next;
    for (int level = 0; level < kLevels; ++level) {
        const int lowest = std::max(0, level - kMaxStep);
        const int highest = std::min(kLevels - 1, level + kMaxStep);
        int best = lowest;
        double best_noise = state.noise[static_cast<std::size_t>(lowest)];
        std::int64_t best_bits = state.bits[static_cast<std::size_t>(lowest)] + delta_code(level - lowest).bits();
        for (int prior = lowest + 1; prior <= highest; ++prior) {
            const double noise = state.noise[static_cast<std::size_t>(prior)];
            const std::int64_t bits = state.bits[static_cast<std::size_t>(prior)] + delta_code(level - prior).bits();
            if (beats(noise, bits, best_noise, best_bits)) {
                best = prior;
                best_noise = noise;
                best_bits = bits;
            }
        }
        const auto l = static_cast<std::size_t>(level);
        // The same rounding points as the standard pass's noise.
        next.noise[l] = add_square(best_noise, level_error(level, c));
        next.bits[l] = best_bits;
        if (from != nullptr) from[l] = static_cast<std::uint8_t>(best);
    }
    state = next;
}

int trellis_end(const TrellisState& state) {
    int best = 0;
    for (int level = 1; level < kLevels; ++level) {
        const auto l = static_cast<std::size_t>(level);
        const auto b = static_cast<std::size_t>(best);
        if (beats(state.noise[l], state.bits[l], state.noise[b], state.bits[b])) best = level;
    }
    return best;
}

Measure measure_optimal(const Input& input, double factor) {
    TrellisState state = trellis_start();
    double signal = 0.0;
    const std::uint8_t* p = input.first_sample();
    const std::int32_t n = input.samples();
    for (std::int32_t i = 0; i < n; ++i, p += 2) {
        const double c = scaled_sample(read_sample(p), factor);
        signal = add_square(signal, c);
        trellis_step(state, c);
    }
    const auto end = static_cast<std::size_t>(trellis_end(state));
    return {snr_db(signal, state.noise[end]), static_cast<std::int32_t>(payload_size(state.bits[end]))};
}

void optimal_levels(const Input& input, double factor, std::span<std::uint8_t> levels) {
    const std::int32_t n = input.samples();
    const std::uint8_t* first = input.first_sample();
    const auto run = [&](TrellisState& state, std::int32_t begin, std::int32_t end, std::uint8_t* from) {
        for (std::int32_t i = begin; i < end; ++i) {
            trellis_step(state, scaled_sample(read_sample(first + 2 * static_cast<std::size_t>(i)), factor),
                         from == nullptr ? nullptr : from + static_cast<std::size_t>(i - begin) * kLevels);
        }
    };
    // Forward: the survivors at the start of every block.
    const std::int32_t blocks = (n + kTraceBlock - 1) / kTraceBlock;
    std::vector<TrellisState> starts(static_cast<std::size_t>(blocks));
    TrellisState state = trellis_start();
    for (std::int32_t b = 0; b < blocks; ++b) {
        starts[static_cast<std::size_t>(b)] = state;
        run(state, b * kTraceBlock, std::min(n, (b + 1) * kTraceBlock), nullptr);
    }
    // Backward: each block again from its start, with its decisions, traced
    // back from the level its successor (or the end) came from. The same
    // arithmetic from the same survivors gives the same decisions.
    int level = trellis_end(state);
    std::vector<std::uint8_t> from(static_cast<std::size_t>(kTraceBlock) * kLevels);
    for (std::int32_t b = blocks - 1; b >= 0; --b) {
        const std::int32_t begin = b * kTraceBlock;
        const std::int32_t end = std::min(n, begin + kTraceBlock);
        TrellisState block_state = starts[static_cast<std::size_t>(b)];
        run(block_state, begin, end, from.data());
        for (std::int32_t i = end - 1; i >= begin; --i) {
            levels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(level);
            level = from[static_cast<std::size_t>(i - begin) * kLevels + static_cast<std::size_t>(level)];
        }
    }
}

double compress_optimal(const Input& input, Emitter& emitter, double factor) {
    const std::int32_t n = input.samples();
    std::vector<std::uint8_t> levels(static_cast<std::size_t>(n));
    optimal_levels(input, factor, levels);
    // The path's energies again, along it: the same sums, in the same order,
    // as its survivor's, so the SNR is the one the search measured.
    emitter.reset();
    double signal = 0.0;
    double noise = 0.0;
    int level = kStartLevel;
    const std::uint8_t* p = input.first_sample();
    for (std::int32_t i = 0; i < n; ++i, p += 2) {
        const double c = scaled_sample(read_sample(p), factor);
        const int next = levels[static_cast<std::size_t>(i)];
        signal = add_square(signal, c);
        noise = add_square(noise, level_error(next, c));
        emitter.insert(next - level);
        level = next;
    }
    emitter.flush();
    return snr_db(signal, noise);
}

}  // namespace qdp
