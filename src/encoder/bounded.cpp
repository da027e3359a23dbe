#include "encoder/bounded.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "encoder/lanes.h"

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
    GainGroup group;
    std::int32_t first = 0, count = 0;
    Levels guess{}, end{};
    std::array<PassSums, lanes::kMaxWidth> sums{};
};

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
    const std::vector<GainGroup> groups = gain_groups(gains.size(), (gains.size() + width - 1) / width);
    const std::size_t per_group =
        std::clamp<std::size_t>(pieces, 1, static_cast<std::size_t>(std::max<std::int32_t>(n, 1)));
    std::vector<Piece> all(groups.size() * per_group);
    for (std::size_t k = 0; k < all.size(); ++k) {
        Piece& piece = all[k];
        piece.group = groups[k / per_group];
        const auto part = static_cast<std::int64_t>(k % per_group);
        piece.first = static_cast<std::int32_t>(n * part / static_cast<std::int64_t>(per_group));
        piece.count = static_cast<std::int32_t>(n * (part + 1) / static_cast<std::int64_t>(per_group)) - piece.first;
    }
    // A bounded run of the piece's gains over `count` samples from `first`,
    // from `level` (which becomes the level after the run), into `sums`.
    const auto run_over = [&](const Piece& piece, std::int32_t first, std::int32_t count, Levels& level,
                              std::array<PassSums, lanes::kMaxWidth>& sums) {
        const std::size_t lanes = piece.group.count;
        run_group_over(kernel, input, first, count, gains.subspan(piece.group.first, lanes), lanes::Part::bounded,
                       std::span<std::int32_t>(level.data(), lanes), std::span<PassSums>(sums.data(), lanes));
    };

// Side by side: each piece from a guessed start level.
    const auto measure_piece = [&](std::size_t k) {
        Piece& piece = all[k];
        piece.guess.fill(kStartLevel);
        if (piece.first > 0) {
            const std::int32_t warm = std::min(kWarmUp, piece.first);
            std::array<PassSums, lanes::kMaxWidth> ignored;
            run_over(piece, piece.first - warm, warm, piece.guess, ignored);
        }
        piece.end = piece.guess;
        run_over(piece, piece.first, piece.count, piece.end, piece.sums);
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
        const GainGroup& group = groups[g];
        Levels level;
        level.fill(kStartLevel);
        std::array<PassSums, lanes::kMaxWidth> total{};
        for (std::size_t p = 0; p < per_group; ++p) {
            Piece& piece = all[g * per_group + p];
            // Only the group's lanes are compared: the others hold nothing.
            if (!std::equal(level.begin(), level.begin() + static_cast<std::ptrdiff_t>(group.count),
                            piece.guess.begin())) {
                piece.end = level;
                run_over(piece, piece.first, piece.count, piece.end, piece.sums);
                ++retracked;
            }
            level = piece.end;
            for (std::size_t lane = 0; lane < group.count; ++lane) {
                total[lane].signal += piece.sums[lane].signal;
                total[lane].noise += piece.sums[lane].noise;
                total[lane].escapes += piece.sums[lane].escapes;
            }
        }
        for (std::size_t lane = 0; lane < group.count; ++lane) {
            Measure& result = results[group.first + lane];
            result = measure_from(input, total[lane]);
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
