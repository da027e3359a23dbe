/*
 * Builds the benchmark sounds sample by sample from wrapping 32-bit phase counters and seeded
 * random draws. speech, quiet_music and clicks collect 32-bit samples and pass them to wav_of,
 * which clips and serialises them, while music writes its bytes directly. quiet_music reads its
 * background back out of music's finished WAV, so a change to music changes both. Within a sound,
 * adding, dropping or reordering a random draw alters what follows it, and timings stop being
 * comparable.
 */
#include "input.h"

#include "tools/wav.h"

namespace qdpbench {

namespace {

void put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

// -32768..32767 from a 32-bit phase.
std::int32_t triangle(std::uint32_t phase) {
    // The top 17 bits give a ramp of 0 to 131071. The first half climbs from -32768 to 32767 and
    // the second falls back, so 65535 and 65536 both give 32767 and the wave has no jump, even
    // where the phase wraps.
    const auto ramp = static_cast<std::int32_t>(phase >> 15);
    return ramp < 65536 ? ramp - 32768 : 98303 - ramp;
}

constexpr std::uint32_t kRate = 44100;

struct Lcg {
    std::uint64_t state;
    // 0 .. range - 1.
    std::uint32_t next(std::uint32_t range) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Uses the upper 31 bits, since the low bits of such a generator repeat with short
        // periods. The range must not be zero.
        return static_cast<std::uint32_t>((state >> 33) % range);
    }
};

std::vector<std::uint8_t> wav_of(const std::vector<std::int32_t>& samples) {
    const auto header = qdp::wav_header(static_cast<std::int64_t>(samples.size()), kRate);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.reserve(header.size() + 2 * samples.size());
    for (std::int32_t s : samples) {
        const std::int32_t clamped = s > 32767 ? 32767 : (s < -32768 ? -32768 : s);
        // The mask keeps the two's complement low half, written low byte first: -440 becomes 48
        // FE.
        put(out, static_cast<std::uint32_t>(clamped) & 0xFFFF, 2);
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> speech(std::uint32_t seconds) {
    const std::uint32_t n = kRate * seconds;
    std::vector<std::int32_t> s;
    s.reserve(n);
    Lcg rng{7};
    std::uint32_t pitch = 0, formant1 = 0, formant2 = 0;
    while (s.size() < n) {
        // A word of 1 to 4 syllables of 120 to 250 ms, then 150 to 700 ms of silence.
        const std::uint32_t syllables = 1 + rng.next(4);
        for (std::uint32_t k = 0; k < syllables; ++k) {
            const std::uint32_t length = kRate / 8 + rng.next(kRate / 8);
            const std::uint32_t f0 = 100 + rng.next(120);
            const std::uint32_t f1 = 400 + rng.next(600), f2 = 1000 + rng.next(1400);
            const std::int64_t loud = 3000 + rng.next(9000);
            for (std::uint32_t i = 0; i < length && s.size() < n; ++i) {
                // A frequency f advances the phase by f * 2^32 / 44100 per sample, so unsigned
                // overflow is exactly one cycle. The 64-bit shift is needed because f << 32 does
                // not fit 32 bits. The phases carry over between syllables.
                pitch += static_cast<std::uint32_t>((std::uint64_t{f0} << 32) / kRate);
                formant1 += static_cast<std::uint32_t>((std::uint64_t{f1} << 32) / kRate);
                formant2 += static_cast<std::uint32_t>((std::uint64_t{f2} << 32) / kRate);
                // The syllable's envelope rises and falls linearly.
                const std::int64_t env = i < length / 2 ? i : length - i;
                const std::int64_t buzz = 32768 - static_cast<std::int64_t>(pitch >> 16) / 2;  // a falling saw
                const std::int64_t tone = (2 * triangle(formant1) + triangle(formant2)) / 3;
                // buzz stays within 1 to 32768, so it scales the tone without flipping its sign.
                // Each product is divided only after multiplying, or the integer fractions would
                // truncate to zero.
                const std::int64_t v = buzz * tone / 32768 * loud / 32768 * env / (length / 2);
                s.push_back(static_cast<std::int32_t>(v + static_cast<std::int64_t>(rng.next(61)) - 30));
            }
        }
        const std::uint32_t pause = kRate * 3 / 20 + rng.next(kRate * 11 / 20);
        for (std::uint32_t i = 0; i < pause && s.size() < n; ++i) s.push_back(0);
    }
    return wav_of(s);
}

std::vector<std::uint8_t> quiet_music(std::uint32_t seconds) {
    const std::vector<std::uint8_t> loud = music(seconds);
    const std::uint32_t n = kRate * seconds;
    std::vector<std::int32_t> s(n);
    // About 1/128 of music()'s level, whose RMS is near -10 dB.
    for (std::uint32_t i = 0; i < n; ++i) {
        // Skips the 44-byte header; the int16_t cast on the next line restores the sign before the
        // division.
        const std::size_t at = 44 + 2 * static_cast<std::size_t>(i);
        s[i] = static_cast<std::int16_t>(loud[at] | (loud[at + 1] << 8)) / 128;
    }
    // Every 2 to 8 s a hit: a 2 ms burst that peaks near -3 dB and decays
    // as a square.
    Lcg rng{11};
    const std::uint32_t length = kRate / 500;
    for (std::uint32_t i = kRate; i < n; i += 2 * kRate + rng.next(6 * kRate)) {
        for (std::uint32_t j = 0; j < length && i + j < n; ++j) {
            const std::int64_t left = length - j;
            // With length 88, the envelope starts at 23200 and is 5800 halfway, at j = 44. Added
            // to a background of at most 256, it stays below clipping.
            const std::int64_t env = 23200 * left * left / (std::int64_t{length} * length);
            const std::int64_t noise = static_cast<std::int64_t>(rng.next(2001)) - 1000;
            s[i + j] += static_cast<std::int32_t>(env * noise / 1000);
        }
    }
    return wav_of(s);
}

std::vector<std::uint8_t> clicks(std::uint32_t seconds) {
    const std::uint32_t n = kRate * seconds;
    std::vector<std::int32_t> s(n, 0);
    Lcg rng{13};
    for (std::uint32_t i = kRate / 3; i < n; i += kRate / 4 + rng.next(kRate)) {
        // The cast comes before the subtraction, which would otherwise wrap in unsigned
        // arithmetic.
        s[i] = static_cast<std::int32_t>(rng.next(40001)) - 20000;
    }
    return wav_of(s);
}

std::vector<std::uint8_t> music(std::uint32_t seconds) {
    const std::uint32_t n = kRate * seconds;
    const auto header = qdp::wav_header(n, kRate);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.reserve(header.size() + 2 * static_cast<std::size_t>(n));

    // Note steps in millihertz-free form: phase increments per sample.
    constexpr std::uint32_t kSteps[] = {25480000, 28600000, 32110000, 34020000, 38190000, 42870000, 48120000, 50980000};
    std::uint32_t phase[3] = {0, 0, 0};
    std::uint64_t random = 12345;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t beat = i / (kRate / 4);
        std::int64_t mix = 0;
        for (std::uint32_t v = 0; v < 3; ++v) {
            // Notes change each quarter second, and the shift drops each further voice an octave.
            // At beat 1 the voices take steps 3, 1 and 7.
            phase[v] += kSteps[(beat * (v + 3) + v * 5) % 8] >> v;
            // Loudness rises and falls over each two-second phrase.
            const std::int64_t phrase = static_cast<std::int64_t>(i % (2 * kRate));
            const std::int64_t loudness = 2 * kRate - phrase > phrase ? phrase : 2 * kRate - phrase;
            // The added kRate / 4 keeps the voices audible at phrase ends: the first voice's
            // factor runs from 0.125 to 0.625. At the peak the three factors sum to about 1.35,
            // hence the clamp below.
            mix += triangle(phase[v]) * (loudness + kRate / 4) / (static_cast<std::int64_t>(kRate) * (v + 2));
        }
        random = random * 6364136223846793005ULL + 1442695040888963407ULL;
        // Noise of -512 to 511, taken from higher bits than Lcg::next uses, so swapping in Lcg
        // would change the sound.
        mix += static_cast<std::int64_t>((random >> 52) & 0x3FF) - 512;
        if (mix > 32767) mix = 32767;
        if (mix < -32768) mix = -32768;
        put(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(mix)) & 0xFFFF, 2);
    }
    return out;
}

}  // namespace qdpbench
