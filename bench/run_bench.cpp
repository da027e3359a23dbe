// Whole runs side by side: the plain search (the plain pass, one gain after
// another, on one thread) against the shipped one (the fast kernel on every
// core this process may use), on a deterministic 60-second 44.1 kHz mono
// input, and on a one-sample input (19 stages, about 300 passes). Prints both
// times and their ratio, and fails if the reports or files differ; for the
// 60-second input also the time of each stage and of the final pass.
//
//   run_bench                 both inputs
//   run_bench --write FILE    only write the 60-second input to FILE
//   run_bench --long [NAME]   the long sounds (or the one NAME), each with
//                             the standard mode beside --optimal
//   run_bench --write NAME FILE  only write the long sound NAME to FILE
//   run_bench --gains NAME [GAIN...]  one rough optimal pass alone at each
//                             GAIN (the first stage's if none) on the long
//                             sound NAME: its time, on one thread
#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "standard/fastpass.h"
#include "optimal/trellis.h"
#include "input.h"
#include "qdp/qdp.h"
#include "api/convert.h"
#include "search/fast_evaluator.h"
#include "search/search.h"
#include "threads/threadpool.h"

namespace {

struct Run {
    double seconds;
    std::string report;
    std::vector<std::uint8_t> file;
};

Run convert(const std::vector<std::uint8_t>& bytes, unsigned threads, qdp::Kernel kernel) {
    const qdp::Input input{bytes.data(), static_cast<std::int32_t>(bytes.size())};
    const std::vector<std::string> words = {"bench"};
    Run run;
    const auto start = std::chrono::steady_clock::now();
    run.file = qdp::convert_input(input, words, threads, kernel, [&](const std::string& line) { run.report += line; });
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// The shortest of `repeats` runs (the first's report and file).
Run best_of(int repeats, const std::vector<std::uint8_t>& bytes, unsigned threads, qdp::Kernel kernel) {
    Run best = convert(bytes, threads, kernel);
    for (int i = 1; i < repeats; ++i) best.seconds = std::min(best.seconds, convert(bytes, threads, kernel).seconds);
    return best;
}

bool compare(const char* name, const std::vector<std::uint8_t>& bytes, int plain_repeats, int fast_repeats,
             unsigned threads, qdp::Kernel kernel) {
    const qdp::Input input{bytes.data(), static_cast<std::int32_t>(bytes.size())};
    const Run plain = best_of(plain_repeats, bytes, 1, qdp::Kernel::plain);
    const Run fast = best_of(fast_repeats, bytes, threads, kernel);
    const auto passes = std::count(plain.report.begin(), plain.report.end(), '\n') - 2;
    std::printf("%s: %d samples, %ld passes and the final one\n", name, input.samples(), static_cast<long>(passes));
    std::printf("  plain, 1 thread:            %10.3f ms  (best of %d)\n", plain.seconds * 1e3, plain_repeats);
    std::printf("  shipped, %2u threads, %-6s %10.3f ms  (best of %d)\n", threads, qdp::kernel_name(kernel),
                fast.seconds * 1e3, fast_repeats);
    std::printf("  ratio plain/shipped:        %10.2f\n", plain.seconds / fast.seconds);
    if (input.samples() > 0) {
        const double pairs = static_cast<double>(input.samples()) * static_cast<double>(passes);
        std::printf("  per sample and gain: plain %.2f ns, shipped %.3f ns of wall time\n", plain.seconds / pairs * 1e9,
                    fast.seconds / pairs * 1e9);
    }
    const bool same = plain.report == fast.report && plain.file == fast.file;
    std::printf("  report and file identical:  %s\n", same ? "yes" : "NO");
    return same;
}

// Where the shipped run's time goes: each stage of the search and the final
// pass, in one more run (the best of three).
class TimedEvaluator : public qdp::Evaluator {
public:
    explicit TimedEvaluator(qdp::Evaluator& inner) : inner_(inner) {}
    void evaluate(std::span<const double> gains, std::span<qdp::Measure> results) override {
        const auto start = std::chrono::steady_clock::now();
        inner_.evaluate(gains, results);
        stages.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        sizes.push_back(gains.size());
    }
    qdp::Measure exact(double gain) override {
        const auto start = std::chrono::steady_clock::now();
        const qdp::Measure result = inner_.exact(gain);
        exact_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result;
    }
    std::vector<double> stages;
    double exact_seconds = 0.0;
    std::vector<std::size_t> sizes;

private:
    qdp::Evaluator& inner_;
};

void breakdown(const std::vector<std::uint8_t>& bytes, unsigned threads, qdp::Kernel kernel) {
    const qdp::Input input{bytes.data(), static_cast<std::int32_t>(bytes.size())};
    const std::vector<std::string> words = {"bench"};
    std::vector<double> best_stages;
    std::vector<std::size_t> sizes;
    double best_final = 0.0, best_total = 0.0, best_exact = 0.0;
    int exact_passes = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        const auto start = std::chrono::steady_clock::now();
        qdp::FastEvaluator fast(input, threads, kernel);
        TimedEvaluator timed(fast);
        const qdp::SearchResult best = qdp::search(timed);
        const auto searched = std::chrono::steady_clock::now();
        const std::vector<std::uint8_t> file = qdp::encode_file(
            input, best.bestfactor, words, kernel, qdp::payload_chunks(input.samples(), fast.threads()),
            [&](std::size_t count, const std::function<void(std::size_t)>& item) { fast.run(count, item); });
        const auto done = std::chrono::steady_clock::now();
        const double total = std::chrono::duration<double>(done - start).count();
        if (repeat == 0 || total < best_total) {
            best_total = total;
            best_stages = timed.stages;
            sizes = timed.sizes;
            best_final = std::chrono::duration<double>(done - searched).count();
            best_exact = timed.exact_seconds;
            exact_passes = static_cast<int>(fast.exact_passes());
        }
    }
    std::printf("  where the shipped run's time goes (the fastest of 3 runs, %.1f ms):\n", best_total * 1e3);
    for (std::size_t i = 0; i < best_stages.size(); ++i)
        std::printf("    stage %2zu, %2zu gains:  %8.2f ms\n", i + 1, sizes[i], best_stages[i] * 1e3);
    // Exact passes beside the bounded ones: those foreseen run within the
    // stages; the time is what the search waited for them besides.
    std::printf("    exact passes: %d, waited for after the stages: %.2f ms\n", exact_passes, best_exact * 1e3);
    std::printf("    final pass:           %8.2f ms\n", best_final * 1e3);
}

struct ModeRun {
    double seconds = 0.0;
    qdp::SearchResult result;
    std::vector<std::uint8_t> file;
};

ModeRun run_mode(const std::vector<std::uint8_t>& bytes, unsigned threads, qdp::Kernel kernel, bool optimal) {
    const qdp::Input input{bytes.data(), static_cast<std::int32_t>(bytes.size())};
    const std::vector<std::string> words = {"bench"};
    ModeRun run;
    const auto start = std::chrono::steady_clock::now();
    run.result = qdp::convert_input(run.file, input, words, threads, kernel, {}, optimal);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// The SNR of the file's levels as the decoder plays them at `gain`: each
// decoded sample taken back to the one level that decodes to it.
bool decoded_snr(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& file, double gain,
                 double& snr) {
    const qdp::Input input{bytes.data(), static_cast<std::int32_t>(bytes.size())};
    const std::array<std::int16_t, qdp::kLevels> table = qdp::sample_table(gain);
    std::vector<int> levels;
    qdp::decode_payload(std::span<const std::uint8_t>(file).subspan(qdp::kHeaderSize), [&](int level) {
        const std::int16_t sample = table[static_cast<std::size_t>(level)];
        int back = -1;
        for (int l = 0; l < qdp::kLevels; ++l)
            if (table[static_cast<std::size_t>(l)] == sample) back = back == -1 ? l : -2;
        levels.push_back(back);
    });
    if (levels.size() < static_cast<std::size_t>(input.samples())) return false;
    double signal = 0.0;
    double noise = 0.0;
    const std::uint8_t* p = input.first_sample();
    for (std::int32_t i = 0; i < input.samples(); ++i, p += 2) {
        const int level = levels[static_cast<std::size_t>(i)];
        if (level < 0) return false;  // two levels decode alike at this gain
        const double c = qdp::scaled_sample(qdp::read_sample(p), gain);
        signal = qdp::add_square(signal, c);
        noise = qdp::add_square(noise, qdp::level_error(level, c));
    }
    snr = qdp::snr_db(signal, noise);
    return true;
}

// The optimal mode beside the standard one, each the best of `repeats`.
bool optimal_against_standard(const std::vector<std::uint8_t>& bytes, unsigned threads, qdp::Kernel kernel,
                              int repeats) {
    ModeRun standard = run_mode(bytes, threads, kernel, false);
    ModeRun optimal = run_mode(bytes, threads, kernel, true);
    for (int i = 1; i < repeats; ++i) {
        standard.seconds = std::min(standard.seconds, run_mode(bytes, threads, kernel, false).seconds);
        optimal.seconds = std::min(optimal.seconds, run_mode(bytes, threads, kernel, true).seconds);
    }
    std::printf("--optimal against the standard mode, %u threads, %s (best of %d):\n", threads,
                qdp::kernel_name(kernel), repeats);
    std::printf("  standard: %10.3f ms  final snr %.2f, %zu bytes\n", standard.seconds * 1e3, standard.result.bestsnr,
                standard.file.size());
    std::printf("  optimal:  %10.3f ms  final snr %.2f, %zu bytes\n", optimal.seconds * 1e3, optimal.result.bestsnr,
                optimal.file.size());
    std::printf("  ratio optimal/standard: %.2f\n", optimal.seconds / standard.seconds);
    double snr = 0.0;
    const bool decoded = decoded_snr(bytes, optimal.file, optimal.result.bestfactor, snr);
    const bool same =
        decoded && (snr == optimal.result.bestsnr || (std::isnan(snr) && std::isnan(optimal.result.bestsnr)));
    std::printf("  decoded at the final gain: snr %.17g, the reported %.17g: %s\n", snr, optimal.result.bestsnr,
                same ? "equal" : "DIFFERENT");
    return same;
}

// The long sounds, made on demand (a 10-minute one is 53 MB).
struct LongSound {
    const char* name;
    std::vector<std::uint8_t> (*make)(std::uint32_t);
    std::uint32_t seconds;
};
constexpr LongSound kLongSounds[] = {
    {"music60", qdpbench::music, 60},     {"speech", qdpbench::speech, 540},  {"quiet", qdpbench::quiet_music, 600},
    {"clicks", qdpbench::clicks, 600},    {"music", qdpbench::music, 600},
};

const LongSound* long_sound(const char* name) {
    for (const LongSound& s : kLongSounds)
        if (std::strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

bool write_file(const char* name, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(name, "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(name);
        return false;
    }
    return true;
}

bool long_runs(const char* only, unsigned threads, qdp::Kernel kernel) {
    bool same = true;
    for (const LongSound& s : kLongSounds) {
        if (only != nullptr && std::strcmp(only, s.name) != 0) continue;
        std::printf("%s (%u s):\n", s.name, s.seconds);
        same = optimal_against_standard(s.make(s.seconds), threads, kernel, s.seconds > 60 ? 1 : 3) && same;
        std::fflush(stdout);
    }
    return same;
}

bool gain_times(const LongSound& s, int argc, char** argv, qdp::Kernel kernel) {
    const std::vector<std::uint8_t> bytes = s.make(s.seconds);
    const qdp::Input input{bytes.data(), static_cast<std::int32_t>(bytes.size())};
    std::vector<double> gains;
    for (int i = 0; i < argc; ++i) gains.push_back(std::strtod(argv[i], nullptr));
    if (gains.empty()) gains = qdp::first_stage_gains();
    for (double gain : gains) {
        qdp::Measure m[1];
        const double g[1] = {gain};
        const auto start = std::chrono::steady_clock::now();
        qdp::measure_optimal_group(kernel, input, g, m, {}, true);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("  gain %-12.9g %9.1f ms  snr %.3f  error %.3g%s\n", gain, seconds * 1e3, m[0].snr, m[0].error,
                    qdp::rough_pass_unsure(gain) ? "  (exact at once)" : "");
        std::fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned threads = qdp::available_cores();
    const qdp::Kernel kernel = qdp::best_kernel();
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0 && long_sound(argv[2]) != nullptr) {
        const LongSound& s = *long_sound(argv[2]);
        return write_file(argv[3], s.make(s.seconds)) ? 0 : 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--gains") == 0 && long_sound(argv[2]) != nullptr)
        return gain_times(*long_sound(argv[2]), argc - 3, argv + 3, kernel) ? 0 : 1;
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--long") == 0 &&
        (argc == 2 || long_sound(argv[2]) != nullptr))
        return long_runs(argc == 3 ? argv[2] : nullptr, threads, kernel) ? 0 : 1;
    const std::vector<std::uint8_t> sound = qdpbench::music(60);
    if (argc == 3 && std::strcmp(argv[1], "--write") == 0) return write_file(argv[2], sound) ? 0 : 1;
    if (argc != 1) {
        std::fprintf(stderr, "usage: run_bench [--write FILE | --long [NAME] | --write NAME FILE]\n");
        return 2;
    }
    bool same = compare("60 s at 44.1 kHz", sound, 1, 3, threads, kernel);
    breakdown(sound, threads, kernel);
    same = optimal_against_standard(sound, threads, kernel, 3) && same;
    // One sample of -440: all 19 stages.
    std::vector<std::uint8_t> one(sound.begin(), sound.begin() + 44);
    one.push_back(0x48);
    one.push_back(0xFE);
    same = compare("one sample", one, 200, 200, threads, kernel) && same;
    return same ? 0 : 1;
}
