/*
 * Turns samples in memory into a finished file: a search picks the best gain, then one more pass
 * at that gain writes the payload behind the header. The convert_input overload that takes `file`
 * picks the evaluator from the kernel and the mode, and hands the winning gain to an encode
 * function. Both kinds of encoding end in assemble_file, which keeps the order of sizing,
 * encoding, header and trimming. With a fast kernel the final pass borrows the evaluator's
 * threads, so the evaluator has to live until the bytes are written.
 */
#include "api/convert.h"

#include <algorithm>

#include "qdpformat/qdpformat.h"
#include "search/fast_evaluator.h"
#include "optimal/optimal.h"
#include "search/search.h"

namespace qdp {

// An odd count still fits: 7 samples of 4 bits each make 28 bits, and 7 / 2 + 1 gives the 4 bytes
// they need.
std::size_t max_file_size(const Input& input) {
    // The payload never exceeds half a byte per sample plus the flush byte.
    return kHeaderSize + static_cast<std::size_t>(input.samples()) / 2 + 1;
}

namespace {

// The header and the payload that `pass` emits, in one block, in the room
// the caller obtained.
template <typename Pass>
void assemble_file(std::vector<std::uint8_t>& file, const Input& input, std::span<const std::string> words,
                   Pass&& pass) {
    // Sized before the pass because the emitter writes through a raw pointer into this block;
    // growing the vector later could move it and leave the pointer dangling.
    file.resize(max_file_size(input));
    Emitter emitter;
    emitter.output = file.data() + kHeaderSize;
    pass(emitter);
    // The header needs the payload's size, which is known only once the pass has run, so its room
    // is skipped first and filled last.
    const Header header = make_header(emitter.sizeout, words);
    std::copy(header.begin(), header.end(), file.begin());
    file.resize(kHeaderSize + static_cast<std::size_t>(emitter.sizeout));
}

}  // namespace

void encode_file(std::vector<std::uint8_t>& file, const Input& input, double bestfactor,
                 std::span<const std::string> words, Kernel kernel, std::size_t chunks, const RunItems& run) {
    assemble_file(file, input, words,
                  [&](Emitter& emitter) { encode_payload(kernel, input, emitter, bestfactor, chunks, run); });
}

std::vector<std::uint8_t> encode_file(const Input& input, double bestfactor, std::span<const std::string> words,
                                      Kernel kernel, std::size_t chunks, const RunItems& run) {
    std::vector<std::uint8_t> file;
    encode_file(file, input, bestfactor, words, kernel, chunks, run);
    return file;
}

void encode_optimal_file(std::vector<std::uint8_t>& file, const Input& input, double bestfactor,
                         std::span<const std::string> words, Kernel kernel, const TrellisCheckpoints* checkpoints,
                         const RunItems& run, std::span<const std::uint8_t> path, std::size_t chunks) {
    assemble_file(file, input, words, [&](Emitter& emitter) {
        compress_optimal(input, emitter, bestfactor, kernel, false, checkpoints, run, path, chunks);
    });
}

namespace {

SearchResult convert_optimal(std::vector<std::uint8_t>& file, const Input& input, std::span<const std::string> words,
                             unsigned threads, Kernel kernel, const std::function<void(const SearchTrial&)>& on_trial,
                             const StageHook& on_stage) {
    SearchResult best;
    if (kernel == Kernel::plain) {
        PlainEvaluator standard(input);
        OptimalEvaluator optimal(input, threads, kernel);
        best = optimal_search(standard, optimal, on_trial, on_stage);
        // The hook may be empty, and calling an empty std::function throws, hence the test. The
        // call falls between the search and the final pass.
        if (on_stage) on_stage({});
        encode_optimal_file(file, input, best.bestfactor, words, kernel, nullptr, {},
                            optimal.final_path(best.bestfactor));
    } else {
        // Both searches and the final pass on the standard evaluator's
        // threads: one pool a run.
        FastEvaluator standard(input, threads, kernel);
        // The lambda refers to `standard` without owning it. Declaring that evaluator first makes
        // it outlive `optimal`, since locals are destroyed in reverse order.
        const RunItems run = [&](std::size_t count, const std::function<void(std::size_t)>& item) {
            standard.run(count, item);
        };
        OptimalEvaluator optimal(input, threads, kernel, run, standard.range());
        best = optimal_search(standard, optimal, on_trial, on_stage);
        if (on_stage) on_stage({});
        // Checkpoints and path are asked for at the winning gain, while `optimal` still exists to
        // provide them.
        encode_optimal_file(file, input, best.bestfactor, words, kernel, optimal.checkpoints(best.bestfactor), run,
                            optimal.final_path(best.bestfactor), payload_chunks(input.samples(), threads));
    }
    return best;
}

}  // namespace

SearchResult convert_input(std::vector<std::uint8_t>& file, const Input& input, std::span<const std::string> words,
                           unsigned threads, Kernel kernel, const std::function<void(const SearchTrial&)>& on_trial,
                           bool optimal, const StageHook& on_stage) {
    if (optimal) return convert_optimal(file, input, words, threads, kernel, on_trial, on_stage);
    if (kernel == Kernel::plain) {
        PlainEvaluator evaluator(input);
        const SearchResult best = search(evaluator, on_trial, on_stage);
        if (on_stage) on_stage({});
        encode_file(file, input, best.bestfactor, words);
        return best;
    }
    // The final pass runs on the search's threads too.
    FastEvaluator evaluator(input, threads, kernel);
    const SearchResult best = search(evaluator, on_trial, on_stage);
    if (on_stage) on_stage({});
    // The chunk count follows the threads the evaluator reports, not the `threads` argument.
    encode_file(file, input, best.bestfactor, words, kernel, payload_chunks(input.samples(), evaluator.threads()),
                [&](std::size_t count, const std::function<void(std::size_t)>& item) { evaluator.run(count, item); });
    return best;
}

// Trials reach `report` as text while the search runs; the closing lines follow only after the
// file is encoded, and the size given there leaves out the header.
std::vector<std::uint8_t> convert_input(const Input& input, std::span<const std::string> words, unsigned threads,
                                        Kernel kernel, const std::function<void(const std::string&)>& report) {
    std::vector<std::uint8_t> file;
    const SearchResult best = convert_input(file, input, words, threads, kernel, [&](const SearchTrial& trial) {
        report(progress_line(public_trial(trial)));
    });
    report(final_lines(best.bestfactor, best.bestsnr));
    report(final_size_line(static_cast<std::int32_t>(file.size() - kHeaderSize)));
    return file;
}

}  // namespace qdp
