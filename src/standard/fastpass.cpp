#include "standard/fastpass.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "kernels/lanes.h"
#include "standard/pieces.h"

namespace qdp {

namespace lanes {

double add_square_exact(double sum, double x) { return add_square(sum, x); }

}  // namespace lanes

bool fast_gain(double factor) { return factor >= lanes::kMinGain && factor <= lanes::kMaxGain; }

std::optional<Measure> measure_without_pass(std::int32_t samples, std::int16_t lowest, std::int16_t highest,
                                            double factor) {
    // Only gains the fast kernels take: there no square of a scaled sample
    // other than 0 underflows, so the energy is 0 only if every sample is
    // -2048. The scaled sample grows with the sample, so the extremes bound it.
    if (!fast_gain(factor)) return std::nullopt;
    if (samples > 0 && !(scaled_sample(lowest, factor) > -4096.0 && scaled_sample(highest, factor) < 4096.0))
        return std::nullopt;
    // A -1 and then 0s, each 2 bits; signal/noise is exactly 1, or there is
    // neither (NaN).
    const bool silent = samples == 0 || (lowest == -kOffset && highest == -kOffset);
    return Measure{silent ? std::numeric_limits<double>::quiet_NaN() : 0.0,
                   static_cast<std::int32_t>(payload_size(2 * static_cast<std::int64_t>(samples)))};
}

SampleRange sample_range(const Input& input) {
    // Whole 16-bit loads (x86-64 is little-endian, as the samples are) and
    // the running extremes in 16 parts, so that the compiler can use vectors:
    // byte by byte this took 2.6 ms of a 60-second input's run, now 0.75 ms.
    const std::uint8_t* p = input.first_sample();
    const std::int32_t n = input.samples();
    SampleRange range;
    if (n == 0) return range;
    constexpr int kParts = 16;
    std::int16_t low[kParts], high[kParts];
    std::fill(std::begin(low), std::end(low), read_sample(p));
    std::fill(std::begin(high), std::end(high), read_sample(p));
    std::int32_t i = 0;
    for (; i + kParts <= n; i += kParts) {
        std::int16_t block[kParts];
        std::memcpy(block, p + 2 * static_cast<std::int64_t>(i), sizeof block);
        for (int k = 0; k < kParts; ++k) {
            low[k] = block[k] < low[k] ? block[k] : low[k];
            high[k] = block[k] > high[k] ? block[k] : high[k];
        }
    }
    range.lowest = *std::min_element(std::begin(low), std::end(low));
    range.highest = *std::max_element(std::begin(high), std::end(high));
    for (; i < n; ++i) {
        const std::int16_t sample = read_sample(p + 2 * static_cast<std::int64_t>(i));
        range.lowest = std::min(range.lowest, sample);
        range.highest = std::max(range.highest, sample);
    }
    return range;
}

void run_task(Kernel kernel, lanes::Task& task) {
    const KernelEntry& entry = kernel_entry(kernel);
    if (entry.measure == nullptr) throw std::invalid_argument("run_task: not a fast kernel");
    entry.measure(task);
}

std::vector<GainGroup> gain_groups(std::size_t gains, std::size_t groups) {
    std::vector<GainGroup> result(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        result[g].first = g * gains / groups;
        result[g].count = (g + 1) * gains / groups - result[g].first;
    }
    return result;
}

void run_group_over(Kernel kernel, const Input& input, std::int32_t first, std::int32_t count,
                    std::span<const double> gains, lanes::Part part, std::span<std::int32_t> levels,
                    std::span<PassSums> sums, std::int64_t* slow_steps) {
    const auto width = static_cast<std::size_t>(kernel_width(kernel));
    if (kernel == Kernel::plain || gains.empty() || gains.size() > width || sums.size() != gains.size() ||
        levels.size() != gains.size() || !std::all_of(gains.begin(), gains.end(), fast_gain))
        throw std::invalid_argument("run_group: gains that the kernel cannot take");

    // Unused lanes repeat the first gain and are ignored.
    std::array<double, lanes::kMaxWidth> lane_gains;
    lane_gains.fill(gains[0]);
    std::copy(gains.begin(), gains.end(), lane_gains.begin());
    std::array<double, lanes::kMaxWidth> signal{}, noise{};
    std::array<std::int32_t, lanes::kMaxWidth> level;
    level.fill(levels[0]);
    std::copy(levels.begin(), levels.end(), level.begin());
    std::array<std::int64_t, lanes::kMaxWidth> escapes{};
    lanes::Task task;
    task.samples = input.first_sample() + 2 * static_cast<std::int64_t>(first);
    task.count = count;
    task.gains = lane_gains.data();
    task.signal = signal.data();
    task.noise = noise.data();
    task.level = level.data();
    task.escapes = escapes.data();
    task.part = part;
    run_task(kernel, task);
    for (std::size_t i = 0; i < gains.size(); ++i) {
        if (part != lanes::Part::levels) sums[i].signal = signal[i];
        if (part != lanes::Part::signal) {
            sums[i].noise = noise[i];
            sums[i].escapes = escapes[i];
            levels[i] = level[i];
        }
    }
    if (slow_steps != nullptr) *slow_steps += task.slow_steps;
}

void run_group(Kernel kernel, const Input& input, std::span<const double> gains, lanes::Part part,
               std::span<PassSums> sums, std::int64_t* slow_steps) {
    std::array<std::int32_t, lanes::kMaxWidth> levels;
    levels.fill(kStartLevel);
    run_group_over(kernel, input, 0, input.samples(), gains, part,
                   std::span<std::int32_t>(levels.data(), std::min(gains.size(), levels.size())), sums, slow_steps);
}

Measure measure_from(const Input& input, const PassSums& sums) {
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
        table[i] = code.symbols == 1 ? PackedCode{static_cast<std::uint32_t>(code.first), 2}
                                     : PackedCode{static_cast<std::uint32_t>(code.first * 4 + code.second), 4};
    }
    return table;
}

constexpr std::array<PackedCode, 7> kPackedCodes = packed_codes();

// Appends the codes of `differences` to the payload 32 bits at a time; the
// Emitter's byte-by-byte insert costs more than the whole level track. The
// bits not yet written stay in `pending` (the low `pending_bits` of it).
//
// A chunk of the final pass (see encode_payload) may begin inside a byte
// that the chunk before it shares: it starts with pending_bits zero bits
// that stand for those, and with `head` set, its first byte goes there
// instead of to output[0], to be merged with its neighbour's bits later.
struct Packer {
    std::uint8_t* output;
    std::uint8_t* head = nullptr;
    std::int32_t size = 0;
    std::uint64_t pending = 0;  // only the low pending_bits bits count
    int pending_bits = 0;

    void put(std::int32_t at, std::uint8_t byte) {
        if (at == 0 && head != nullptr)
            *head = byte;
        else
            output[at] = byte;
    }

    void add(const std::int8_t* differences, std::int32_t count) {
        for (std::int32_t i = 0; i < count; ++i) {
            const PackedCode code = kPackedCodes[static_cast<std::size_t>(differences[i] + kMaxStep)];
            pending = (pending << code.bits) | code.value;
            pending_bits += code.bits;
            if (pending_bits >= 32) {
                pending_bits -= 32;
                const auto word = static_cast<std::uint32_t>(pending >> pending_bits);
                // Only a chunk's first word can hold a shared byte.
                put(size, static_cast<std::uint8_t>(word >> 24));
                output[size + 1] = static_cast<std::uint8_t>(word >> 16);
                output[size + 2] = static_cast<std::uint8_t>(word >> 8);
                output[size + 3] = static_cast<std::uint8_t>(word);
                size += 4;
            }
        }
    }

    // Writes the whole bytes still pending; the low pending_bits bits of
    // `pending` are left, fewer than 8.
    void write_whole_bytes() {
        while (pending_bits >= 8) {
            pending_bits -= 8;
            put(size++, static_cast<std::uint8_t>(pending >> pending_bits));
        }
    }

    // Hands the payload so far to the emitter: whole bytes are written, the
    // rest becomes the emitter's byte in progress.
    void finish(Emitter& emitter) {
        write_whole_bytes();
        emitter.sizeout = size;
        emitter.current = static_cast<std::int32_t>(pending & ((1u << pending_bits) - 1));
        emitter.bits = pending_bits;
    }
};

// Where a chunk of the final pass writes: the bits it has in its first byte
// and, if that is another one, in its last unfinished byte (the others
// zero).
struct ChunkBytes {
    std::int64_t first_bit = 0;  // where its codes begin in the payload
    std::int64_t end_bit = 0;    // and where they end
    std::uint8_t head = 0;
    std::uint8_t tail = 0;
    bool has_tail = false;
};

// Samples a chunk's level track runs before the chunk to guess its start
// level: a few thousand make a wrong guess (which costs the chunk's track
// again) very rare in sound.
constexpr std::int32_t kWarmUp = 4096;

// The codes of the samples of [first, first + count) at `factor` from
// `level` into `packer`, with the kernel's level track.
void pack_codes(const KernelEntry& kernel, const Input& input, std::int32_t first, std::int32_t count, double factor,
                int level, Packer& packer) {
    constexpr std::int32_t kStretch = 16384;
    std::array<std::int8_t, kStretch> differences;
    for (std::int32_t at = first; at < first + count; at += kStretch) {
        const std::int32_t n = std::min(kStretch, first + count - at);
        level = kernel.differences(input.first_sample() + 2 * static_cast<std::int64_t>(at), n, factor, level,
                                   differences.data());
        packer.add(differences.data(), n);
    }
}

// Steps 2 and 3 of the cut final pass (below): side by side, chunk k's
// codes written by pack(k, packer) from its first bit, except the bytes it
// may share with its neighbours; then, in order, the shared bytes put
// together. The emitter ends as after its own codes (not yet flushed).
template <class Pack>
void write_chunks(Emitter& emitter, std::vector<ChunkBytes>& chunks, std::int64_t total_bits, const RunItems& run,
                  Pack&& pack) {
    run_items(run, chunks.size(), [&](std::size_t k) {
        ChunkBytes& chunk = chunks[k];
        Packer packer{emitter.output + chunk.first_bit / 8, &chunk.head};
        packer.pending_bits = static_cast<int>(chunk.first_bit % 8);
        pack(k, packer);
        packer.write_whole_bytes();
        if (packer.pending_bits > 0) {
            const auto partial = static_cast<std::uint8_t>(packer.pending << (8 - packer.pending_bits));
            if (packer.size == 0) {
                chunk.head = partial;
            } else {
                chunk.tail = partial;
                chunk.has_tail = true;
            }
        }
    });

    // The shared bytes, in order of their place: each is the union of the
    // bits its chunks put in it.
    std::int64_t byte = 0;
    std::uint8_t value = 0;
    const auto merge = [&](std::int64_t place, std::uint8_t bits) {
        if (place != byte) {
            emitter.output[byte] = value;
            byte = place;
            value = 0;
        }
        value = static_cast<std::uint8_t>(value | bits);
    };
    for (const ChunkBytes& chunk : chunks) {
        merge(chunk.first_bit / 8, chunk.head);
        if (chunk.has_tail) merge(chunk.end_bit / 8, chunk.tail);
    }
    emitter.sizeout = static_cast<std::int32_t>(total_bits / 8);
    const int left = static_cast<int>(total_bits % 8);
    if (left > 0) {
        // The last byte is unfinished: it is the emitter's byte in progress.
        emitter.current = value >> (8 - left);
        emitter.bits = left;
    } else {
        emitter.output[byte] = value;
        emitter.current = 0;
        emitter.bits = 0;
    }
}

// The final pass cut into chunks that run side by side (see pieces.h):
//  1. side by side, each chunk tracks its levels from a guessed start level,
//     counting its escaped codes, and, in order, a wrong guess is tracked
//     again from the right level;
//  2. the escapes give each chunk's first bit; side by side, each writes its
//     codes there, except the bytes it may share with its neighbours;
//  3. in order, the shared bytes are put together.
void encode_chunks(const KernelEntry& kernel, const Input& input, Emitter& emitter, double factor,
                   std::size_t chunk_count, const RunItems& run) {
    const std::uint8_t* samples = input.first_sample();
    const auto track = [&](std::size_t, std::int32_t first, std::int32_t count, int& level, std::int64_t& escapes) {
        level = kernel.levels(samples + 2 * static_cast<std::int64_t>(first), count, factor, level, &escapes);
    };
    const TrackedPieces<int, std::int64_t> tracked =
        track_in_pieces<int, std::int64_t>(PieceCut{input.samples(), 1, chunk_count, kWarmUp}, kStartLevel, track, run);
    const auto& pieces = tracked.pieces;

    std::vector<ChunkBytes> chunks(chunk_count);
    std::int64_t bit = 0;
    for (std::size_t k = 0; k < chunk_count; ++k) {
        chunks[k].first_bit = bit;
        bit += 2 * static_cast<std::int64_t>(pieces[k].count) + 2 * pieces[k].result;
        chunks[k].end_bit = bit;
    }
    const std::int64_t total_bits = bit;

    write_chunks(emitter, chunks, total_bits, run, [&](std::size_t k, Packer& packer) {
        pack_codes(kernel, input, pieces[k].first, pieces[k].count, factor, pieces[k].start, packer);
    });
    emitter.flush();
}

}  // namespace

void encode_payload(Kernel kernel, const Input& input, Emitter& emitter, double factor, std::size_t chunks,
                    const RunItems& run) {
    const KernelEntry& entry = kernel_entry(kernel);
    if (entry.differences == nullptr || !fast_gain(factor)) {
        compress(input, emitter, factor);
        return;
    }
    const auto n = static_cast<std::size_t>(input.samples());
    if (chunks > 1 && n >= chunks) {
        encode_chunks(entry, input, emitter, factor, chunks, run);
        return;
    }
    emitter.reset();
    Packer packer{emitter.output};
    pack_codes(entry, input, 0, input.samples(), factor, kStartLevel, packer);
    packer.finish(emitter);
    emitter.flush();
}

void encode_path(std::span<const std::uint8_t> path, Emitter& emitter, std::size_t chunk_count, const RunItems& run) {
    emitter.reset();
    const std::size_t n = path.size();
    if (chunk_count < 1 || n < chunk_count) chunk_count = 1;
    const auto first = [&](std::size_t k) { return n * k / chunk_count; };
    // Each chunk's codes: 2 bits, or 4 for a move of 2 levels or more
    // (the first sample's from the start level, the others' from the bytes
    // alone, in vector lanes).
    std::vector<ChunkBytes> chunks(chunk_count);
    std::vector<std::int64_t> bits(chunk_count);
    run_items(chunk_count > 1 ? run : RunItems{}, chunk_count, [&](std::size_t k) {
        std::size_t begin = first(k);
        const std::size_t end = first(k + 1);
        std::int64_t count = 0;
        if (begin == 0 && end > 0) {
            count += delta_code(path[0] - kStartLevel).bits();
            begin = 1;
        }
        in_runs<4096>(begin, end, [&](std::size_t at, std::size_t length) {
            std::uint32_t far = 0;  // moves of 2 levels or more
            for (std::size_t i = at; i < at + length; ++i)
                far += static_cast<std::uint8_t>(path[i] - path[i - 1] + 1) > 2 ? 1u : 0u;
            count += 2 * static_cast<std::int64_t>(length) + 2 * static_cast<std::int64_t>(far);
        });
        bits[k] = count;
    });
    std::int64_t bit = 0;
    for (std::size_t k = 0; k < chunk_count; ++k) {
        chunks[k].first_bit = bit;
        bit += bits[k];
        chunks[k].end_bit = bit;
    }
    write_chunks(emitter, chunks, bit, chunk_count > 1 ? run : RunItems{}, [&](std::size_t k, Packer& packer) {
        constexpr std::size_t kStretch = 16384;
        std::array<std::int8_t, kStretch> differences;
        for (std::size_t at = first(k); at < first(k + 1); at += kStretch) {
            const std::size_t count = std::min(kStretch, first(k + 1) - at);
            const std::size_t from_bytes = at == 0 ? 1 : 0;  // the first sample's move is from the start level
            if (from_bytes == 1 && count > 0) differences[0] = static_cast<std::int8_t>(path[0] - kStartLevel);
            in_runs<4096>(from_bytes, count, [&](std::size_t start, std::size_t length) {
                for (std::size_t i = start; i < start + length; ++i)
                    differences[i] = static_cast<std::int8_t>(path[at + i] - path[at + i - 1]);
            });
            packer.add(differences.data(), static_cast<std::int32_t>(count));
        }
    });
    emitter.flush();
}

std::size_t payload_chunks(std::int32_t samples, unsigned threads) {
    // Chunks long enough that the warm-up is a small part of them, and twice
    // as many as threads so that a thread slowed by others does not hold up
    // the rest. Cut, the pass tracks the levels twice (to place the chunks,
    // then to write them), so it gains only from 4 threads on: on 2 it was
    // measured slower than whole.
    constexpr std::int32_t kShortest = 1 << 16;
    if (threads < 4 || samples < 2 * kShortest) return 1;
    return std::min<std::size_t>(2 * static_cast<std::size_t>(threads), static_cast<std::size_t>(samples / kShortest));
}

}  // namespace qdp
