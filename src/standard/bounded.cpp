#include "standard/bounded.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "kernels/lanes.h"
#include "standard/pieces.h"

namespace qdp {

double bounded_snr_error(std::int32_t samples, double snr, double extra) {
    const double delta = 4.2 * (static_cast<double>(std::max(samples, 0)) + 3.0 + extra) * 0x1p-53;
    return 9.0 * delta + 1e-14 * (1.0 + std::fabs(snr));
}

namespace {

using Levels = std::array<std::int32_t, lanes::kMaxWidth>;
using LaneSums = std::array<PassSums, lanes::kMaxWidth>;

// Samples tracked before a piece to guess its start level.
constexpr std::int32_t kWarmUp = 1024;

}  // namespace

void measure_bounded(Kernel kernel, const Input& input, std::span<const double> gains, std::span<Measure> results,
                     std::size_t pieces, const RunItems& run, BoundedCounts* counts, const ExtraItems& extra) {
    if (kernel == Kernel::plain || results.size() != gains.size() ||
        !std::all_of(gains.begin(), gains.end(), fast_gain))
        throw std::invalid_argument("measure_bounded: gains that the kernel cannot take");
    if (gains.empty()) return;
    const std::int32_t n = input.samples();
    const auto width = static_cast<std::size_t>(kernel_width(kernel));
    const std::vector<GainGroup> groups = gain_groups(gains.size(), (gains.size() + width - 1) / width);
    const PieceCut cut{n, groups.size(),
                       std::clamp<std::size_t>(pieces, 1, static_cast<std::size_t>(std::max<std::int32_t>(n, 1))),
                       kWarmUp};
    // A bounded run of group g's gains; only the group's lanes of the levels
    // are written, so the others keep the start level and compare equal.
    const auto track = [&](std::size_t g, std::int32_t first, std::int32_t count, Levels& level, LaneSums& sums) {
        const std::size_t lanes = groups[g].count;
        run_group_over(kernel, input, first, count, gains.subspan(groups[g].first, lanes), lanes::Part::bounded,
                       std::span<std::int32_t>(level.data(), lanes), std::span<PassSums>(sums.data(), lanes));
    };
    // The extra items go first, in the same batch as the pieces.
    const RunItems run_with_extra = [&](std::size_t count, const std::function<void(std::size_t)>& item) {
        run_items(run, extra.count + count, [&](std::size_t k) {
            if (k < extra.count)
                extra.item(k);
            else
                item(k - extra.count);
        });
    };
    Levels start;
    start.fill(kStartLevel);
    const TrackedPieces<Levels, LaneSums> tracked =
        track_in_pieces<Levels, LaneSums>(cut, start, track, run_with_extra);

    for (std::size_t g = 0; g < groups.size(); ++g) {
        const GainGroup& group = groups[g];
        LaneSums total{};
        for (std::size_t p = 0; p < cut.per_track; ++p) {
            const LaneSums& sums = tracked.pieces[g * cut.per_track + p].result;
            for (std::size_t lane = 0; lane < group.count; ++lane) {
                total[lane].signal += sums[lane].signal;
                total[lane].noise += sums[lane].noise;
                total[lane].escapes += sums[lane].escapes;
            }
        }
        for (std::size_t lane = 0; lane < group.count; ++lane) {
            Measure& result = results[group.first + lane];
            result = measure_from(input, total[lane]);
            // A zero energy is exactly zero in both passes (every square is
            // at least the square of a normal double), so an infinite or NaN
            // SNR is the exact pass's.
            result.error =
                std::isfinite(result.snr) ? bounded_snr_error(n, result.snr, kernel_entry(kernel).rough_extra) : 0.0;
        }
    }
    if (counts != nullptr) {
        counts->pieces += static_cast<std::int64_t>(tracked.pieces.size());
        counts->retracked += tracked.retracked;
    }
}

}  // namespace qdp
