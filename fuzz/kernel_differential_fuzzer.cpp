// Inputs and gains built from the fuzzer's bytes, and every fast path held
// to the plain code it must match bit for bit: each pass kernel this
// processor runs against the plain pass, each trellis kernel against the
// plain trellis (survivors, noises and decisions, in one task and in
// chunks), the chunked final pass against a whole one, and the encoder's
// file against what the reader makes of it.
//
// The bytes: a flags byte, a gain count, nine bytes a gain, then sample
// records of three bytes (see Recipe); a record can repeat its sample, so
// that short inputs reach the long sums where the rounding shortcuts break.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "standard/encoder.h"
#include "standard/fastpass.h"
#include "kernels/kernels.h"
#include "kernels/lanes.h"
#include "optimal/trellis.h"
#include "qdp/qdp.h"
#include "qdpformat/qdpformat.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Enough for several trellis blocks and the final pass's chunks, and short
// enough that a whole search stays quick.
constexpr std::size_t kMostSamples = 2500;

// A finding says what differed before it stops the run; the message is
// made only then (most checks are per sample and level).
template <class What>
void check(bool condition, What&& what) {
    if (condition) [[likely]]
        return;
    std::fprintf(stderr, "kernel_differential: %s\n", std::string(what()).c_str());
    std::abort();
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::string hex(double x) {
    char text[40];
    std::snprintf(text, sizeof text, "%a", x);
    return text;
}

// Reads the fuzzer's bytes in order; past their end, zeros.
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    bool done() const { return at >= bytes.size(); }
    std::uint8_t next() { return at < bytes.size() ? bytes[at++] : 0; }
};

// A gain from nine bytes: 2^-9 .. 2^9 (the search's range) with a
// significand of any bits (56 of them, rounded), then maybe a hair above
// it (2^-20 .. 2^-51 of it) or an ulp below, or a power of two itself,
// where sums are exact and paths tie.
double make_gain(Reader& in) {
    const int exponent = in.next() % 18 - 9;
    std::uint64_t bits = 0;
    for (int i = 0; i < 7; ++i) bits = bits << 8 | in.next();
    double significand = 1.0 + std::ldexp(static_cast<double>(bits), -56);
    const std::uint8_t shape = in.next();
    if ((shape & 0x3F) == 0x3F) significand = 1.0;
    if ((shape & 0x80) != 0) significand *= 1.0 + std::ldexp(1.0, -20 - (shape & 31));
    double gain = std::ldexp(significand, exponent);
    if ((shape & 0x40) != 0) gain = std::nextafter(gain, 0.0);
    return gain;
}

// A sample record: the mode and repeat count, then two bytes. Modes: the
// bytes as a sample; near -2048, which scales to near level 8's value at
// any gain (small |c|); near a level's value at gain 1 (midpoints at other
// gains); the extremes.
void add_samples(Reader& in, std::vector<std::int16_t>& samples) {
    const std::uint8_t head = in.next();
    const std::uint8_t lo = in.next();
    const std::uint8_t hi = in.next();
    int value = 0;
    switch (head >> 6) {
        case 0: value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8)); break;
        case 1: value = -qdp::kOffset + static_cast<std::int8_t>(lo); break;
        case 2: value = 4096 * (lo % 16) - 32768 + static_cast<std::int8_t>(hi); break;
        default: value = (lo & 1) != 0 ? 32767 : -32768; break;
    }
    value = std::clamp(value, -32768, 32767);
    const int r = head & 0x3F;
    const std::size_t repeat = 1 + static_cast<std::size_t>(r * r);
    for (std::size_t i = 0; i < repeat && samples.size() < kMostSamples; ++i)
        samples.push_back(static_cast<std::int16_t>(value));
}

struct Recipe {
    bool optimal = false;    // the mode encode runs in
    std::size_t chunks = 1;  // the final pass's, and the trellis's pieces
    std::vector<double> gains;
    std::vector<std::int16_t> samples;
    Bytes wav;  // the samples as the converter reads them

    qdp::Input input() const { return {wav.data(), static_cast<std::int32_t>(wav.size())}; }
    const std::uint8_t* first() const { return wav.data() + qdp::kInputHeaderSize; }
};

Bytes wav_bytes(const std::vector<std::int16_t>& samples) {
    Bytes out(qdp::kInputHeaderSize, 0);
    for (std::int16_t s : samples) {
        const auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

Recipe make_recipe(std::span<const std::uint8_t> bytes) {
    Reader in{bytes};
    Recipe recipe;
    const std::uint8_t flags = in.next();
    recipe.optimal = (flags & 1) != 0;
    recipe.chunks = 1 + (flags >> 1) % 9;
    const int count = 1 + in.next() % qdp::lanes::kMaxWidth;
    for (int g = 0; g < count; ++g) recipe.gains.push_back(make_gain(in));
    while (!in.done() && recipe.samples.size() < kMostSamples) add_samples(in, recipe.samples);
    recipe.wav = wav_bytes(recipe.samples);
    return recipe;
}

std::vector<const qdp::KernelEntry*> fast_kernels() {
    std::vector<const qdp::KernelEntry*> kernels;
    for (const qdp::KernelEntry& entry : qdp::kernel_table())
        if (entry.kernel != qdp::Kernel::plain && entry.available()) kernels.push_back(&entry);
    return kernels;
}

// Each pass kernel's measures against the plain pass's, and its final pass,
// whole and in chunks, against the plain payload.
void check_passes(const Recipe& r) {
    const qdp::Input input = r.input();
    std::vector<double> gains;
    for (double g : r.gains)
        if (qdp::fast_gain(g)) gains.push_back(g);
    std::vector<qdp::Measure> plain;
    for (double g : gains) plain.push_back(qdp::measure(input, g));
    const std::size_t bytes = r.samples.size() / 2 + 1;
    for (const qdp::KernelEntry* entry : fast_kernels()) {
        if (entry->measure == nullptr) continue;
        const auto width = static_cast<std::size_t>(entry->width);
        for (std::size_t begin = 0; begin < gains.size(); begin += width) {
            const std::size_t n = std::min(width, gains.size() - begin);
            std::vector<qdp::Measure> results(n);
            qdp::measure_group(entry->kernel, input, std::span(gains).subspan(begin, n), results);
            for (std::size_t g = 0; g < n; ++g) {
                const qdp::Measure& p = plain[begin + g];
                check(same(results[g].snr, p.snr) && results[g].sizeout == p.sizeout, [&] {
                    return std::string(entry->name) + " pass at gain " + hex(gains[begin + g]) + ": snr " +
                           hex(results[g].snr) + " against " + hex(p.snr);
                });
            }
        }
        for (double g : gains) {
            Bytes whole(bytes), chunked(bytes), reference(bytes);
            qdp::Emitter e_plain{reference.data()}, e_whole{whole.data()}, e_chunked{chunked.data()};
            qdp::compress(input, e_plain, g);
            qdp::encode_payload(entry->kernel, input, e_whole, g);
            qdp::encode_payload(entry->kernel, input, e_chunked, g, r.chunks);
            const std::string at = std::string(entry->name) + " final pass at " + hex(g);
            check(e_whole.sizeout == e_plain.sizeout && whole == reference,
                  [&] { return at + ": not the plain payload"; });
            check(e_chunked.sizeout == e_plain.sizeout && chunked == reference,
                  [&] { return at + " in " + std::to_string(r.chunks) + " chunks: not the whole pass's payload"; });
        }
    }
}

// The plain trellis at one gain: its survivors, signal energy and every
// decision (kLevels a sample).
struct PlainTrellis {
    qdp::TrellisState state = qdp::trellis_start();
    double signal = 0.0;
    Bytes from;
};

PlainTrellis plain_trellis(const Recipe& r, double gain) {
    PlainTrellis t;
    t.from.resize(r.samples.size() * qdp::kLevels);
    for (std::size_t i = 0; i < r.samples.size(); ++i) {
        const double c = qdp::scaled_sample(r.samples[i], gain);
        qdp::trellis_step(t.state, c, t.from.data() + i * qdp::kLevels);
        t.signal = qdp::add_square(t.signal, c);
    }
    return t;
}

// One kernel task over every sample at `width` lanes, the gains repeated
// to fill them; with or without its decisions (a task that keeps none
// takes steps near halfway and from exact ties in closed form).
void check_trellis_task(const Recipe& r, const std::vector<PlainTrellis>& plain, const qdp::KernelEntry& entry,
                        void (*trellis)(qdp::lanes::TrellisTask&), std::size_t width, bool decisions) {
    const std::size_t n = r.samples.size();
    std::vector<double> gains(width), signal(width, 0.0), noise(qdp::kLevels * width);
    std::vector<std::int64_t> bits(noise.size(), 0);
    for (std::size_t lane = 0; lane < width; ++lane) gains[lane] = r.gains[lane % r.gains.size()];
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = qdp::trellis_start().noise[i / width];
    Bytes from(n * qdp::kLevels * width);
    qdp::lanes::TrellisTask task;
    task.samples = r.first();
    task.count = static_cast<std::int32_t>(n);
    task.gains = gains.data();
    task.signal = signal.data();
    task.noise = noise.data();
    task.bits = bits.data();
    task.from = decisions ? from.data() : nullptr;
    trellis(task);
    for (std::size_t lane = 0; lane < width; ++lane) {
        const PlainTrellis& p = plain[lane % r.gains.size()];
        const std::string at = std::string(entry.name) + " trellis, " + std::to_string(width) + " lanes" +
                               (decisions ? "" : " without decisions") + ", lane " + std::to_string(lane) + " at " +
                               hex(gains[lane]);
        check(signal[lane] == p.signal, [&] { return at + ": signal energy"; });
        for (std::size_t l = 0; l < qdp::kLevels; ++l) {
            check(noise[l * width + lane] == p.state.noise[l], [&] {
                return at + ": noise at level " + std::to_string(l) + " " + hex(noise[l * width + lane]) + " against " +
                       hex(p.state.noise[l]);
            });
            check(bits[l * width + lane] == p.state.bits[l],
                  [&] { return at + ": bits at level " + std::to_string(l); });
        }
        for (std::size_t k = 0; k < n * qdp::kLevels && decisions; ++k)
            check(from[k * width + lane] == p.from[k],
                  [&] { return at + ": decision at sample " + std::to_string(k / qdp::kLevels); });
    }
}

// Each trellis kernel against the plain trellis: its rows' tasks, the pass
// in pieces (the lanes' snapshots carried across), the search's rough
// measures, and the final pass's path, in one pass and in blocks from the
// search's checkpoints.
void check_trellis(const Recipe& r) {
    std::vector<PlainTrellis> plain;
    for (double g : r.gains) plain.push_back(plain_trellis(r, g));
    const qdp::Input input = r.input();
    const std::size_t n = r.samples.size();
    Bytes plain_path(n);
    qdp::optimal_levels(input, r.gains[0], plain_path);
    std::vector<qdp::Measure> exact;
    for (double g : r.gains) exact.push_back(qdp::measure_optimal(input, g));
    for (const qdp::KernelEntry* entry : fast_kernels()) {
        if (entry->trellis == nullptr) continue;
        for (const bool decisions : {true, false}) {
            check_trellis_task(r, plain, *entry, entry->trellis, static_cast<std::size_t>(entry->width), decisions);
            if (entry->trellis_pair != nullptr) check_trellis_task(r, plain, *entry, entry->trellis_pair, 2, decisions);
        }

        const std::size_t count = std::min(r.gains.size(), static_cast<std::size_t>(entry->width));
        const std::span<const double> gains(r.gains.data(), count);
        std::vector<qdp::TrellisState> states(count, qdp::trellis_start());
        std::vector<double> signals(count, 0.0);
        Bytes from(n * qdp::kLevels);
        const std::size_t piece = n / r.chunks + 1;
        for (std::size_t begin = 0; begin < n; begin += piece) {
            const std::size_t length = std::min(piece, n - begin);
            qdp::trellis_advance(entry->kernel, r.first() + 2 * begin, static_cast<std::int32_t>(length), gains, states,
                                 signals, from.data() + begin * qdp::kLevels);
        }
        const std::string at = std::string(entry->name) + " trellis in pieces of " + std::to_string(piece);
        check(from == plain[0].from, [&] { return at + ": decisions"; });
        // And in the same pieces keeping no decisions.
        std::vector<qdp::TrellisState> undecided(count, qdp::trellis_start());
        std::vector<double> undecided_signals(count, 0.0);
        for (std::size_t begin = 0; begin < n; begin += piece)
            qdp::trellis_advance(entry->kernel, r.first() + 2 * begin,
                                 static_cast<std::int32_t>(std::min(piece, n - begin)), gains, undecided,
                                 undecided_signals);
        for (std::size_t g = 0; g < count; ++g) {
            check(signals[g] == plain[g].signal, [&] { return at + ": signal energy"; });
            check(states[g].noise == plain[g].state.noise && states[g].bits == plain[g].state.bits,
                  [&] { return at + ": survivors at " + hex(gains[g]); });
            check(undecided_signals[g] == plain[g].signal && undecided[g].noise == plain[g].state.noise &&
                      undecided[g].bits == plain[g].state.bits,
                  [&] { return at + ", no decisions: survivors at " + hex(gains[g]); });
        }

        std::vector<qdp::Measure> measures(count);
        std::vector<qdp::TrellisCheckpoints> points(count);
        qdp::measure_optimal_group(entry->kernel, input, gains, measures, points, true);
        for (std::size_t g = 0; g < count; ++g) {
            const std::string m = std::string(entry->name) + " rough optimal measure at " + hex(gains[g]);
            check(measures[g].sizeout == exact[g].sizeout, [&] { return m + ": size"; });
            if (std::isfinite(exact[g].snr) && measures[g].error > 0.0)
                check(std::fabs(measures[g].snr - exact[g].snr) <= measures[g].error,
                      [&] { return m + ": snr beyond its bound"; });
            else
                check(same(measures[g].snr, exact[g].snr),
                      [&] { return m + ": snr " + hex(measures[g].snr) + " against " + hex(exact[g].snr); });
        }
        Bytes path(n), blocks(n);
        qdp::optimal_levels(input, r.gains[0], path, entry->kernel);
        qdp::optimal_levels(input, r.gains[0], blocks, entry->kernel, points.data());
        check(path == plain_path, [&] { return std::string(entry->name) + ": the final pass's path"; });
        check(blocks == plain_path, [&] { return std::string(entry->name) + ": the path from the checkpoints"; });
    }
}

// The levels the standard pass plays.
Bytes standard_path(const Recipe& r, double factor) {
    Bytes levels;
    int level = qdp::kStartLevel;
    for (std::int16_t s : r.samples) {
        level += qdp::quantiz(qdp::target_level(qdp::scaled_sample(s, factor)) - level);
        levels.push_back(static_cast<std::uint8_t>(level));
    }
    return levels;
}

// The encoder's file read back: it decodes whole, its codes play the path
// of its mode at the gain chosen, and that path's SNR, summed exactly, is
// the one reported.
void check_encode(const Recipe& r) {
    qdp::EncodeOptions options;
    options.optimal = r.optimal;
    options.threads = 1;
    const qdp::Encoded encoded = qdp::encode(r.samples, options);
    const qdp::QdpFile file = qdp::read_qdp(encoded.file);
    const std::string mode = r.optimal ? "optimal encode" : "standard encode";
    check(file.decodable(), [&] { return mode + ": the file does not decode"; });
    check(file.payload.size() == static_cast<std::size_t>(encoded.payload_size),
          [&] { return mode + ": payload size"; });
    Bytes levels;
    qdp::decode_payload(file.payload, [&](int level) { levels.push_back(static_cast<std::uint8_t>(level)); });
    const std::size_t n = r.samples.size();
    // The flush's zero differences fill the last byte: one to four more.
    check(levels.size() > n && levels.size() <= n + 4,
          [&] { return mode + ": " + std::to_string(levels.size()) + " codes for " + std::to_string(n) + " samples"; });
    const int last = n == 0 ? qdp::kStartLevel : levels[n - 1];
    for (std::size_t i = n; i < levels.size(); ++i)
        check(levels[i] == last, [&] { return mode + ": the flush moves the level"; });
    levels.resize(n);
    Bytes expected(n);
    if (r.optimal)
        qdp::optimal_levels(r.input(), encoded.factor, expected);
    else
        expected = standard_path(r, encoded.factor);
    check(levels == expected, [&] { return mode + ": the codes are not the path at " + hex(encoded.factor); });
    double signal = 0.0, noise = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = qdp::scaled_sample(r.samples[i], encoded.factor);
        signal = qdp::add_square(signal, c);
        noise = qdp::add_square(noise, qdp::level_error(levels[i], c));
    }
    const double snr = qdp::snr_db(signal, noise);
    if (!std::isnan(snr))
        check(snr == encoded.snr,
              [&] { return mode + ": reported snr " + hex(encoded.snr) + ", the file's " + hex(snr); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Recipe recipe = make_recipe(std::span<const std::uint8_t>(data, size));
    check_passes(recipe);
    check_trellis(recipe);
    check_encode(recipe);
    return 0;
}
