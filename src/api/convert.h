// The converter's work once the input is in memory: the search, the report's
// lines and the file's bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "standard/encoder.h"
#include "standard/fastpass.h"
#include "optimal/trellis.h"
#include "search/search.h"

namespace qdp {

// The most bytes a file of `input` can take: the header, half a byte a
// sample and the flush byte.
std::size_t max_file_size(const Input& input);

// The file's bytes for the best gain: the header, then the payload of one
// more pass at that gain.
// `kernel` tracks the levels of that pass, cut into `chunks` that `run`
// encodes side by side (see encode_payload); the bytes are the same.
std::vector<std::uint8_t> encode_file(const Input& input, double bestfactor, std::span<const std::string> words,
                                      Kernel kernel = Kernel::plain, std::size_t chunks = 1, const RunItems& run = {});
// The same into `file`, which allocates nothing when its capacity is at
// least max_file_size(input).
void encode_file(std::vector<std::uint8_t>& file, const Input& input, double bestfactor,
                 std::span<const std::string> words, Kernel kernel = Kernel::plain, std::size_t chunks = 1,
                 const RunItems& run = {});

// The optimal mode's file: the header, then the payload of the optimal path
// at `bestfactor` (see optimal/trellis.h), traced with the kernel's trellis,
// into `file` as encode_file does; from the `checkpoints` of the search's
// pass at that gain (if any), in blocks side by side through `run`, or the
// `path` the search found already (see compress_optimal); its codes
// written in `chunks` side by side through `run`.
void encode_optimal_file(std::vector<std::uint8_t>& file, const Input& input, double bestfactor,
                         std::span<const std::string> words, Kernel kernel = Kernel::plain,
                         const TrellisCheckpoints* checkpoints = nullptr, const RunItems& run = {},
                         std::span<const std::uint8_t> path = {}, std::size_t chunks = 1);

// The converter's work once the input is in memory: the search (on `threads`
// threads with the given kernel, or the plain pass one gain after another for
// Kernel::plain), each trial to `on_trial` as it is decided, then the file's
// bytes into `file` (see encode_file). With `optimal`, the optimal mode's
// search and file instead (see optimal/optimal.h).
SearchResult convert_input(std::vector<std::uint8_t>& file, const Input& input, std::span<const std::string> words,
                           unsigned threads, Kernel kernel, const std::function<void(const SearchTrial&)>& on_trial,
                           bool optimal = false, const StageHook& on_stage = {});

// The same with the report's lines through `report`, returning the file.
std::vector<std::uint8_t> convert_input(const Input& input, std::span<const std::string> words, unsigned threads,
                                        Kernel kernel, const std::function<void(const std::string&)>& report);

}  // namespace qdp
