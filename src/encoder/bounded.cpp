#include "encoder/bounded.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "encoder/lanes.h"
#include "qdpformat/qdpformat.h"

namespace qdp {

double bounded_snr_error(std::int32_t samples, double snr) {
    const double delta = 4.2 * (static_cast<double>(std::max(samples, 0)) + 3.0) * 0x1p-53;
    return 9.0 * delta + 1e-14 * (1.0 + std::fabs(snr));
}

namespace {

using Levels = std::array<std::int32_t, lanes::kMaxWidth>;

// Samples tracked before a piece to guess its start level: two level tracks
// that start apart meet as soon as both reach their target, which in sound
// takes a few samples.
constexpr std::int32_t kWarmUp = 1024;

struct Piece {
    std::size_t group = 0;
    std::int32_t first = 0, count = 0;
    Levels guess{}, end{};
    std::array<std::int64_t, lanes::kMaxWidth> escapes{};
    std::array<double, lanes::kMaxWidth> signal{}, noise{};
};

struct Group {
    std::size_t first = 0, count = 0;
    std::array<double, lanes::kMaxWidth> gains{};
};

// A bounded run of the group's gains over `count` samples from `first`,
// starting at `level` (which becomes the level after the run).
void run_piece(Kernel kernel, const Input& input, const Group& group, std::int32_t first, std::int32_t count,
               Levels& level, Piece* sums) {
    Piece scratch;
    Piece& out = sums != nullptr ? *sums : scratch;
    out.escapes.fill(0);
    out.signal.fill(0.0);
    out.noise.fill(0.0);
    lanes::Task task;
    task.samples = input.first_sample() + 2 * static_cast<std::int64_t>(first);
    task.count = count;
    task.gains = group.gains.data();
    task.signal = out.signal.data();
    task.noise = out.noise.data();
    task.level = level.data();
    task.escapes = out.escapes.data();
    task.part = lanes::Part::bounded;
    run_task(kernel, task);
}

}  // namespace

void measure_bounded(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                     std::size_t pieces, const RunItems& run, double widen, BoundedCounts* counts,
                     const ExtraItems& extra) {
    if (kernel == Kernel::plain || results.size() != gains.size() ||
        !std::all_of(gains.begin(), gains.end(), fast_gain))
        throw std::invalid_argument("measure_bounded: gains that the kernel cannot take");
    if (gains.empty()) return;
    const std::int32_t n = input.samples();
    const auto width = static_cast<std::size_t>(kernel_width(kernel));
    std::vector<Group> groups((gains.size() + width - 1) / width);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Sizes differ by at most one; unused lanes repeat the first gain.
        Group& group = groups[g];
        group.first = g * gains.size() / groups.size();
        group.count = (g + 1) * gains.size() / groups.size() - group.first;
        group.gains.fill(gains[group.first]);
        std::copy_n(gains.begin() + static_cast<std::ptrdiff_t>(group.first), group.count, group.gains.begin());
    }
    const std::size_t per_group =
        std::clamp<std::size_t>(pieces, 1, static_cast<std::size_t>(std::max<std::int32_t>(n, 1)));
    std::vector<Piece> all(groups.size() * per_group);
    for (std::size_t k = 0; k < all.size(); ++k) {
        Piece& piece = all[k];
        piece.group = k / per_group;
        const auto part = static_cast<std::int64_t>(k % per_group);
        piece.first = static_cast<std::int32_t>(n * part / static_cast<std::int64_t>(per_group));
        piece.count = static_cast<std::int32_t>(n * (part + 1) / static_cast<std::int64_t>(per_group)) - piece.first;
    }

    // Side by side: each piece from a guessed start level.
    const auto measure_piece = [&](std::size_t k) {
        Piece& piece = all[k];
        const Group& group = groups[piece.group];
        piece.guess.fill(kStartLevel);
        if (piece.first > 0) {
            const std::int32_t warm = std::min(kWarmUp, piece.first);
            run_piece(kernel, input, group, piece.first - warm, warm, piece.guess, nullptr);
        }
        piece.end = piece.guess;
        run_piece(kernel, input, group, piece.first, piece.count, piece.end, &piece);
    };
    const auto item = [&](std::size_t k) {
        if (k < extra.count)
            extra.item(k);
        else
            measure_piece(k - extra.count);
    };
    if (run)
        run(extra.count + all.size(), item);
    else
        for (std::size_t k = 0; k < extra.count + all.size(); ++k) item(k);

    // In order: a piece whose guess was not where the one before it ended is
    // tracked again from there.
    std::int64_t retracked = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const Group& group = groups[g];
        Levels level;
        level.fill(kStartLevel);
        std::array<double, lanes::kMaxWidth> signal{}, noise{};
        std::array<std::int64_t, lanes::kMaxWidth> escapes{};
        for (std::size_t p = 0; p < per_group; ++p) {
            Piece& piece = all[g * per_group + p];
            if (piece.guess != level) {
                piece.end = level;
                run_piece(kernel, input, group, piece.first, piece.count, piece.end, &piece);
                ++retracked;
            }
            level = piece.end;
            for (std::size_t lane = 0; lane < group.count; ++lane) {
                signal[lane] += piece.signal[lane];
                noise[lane] += piece.noise[lane];
                escapes[lane] += piece.escapes[lane];
            }
        }
        for (std::size_t lane = 0; lane < group.count; ++lane) {
            Measure& result = results[group.first + lane];
            result.snr = snr_db(signal[lane], noise[lane]);
            result.sizeout = static_cast<std::int32_t>(
                payload_size(2 * static_cast<std::int64_t>(n) + 2 * escapes[lane]));
            // A zero energy is exactly zero in both passes (every square is
            // at least the square of a normal double), so an infinite or NaN
            // SNR is the exact pass's.
            result.error = std::isfinite(result.snr) ? widen * bounded_snr_error(n, result.snr) : 0.0;
        }
    }
    if (counts != nullptr) {
        counts->pieces += static_cast<std::int64_t>(all.size());
        counts->retracked += retracked;
    }
}

}  // namespace qdp
