// Level tracks cut into pieces that run side by side. The level is the only
// state a pass carries from sample to sample, so a piece can be tracked on
// its own from the level it starts at. That level is guessed: the track of a
// few samples just before the piece, from any level, usually meets the right
// one, since two tracks meet as soon as both reach their target. Then, in
// order, each guess is checked against where the piece before it ended, and
// a wrong one means tracking the piece again from there: rare in sound, and
// any input stays exact, only slower. The bounded passes and the final pass
// both cut their work this way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "standard/fastpass.h"
#include "standard/room.h"

namespace qdp {

// How the samples are cut: `tracks` level tracks over all `samples` samples
// (say, one per group of gains), each in `per_track` pieces whose lengths
// differ by at most one; a guess comes from the `warm_up` samples before its
// piece.
struct PieceCut {
    std::int32_t samples = 0;
    std::size_t tracks = 1;
    std::size_t per_track = 1;
    std::int32_t warm_up = 0;
};

// A piece of a track: its samples, the level it starts at (once checked),
// the level after its last sample, and what tracking it added up.
template <typename Level, typename Result>
struct TrackedPiece {
    std::int32_t first = 0;
    std::int32_t count = 0;
    Level start{};
    Level end{};
    Result result{};
};

template <typename Level, typename Result>
struct TrackedPieces {
    // Piece p of track t is pieces[t * per_track + p].
    std::vector<TrackedPiece<Level, Result>> pieces;
    std::int64_t retracked = 0;  // pieces whose guessed start level was wrong
};

// Tracks the pieces, every track from `start` at the first sample:
// track(t, first, count, level, result) tracks track t over the samples
// [first, first + count) from `level`, leaves the level after the last of
// them there, and adds what they give to `result` (which starts as
// Result{}). The guesses run through `run` (one after another when it is
// empty), the checks after them, in order.
template <typename Level, typename Result, typename Track>
TrackedPieces<Level, Result> track_in_pieces(const PieceCut& cut, const Level& start, const Track& track,
                                             const RunItems& run) {
    TrackedPieces<Level, Result> tracked;
    std::vector<TrackedPiece<Level, Result>>& pieces = tracked.pieces;
    resize_for(pieces, cut.tracks * cut.per_track, "the pass's pieces");
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const auto part = static_cast<std::int64_t>(k % cut.per_track);
        const auto per_track = static_cast<std::int64_t>(cut.per_track);
        pieces[k].first = static_cast<std::int32_t>(cut.samples * part / per_track);
        pieces[k].count = static_cast<std::int32_t>(cut.samples * (part + 1) / per_track) - pieces[k].first;
    }
    const auto track_from = [&](std::size_t k, const Level& level) {
        TrackedPiece<Level, Result>& piece = pieces[k];
        piece.start = level;
        piece.end = level;
        piece.result = Result{};
        track(k / cut.per_track, piece.first, piece.count, piece.end, piece.result);
    };

    // Side by side: each piece from its guess.
    const auto guess = [&](std::size_t k) {
        Level level = start;
        if (const std::int32_t first = pieces[k].first; first > 0) {
            const std::int32_t warm = std::min(cut.warm_up, first);
            Result ignored{};
            track(k / cut.per_track, first - warm, warm, level, ignored);
        }
        track_from(k, level);
    };
    run_items(run, pieces.size(), guess);

    // In order: a piece whose guess was not where the one before it ended is
    // tracked again from there.
    for (std::size_t t = 0; t < cut.tracks; ++t) {
        Level level = start;
        for (std::size_t k = t * cut.per_track; k < (t + 1) * cut.per_track; ++k) {
            if (pieces[k].start != level) {
                track_from(k, level);
                ++tracked.retracked;
            }
            level = pieces[k].end;
        }
    }
    return tracked;
}

}  // namespace qdp
