// qdpack --decode: sound files of other formats, made here with libsndfile,
// decoded into the very file the default mode writes where nothing needs
// converting; mixing, resampling and clipping; its errors; and the default
// mode's warnings that point to it.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "qdp/qdp.h"
#include "support.h"
#include "qdpack/decode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qdptest::read_file;
using qdptest::ToolRun;
using qdptest::write_file;

ToolRun qdpack(const qdptest::ScratchDir& dir, const std::vector<std::string>& args, const std::string& prefix = "") {
    return qdptest::run_tool(QDPACK_BIN, dir, args, prefix);
}

// A sound with some of everything: the extremes of the 16-bit range, silence,
// and a wandering signal between.
std::vector<std::int16_t> some_sound() {
    std::vector<std::int16_t> samples{-32768, 32767, 0, -1, 1};
    qdptest::Lcg random(7);
    int value = 0;
    for (int i = 0; i < 12000; ++i) {
        value = std::clamp(value + static_cast<int>(random.next() % 3001) - 1500, -32768, 32767);
        samples.push_back(static_cast<std::int16_t>(value));
    }
    return samples;
}

// Writes `frames` (interleaved, `channels` to a frame) with libsndfile:
// 16-bit values shifted up to its 32-bit scale for an integer format, and
// divided by 32768 for a float one, so that every format holds the same
// sound exactly.
void write_sound(const std::string& path, int format, int channels, int rate, const std::vector<std::int16_t>& frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sound = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
    const auto count = static_cast<sf_count_t>(frames.size()) / channels;
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
        std::vector<float> values;
        for (const std::int16_t s : frames) values.push_back(static_cast<float>(s) / 32768.0f);
        EXPECT_EQ(sf_writef_float(sound, values.data(), count), count);
    } else {
        std::vector<int> values;
        for (const std::int16_t s : frames) values.push_back(s * 65536);
        EXPECT_EQ(sf_writef_int(sound, values.data(), count), count);
    }
    sf_close(sound);
}

// The plain WAV file with a LIST chunk between its 'fmt ' and 'data' chunks.
Bytes with_list_chunk(const Bytes& plain) {
    const Bytes list{'L', 'I', 'S', 'T', 12, 0, 0, 0, 'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 0, 0, 0, 0};
    Bytes bytes(plain.begin(), plain.begin() + 36);
    bytes.insert(bytes.end(), list.begin(), list.end());
    bytes.insert(bytes.end(), plain.begin() + 36, plain.end());
    const auto riff = static_cast<std::uint32_t>(bytes.size() - 8);
    for (int i = 0; i < 4; ++i) bytes[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riff >> (8 * i));
    return bytes;
}

std::vector<std::int16_t> doubled(const std::vector<std::int16_t>& mono) {
    std::vector<std::int16_t> stereo;
    for (const std::int16_t s : mono) stereo.insert(stereo.end(), {s, s});
    return stereo;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Where nothing needs converting, --decode writes the default mode's file of
// the plain WAV byte for byte, and the same report but for the input's name
// and length; it tells what it mixed, and never resamples without --rate.
TEST(Decode, WritesTheDefaultModesFileWhereNothingNeedsConverting) {
    qdptest::ScratchDir dir;
    const std::vector<std::int16_t> samples = some_sound();
    const Bytes plain = qdptest::wav_bytes(samples);
    write_file(dir / "plain.wav", plain);
    const ToolRun expected = qdpack(dir, {"plain.wav", "plain.qdp", "a", "tune"});
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_EQ(expected.err, "");
    const Bytes expected_file = read_file(dir / "plain.qdp");
    const std::string converting = "converting plain.wav, original size " + std::to_string(plain.size());

    struct Case {
        const char* name;
        int format;  // 0: written by hand
        int channels;
        const char* via;  // a prefix that pipes the file in as "-"
    };
    const Case cases[] = {
        {"plain.wav", 0, 1, ""},
        {"list.wav", 0, 1, ""},
        {"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, ""},
        {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, ""},
        {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, ""},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, ""},
        {"extensible.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 1, ""},
        {"rf64.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 2, ""},
        {"sound.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, ""},
        {"lossless.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, ""},
        {"piped.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, "cat piped.flac |"},
    };
    write_file(dir / "list.wav", with_list_chunk(plain));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.format != 0)
            write_sound(dir / c.name, c.format, c.channels, 22050, c.channels == 2 ? doubled(samples) : samples);
        const bool piped = *c.via != '\0';
        const ToolRun run = qdpack(dir, {"--decode", piped ? "-" : c.name, "out.qdp", "a", "tune"}, c.via);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(dir / "out.qdp"), expected_file);
        const std::string name = piped ? "-" : c.name;
        EXPECT_EQ(run.out,
                  replaced(expected.out, converting,
                           "converting " + name + ", original size " + std::to_string(read_file(dir / c.name).size())));
        EXPECT_NE(run.err.find("qdpack: decoding "), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("mixed to mono") != std::string::npos, c.channels == 2) << run.err;
        EXPECT_EQ(run.err.find("resampled"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    }
}

// A tone's samples: `seconds` of `hz` at `rate`, at `amplitude` of full scale.
std::vector<std::int16_t> tone(double hz, int rate, double seconds, double amplitude) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
    return samples;
}

// Two channels, the right one with noise of up to `noise` units: the frames,
// their mean on libsndfile's scale, and that mean rounded as the decoder
// rounds it.
struct Stereo {
    std::vector<std::int16_t> frames;
    std::vector<double> mono;
    std::vector<std::int16_t> mean;
};
Stereo stereo(const std::vector<std::int16_t>& left, const std::vector<std::int16_t>& right, int noise,
              std::uint64_t seed) {
    Stereo sound;
    qdptest::Lcg random(seed);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto noisy =
            static_cast<std::int16_t>(right[i] + static_cast<int>(random.next() % static_cast<std::uint32_t>(2 * noise + 1)) - noise);
        sound.frames.insert(sound.frames.end(), {left[i], noisy});
        sound.mono.push_back((left[i] / 32768.0 + noisy / 32768.0) / 2.0);
        sound.mean.push_back(static_cast<std::int16_t>(std::lround((left[i] + noisy) / 2.0)));
    }
    return sound;
}

// The frequency from the rising zero crossings of samples[from, to).
double crossing_frequency(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to, int rate) {
    std::size_t first = 0, last = 0, rising = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (rising++ == 0) first = i;
            last = i;
        }
    return static_cast<double>(rising - 1) * rate / static_cast<double>(last - first);
}

double rms_db(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return 10 * std::log10(sum / static_cast<double>(to - from));
}

std::vector<std::int16_t> samples_of(const qdp::ByteBuffer& plain) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = qdp::kInputHeaderSize; i + 1 < plain.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(plain.data()[i] | plain.data()[i + 1] << 8));
    return samples;
}

// The channels' mean, rounded, and the values past full scale clipped (a
// float file may hold them), with a count of them.
TEST(Decode, MixesRoundsAndClips) {
    qdptest::ScratchDir dir;
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* sound = sf_open((dir / "in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(sound, nullptr);
    // Frames: the mean of 1 and 2 is 1.5, rounded away from zero; of 3 and
    // -6, -1.5; full scale and beyond; NaN in a channel.
    const float unit = 1.0f / 32768.0f;
    const std::vector<float> frames{1 * unit,      2 * unit, 3 * unit,   -6 * unit, 1.0f,  1.0f,
                                    -1.0f,         -1.0f,    1.5f,       1.5f,      -2.0f, 0.0f,
                                    std::nanf(""), 0.0f,     100 * unit, 101 * unit};
    ASSERT_EQ(sf_writef_float(sound, frames.data(), 8), 8);
    sf_close(sound);

    qdp::SoundInput input(dir / "in.wav");
    EXPECT_EQ(input.channels(), 2);
    EXPECT_EQ(input.rate(), 8000);
    std::vector<std::string> facts;
    const qdp::ByteBuffer plain = input.decode(
        0, [&](const std::string& fact, bool warning) { facts.push_back((warning ? "warning: " : "") + fact); });
    const std::vector<std::int16_t> samples = samples_of(plain);
    EXPECT_EQ(samples, (std::vector<std::int16_t>{2, -2, 32767, -32768, 32767, -32768, 0, 101}));
    EXPECT_EQ(facts, (std::vector<std::string>{"2 channels mixed to mono (their mean)",
                                               "warning: 3 samples clipped to the 16-bit range"}));
    // The plain file's header: 16-bit mono at the sound's rate, the samples'
    // length.
    const auto field = [&](std::size_t at) {
        return plain.data()[at] | plain.data()[at + 1] << 8 | plain.data()[at + 2] << 16 | plain.data()[at + 3] << 24;
    };
    EXPECT_EQ(field(22) & 0xFFFF, 1);
    EXPECT_EQ(field(24), 8000);
    EXPECT_EQ(field(34) & 0xFFFF, 16);
    EXPECT_EQ(field(40), 16);
}

// Down to half the rate, a 1 kHz tone keeps its frequency and its level, and
// its length in time; the fact is told.
TEST(Decode, ResamplingKeepsATonesFrequencyAndLevel) {
    qdptest::ScratchDir dir;
    const std::vector<std::int16_t> in = tone(1000, 44100, 2.0, 0.5);
    write_sound(dir / "tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, in);
    qdp::SoundInput input(dir / "tone.wav");
    std::vector<std::string> facts;
    const std::vector<std::int16_t> out =
        samples_of(input.decode(22050, [&](const std::string& fact, bool) { facts.push_back(fact); }));
    EXPECT_EQ(facts, std::vector<std::string>{"resampled from 44100 Hz to 22050 Hz"});
    EXPECT_NEAR(static_cast<double>(out.size()), 44100.0, 2.0);
    // Away from the ends, where the filter starts and stops.
    EXPECT_NEAR(crossing_frequency(out, 2205, 41895, 22050), 1000.0, 0.05);
    EXPECT_NEAR(rms_db(out, 2205, 41895), rms_db(in, 4410, 83790), 0.1);
}

// The 16-bit samples of `mono` (full scale 1) resampled by soxr at once,
// rounded as the decoder rounds them.
std::vector<std::int16_t> resampled_at_once(const std::vector<double>& mono, int from, int to) {
    std::vector<double> out(mono.size() * static_cast<std::size_t>(to) / static_cast<std::size_t>(from) + 1024);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_DOUBLE_PRECISION);
    std::size_t made = 0;
    const soxr_error_t error = soxr_oneshot(from, to, 1, mono.data(), mono.size(), nullptr, out.data(), out.size(),
                                            &made, &io, &quality, nullptr);
    EXPECT_EQ(error, nullptr);
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < made; ++i)
        samples.push_back(static_cast<std::int16_t>(std::clamp(std::round(out[i] * 32768.0), -32768.0, 32767.0)));
    return samples;
}

// A long sound is cut into segments of a fixed number of frames, decoded and
// resampled side by side: the same bytes on any number of threads (one reads
// it as a stream) and from a pipe. Without a rate each sample is its frame's
// mean; with one, the segments join as the whole sound resampled at once,
// but for a rare unit where a cut starts soxr's inner stages at another
// phase (441 frames a step here).
TEST(Decode, LongSoundsMakeTheSameBytesOnAnyNumberOfThreads) {
    qdptest::ScratchDir dir;
    // Over three of the decoder's segments of 2^18 frames.
    constexpr int kRate = 44100;
    const Stereo sound = stereo(tone(1000, kRate, 21.5, 0.4), tone(331, kRate, 21.5, 0.5), 1000, 11);
    const std::vector<double>& mono = sound.mono;
    write_sound(dir / "long.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, kRate, sound.frames);

    const auto untold = [](const std::string&, bool) {};
    const auto decoded = [&](const std::string& name, int rate, unsigned threads) {
        return samples_of(qdp::SoundInput(dir / name).decode(rate, untold, threads));
    };
    for (const int rate : {0, 22050, 48000, 8000}) {
        SCOPED_TRACE(rate);
        const std::vector<std::int16_t> one = decoded("long.flac", rate, 1);
        for (const unsigned threads : {2u, 7u}) EXPECT_EQ(decoded("long.flac", rate, threads), one) << threads;
        if (rate == 0) {
            EXPECT_EQ(one, sound.mean);
            continue;
        }
        const std::vector<std::int16_t> at_once = resampled_at_once(mono, kRate, rate);
        ASSERT_EQ(one.size(), at_once.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < one.size(); ++i) {
            ASSERT_LE(std::abs(one[i] - at_once[i]), 1) << "sample " << i;
            differ += one[i] != at_once[i];
        }
        EXPECT_LT(differ, one.size() / 1000);
    }

    // A pipe is read whole, then cut the same way.
    const ToolRun named = qdpack(dir, {"--decode", "--rate", "22050", "long.flac", "named.qdp"});
    ASSERT_EQ(named.status, 0) << named.err;
    const ToolRun piped = qdpack(dir, {"--decode", "--rate", "22050", "-", "piped.qdp"}, "cat long.flac |");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(read_file(dir / "piped.qdp"), read_file(dir / "named.qdp"));
}

// Far down from a high rate, a segment's overlap must grow with the rate's
// fall, or the filter's reach at the output rate runs past it. Here the
// cuts fall where soxr's inner stages keep their phase (a step is 192 or 24
// frames), so each rate's result is that of the whole sound resampled at
// once, sample for sample, on one thread and on several.
TEST(Decode, ResamplingFarDownFromAHighRateJoinsItsSegments) {
    qdptest::ScratchDir dir;
    constexpr int kRate = 192000;
    // 6 s: over four of the decoder's segments.
    const Stereo sound = stereo(tone(97, kRate, 6.0, 0.4), tone(2711, kRate, 6.0, 0.3), 2000, 5);
    const std::vector<double>& mono = sound.mono;
    write_sound(dir / "high.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, kRate, sound.frames);
    const auto untold = [](const std::string&, bool) {};
    for (const int rate : {1000, 8000}) {
        SCOPED_TRACE(rate);
        const std::vector<std::int16_t> at_once = resampled_at_once(mono, kRate, rate);
        for (const unsigned threads : {1u, 4u}) {
            const std::vector<std::int16_t> got =
                samples_of(qdp::SoundInput(dir / "high.flac").decode(rate, untold, threads));
            ASSERT_EQ(got.size(), at_once.size()) << threads;
            std::size_t differ = 0;
            int worst = 0;
            for (std::size_t i = 0; i < got.size(); ++i) {
                differ += got[i] != at_once[i];
                worst = std::max(worst, std::abs(got[i] - at_once[i]));
            }
            EXPECT_EQ(differ, 0u) << threads << " threads, worst " << worst;
        }
    }
}

// A lossy file converts: the preview of an MP3 of a tone keeps the tone.
TEST(Decode, AnMp3OfAToneKeepsItsFrequency) {
    qdptest::ScratchDir dir;
    write_sound(dir / "tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100,
                doubled(tone(440, 44100, 2.0, 0.8)));
    const ToolRun run = qdpack(dir, {"--decode", "--rate", "22050", "tone.mp3", "tone.qdp"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("qdpack: decoding 'tone.mp3': MPEG"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("qdpack: decoding 'tone.mp3': 2 channels mixed to mono (their mean)\n"), std::string::npos);
    EXPECT_NE(run.err.find("qdpack: decoding 'tone.mp3': resampled from 44100 Hz to 22050 Hz\n"), std::string::npos);
    const std::size_t at = run.out.find("final factor: ");
    ASSERT_NE(at, std::string::npos);
    const std::string gain = run.out.substr(at + 14, run.out.find('\n', at) - at - 14);
    const ToolRun unpack = qdptest::run_tool(QDPUNPACK_BIN, dir, {"--gain", gain, "tone.qdp", "preview.wav"});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    const Bytes preview = read_file(dir / "preview.wav");
    std::vector<std::int16_t> samples;
    for (std::size_t i = qdp::kInputHeaderSize; i + 1 < preview.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(preview[i] | preview[i + 1] << 8));
    ASSERT_GT(samples.size(), 40000u);
    EXPECT_NEAR(crossing_frequency(samples, 4410, 39690, 22050), 440.0, 1.0);
}

// What cannot be decoded, or converted once decoded, is one line and no
// file; a wrong --rate is a wrong command line.
TEST(Decode, Errors) {
    qdptest::ScratchDir dir;
    write_file(dir / "text.wav", Bytes{'n', 'o', 't', ' ', 's', 'o', 'u', 'n', 'd', '\n'});
    write_sound(dir / "ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 22050, tone(440, 22050, 0.1, 0.5));
    // 2,797 s at 1000 Hz: at 384,000 Hz, more samples than a conversion holds.
    write_sound(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 1000, std::vector<std::int16_t>(2797000));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the start of the one line
    };
    // A wrong value is told alone, without the usage.
    const std::string bad_rate = ": the rate is a whole number of hertz from 1000 to 384000, such as 22050 or 22.05k\n";
    const Case cases[] = {
        {{"--decode", "text.wav", "out.qdp"}, 1, "qdpack: cannot decode 'text.wav': Format not recognised\n"},
        {{"--decode", "missing.wav", "out.qdp"}, 1, "qdpack: cannot open 'missing.wav': No such file or directory\n"},
        {{"--decode", "--rate", "384000", "long.wav", "out.qdp"},
         1,
         "qdpack: cannot convert 'long.wav': the decoded sound is longer than the 1073741801 samples a conversion "
         "holds\n"},
        {{"--decode", "ok.wav", "ok.wav"}, 1, "qdpack: cannot write 'ok.wav': it is the input file\n"},
        {{"--rate", "22050", "ok.wav", "out.qdp"},
         2,
         "qdpack: --rate needs --decode: the default mode reads the samples as they are\n"},
        {{"--decode", "--rate", "999", "ok.wav", "out.qdp"},
         2,
         "qdpack: bad --rate '999'" + bad_rate},
        {{"--decode", "--rate=384001", "ok.wav", "out.qdp"},
         2,
         "qdpack: bad --rate '384001'" + bad_rate},
        {{"--decode", "--rate", "22.0505k", "ok.wav", "out.qdp"}, 2, "qdpack: bad --rate '22.0505k'" + bad_rate},
    };
    const Bytes ok = read_file(dir / "ok.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        const ToolRun run = qdpack(dir, c.args);
        EXPECT_EQ(run.status, c.status);
        // The facts of decoding may come before it.
        std::string failure = run.err;
        while (failure.rfind("qdpack: decoding ", 0) == 0) failure.erase(0, failure.find('\n') + 1);
        EXPECT_EQ(failure, c.err);
        EXPECT_EQ(qdptest::listing(dir), (std::vector<std::string>{"long.wav", "ok.wav", "text.wav"}));
        EXPECT_EQ(read_file(dir / "ok.wav"), ok);
    }
    // Leading zeros, the limits themselves, and kilohertz.
    for (const char* rate : {"1000", "0384000", "22050", "22.05k", "8k", "44.1000k"}) {
        const ToolRun run = qdpack(dir, {"--decode", "--rate", rate, "ok.wav", "out.qdp"});
        EXPECT_EQ(run.status, 0) << rate << run.err;
    }
}

// Every line on standard error is the tool's own.
bool all_lines_are_the_tools(const std::string& err) {
    for (std::size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
        if (err.compare(at, 8, "qdpack: ") != 0) return false;
        if (err.find('\n', at) == std::string::npos) return false;
    }
    return true;
}

// A FLAC or PCM file gives its length exactly, so one that decodes short is
// damaged: refused, with how much decoded, and no file, whichever way it
// comes in (the segments side by side, the stream, a pipe). A header that
// claims far more than a conversion holds is decoded, not refused unread.
TEST(Decode, DamagedFilesThatDecodeShortAreRefused) {
    qdptest::ScratchDir dir;
    constexpr int kFrames = 441000;  // 10 s: the segments' way
    const std::vector<std::int16_t> left = tone(440, 44100, 10.0, 0.5);
    std::vector<std::int16_t> frames;
    qdptest::Lcg random(3);
    for (const std::int16_t s : left)
        frames.insert(frames.end(), {s, static_cast<std::int16_t>(static_cast<int>(random.next() % 20001) - 10000)});
    write_sound(dir / "good.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, frames);
    write_sound(dir / "good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, left);
    const Bytes flac = read_file(dir / "good.flac");
    const Bytes wav = read_file(dir / "good.wav");
    const auto part = [](const Bytes& bytes, std::size_t numerator) {
        return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * numerator / 100));
    };
    Bytes flipped = flac;
    flipped[flipped.size() / 2] ^= 0xFF;
    // The total's 36 bits in the stream's header all set: 2^36 - 1.
    Bytes huge = flac;
    huge[21] |= 0x0F;
    std::fill(huge.begin() + 22, huge.begin() + 26, std::uint8_t{0xFF});
    write_file(dir / "flipped.flac", flipped);
    write_file(dir / "cut.flac", part(flac, 46));
    write_file(dir / "cut.wav", part(wav, 50));
    write_file(dir / "huge.flac", huge);

    struct Case {
        const char* name;
        const char* via;
        const char* shown;
        std::string total;
    };
    const std::string all = std::to_string(kFrames);
    const Case cases[] = {
        {"flipped.flac", "", "'flipped.flac'", all},
        {"cut.flac", "", "'cut.flac'", all},
        {"cut.flac", "cat cut.flac |", "standard input", all},
        {"cut.wav", "", "'cut.wav'", all},
        {"huge.flac", "", "'huge.flac'", "68719476735"},
    };
    const std::vector<std::string> files = qdptest::listing(dir);
    for (const Case& c : cases) {
        for (const char* rate : {"0", "22050"}) {
            SCOPED_TRACE(std::string(c.name) + " " + c.via + " " + rate);
            std::vector<std::string> args{"--decode"};
            if (std::string(rate) != "0") args.insert(args.end(), {"--rate", rate});
            args.insert(args.end(), {*c.via ? "-" : c.name, "out.qdp"});
            const ToolRun run = qdpack(dir, args, c.via);
            EXPECT_EQ(run.status, 1);
            const std::string start = std::string("qdpack: cannot decode ") + c.shown + ": the file is damaged: ";
            const std::size_t at = run.err.find(start);
            ASSERT_NE(at, std::string::npos) << run.err;
            const std::string counts = run.err.substr(at + start.size());
            const std::size_t of = counts.find(" of ");
            ASSERT_NE(of, std::string::npos) << run.err;
            EXPECT_LT(std::stoll(counts.substr(0, of)), std::stoll(c.total));
            EXPECT_EQ(counts.substr(of), " of " + c.total + " frames decoded\n");
            EXPECT_EQ(qdptest::listing(dir), files);
        }
    }
    // A writer that could not seek back leaves the data size unknown
    // (0xFFFFFFFF): no claim, and nothing is damaged.
    Bytes streamed = wav;
    std::fill(streamed.begin() + 40, streamed.begin() + 44, std::uint8_t{0xFF});
    write_file(dir / "streamed.wav", streamed);
    for (const char* name : {"good.flac", "good.wav", "streamed.wav"}) {
        const ToolRun run = qdpack(dir, {"--decode", name, "out.qdp"});
        EXPECT_EQ(run.status, 0) << name << run.err;
    }
}

// The MP3 decoder's own complaints never reach standard error; a damaged or
// cut MP3 converts (other tools go on past such frames) with a warning that
// says what was lost and about how much, and one too short for a frame is
// refused for what it is, not as a pipe.
TEST(Decode, LossyDecodersDamageIsToldInTheToolsWords) {
    qdptest::ScratchDir dir;
    std::vector<std::int16_t> noisy = tone(440, 44100, 5.0, 0.3);
    qdptest::Lcg random(9);
    for (std::int16_t& s : noisy) s = static_cast<std::int16_t>(s + static_cast<int>(random.next() % 8001) - 4000);
    write_sound(dir / "good.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 44100, doubled(noisy));
    const Bytes good = read_file(dir / "good.mp3");
    Bytes damaged = good;
    for (std::size_t at = 20000; at < damaged.size(); at += 499) damaged[at] ^= 0xFF;
    write_file(dir / "damaged.mp3", damaged);
    write_file(dir / "cut.mp3", Bytes(good.begin(), good.begin() + 40000));
    write_file(dir / "stub.mp3", Bytes(good.begin(), good.begin() + 600));

    const ToolRun run = qdpack(dir, {"--decode", "damaged.mp3", "damaged.qdp"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(all_lines_are_the_tools(run.err)) << run.err;
    EXPECT_NE(run.err.find("qdpack: warning: 'damaged.mp3': the decoder found "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" damaged places (the first: '"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("each a frame skipped or made silent: about "), std::string::npos) << run.err;

    const ToolRun cut = qdpack(dir, {"--decode", "cut.mp3", "cut.qdp"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_TRUE(all_lines_are_the_tools(cut.err)) << cut.err;
    EXPECT_NE(cut.err.find("qdpack: warning: 'cut.mp3': the sound ends early: "), std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find(" of the 220500 frames its header gives were decoded"), std::string::npos) << cut.err;

    // Ogg pages that fail their check are skipped: the sound ends early.
    write_sound(dir / "good.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, doubled(noisy));
    Bytes pages = read_file(dir / "good.ogg");
    for (std::size_t at = 20000; at < pages.size(); at += 20011) pages[at] ^= 0xFF;
    write_file(dir / "damaged.ogg", pages);
    const ToolRun ogg = qdpack(dir, {"--decode", "damaged.ogg", "ogg.qdp"});
    EXPECT_EQ(ogg.status, 0) << ogg.err;
    EXPECT_NE(ogg.err.find("qdpack: warning: 'damaged.ogg': the sound ends early: "), std::string::npos) << ogg.err;
    EXPECT_NE(ogg.err.find(" skipped (the file is damaged or cut short)\n"), std::string::npos) << ogg.err;

    const ToolRun stub = qdpack(dir, {"--decode", "stub.mp3", "stub.qdp"});
    EXPECT_EQ(stub.status, 1);
    EXPECT_EQ(stub.err,
              "qdpack: cannot decode 'stub.mp3': no sound could be decoded from its 600 bytes (it is cut short or "
              "damaged before its first whole frame)\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "stub.qdp"));

    const ToolRun clean = qdpack(dir, {"--decode", "good.mp3", "good.qdp"});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.err.find("warning"), std::string::npos) << clean.err;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QDPACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QDPACK_SANITIZED 1
#endif
#endif

// Under a cap on its memory, decoding side by side takes as many handles as
// the cap leaves room for, or fails in one line that says how much could
// not be had: never a signal, never a file left. The resampler's memory
// does not grow with the rate's rise: 100 frames at 8 Hz go to 384 kHz
// under a cap.
TEST(Decode, UnderAMemoryCapSucceedsOrFailsCleanly) {
#ifdef QDPACK_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space cap";
#endif
    qdptest::ScratchDir dir;
    const std::vector<std::int16_t> left = tone(440, 44100, 60.0, 0.5);
    std::vector<std::int16_t> frames;
    qdptest::Lcg random(1);
    for (const std::int16_t s : left)
        frames.insert(frames.end(), {s, static_cast<std::int16_t>(static_cast<int>(random.next() % 20001) - 10000)});
    write_sound(dir / "minute.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, frames);
    std::vector<std::int16_t> slow(100);
    for (std::size_t i = 0; i < slow.size(); ++i) slow[i] = static_cast<std::int16_t>(i * 300 % 30000);
    write_sound(dir / "eight.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8, slow);
    const std::vector<std::string> files = qdptest::listing(dir);
    const auto uncapped = [&](std::vector<std::string> args) {
        args.back() = "uncapped.qdp";
        EXPECT_EQ(qdpack(dir, args).status, 0);
        const Bytes file = read_file(dir / "uncapped.qdp");
        std::filesystem::remove(dir / "uncapped.qdp");
        return file;
    };

    struct Case {
        int kilobytes;
        std::vector<std::string> args;
        bool must_succeed;
    };
    const Case cases[] = {
        {20000, {"--decode", "minute.flac", "out.qdp"}, false},
        {40000, {"--decode", "--rate", "22050", "minute.flac", "out.qdp"}, false},
        {100000, {"--decode", "--rate", "22050", "minute.flac", "out.qdp"}, false},
        {150000, {"--decode", "minute.flac", "out.qdp"}, false},
        {200000, {"--decode", "--rate", "22050", "minute.flac", "out.qdp"}, true},
        {300000, {"--decode", "--rate", "22050", "minute.flac", "out.qdp"}, true},
        {200000, {"--decode", "--rate", "384000", "eight.wav", "out.qdp"}, true},
    };
    for (const Case& c : cases) {
        const Bytes expected = uncapped(c.args);
        // The crash this guards against came in about half the runs.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(c.kilobytes) + " kB, " + c.args[c.args.size() - 2]);
            const ToolRun run = qdpack(dir, c.args, "ulimit -v " + std::to_string(c.kilobytes) + ";");
            ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status << " " << run.err;
            if (c.must_succeed) {
                EXPECT_EQ(run.status, 0) << run.err;
            }
            EXPECT_TRUE(all_lines_are_the_tools(run.err)) << run.err;
            if (run.status == 0) {
                // However many handles the cap left room for.
                EXPECT_EQ(read_file(dir / "out.qdp"), expected);
                std::filesystem::remove(dir / "out.qdp");
                continue;
            }
            const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
            EXPECT_NE(last.find(" bytes"), std::string::npos) << last;
            EXPECT_EQ(qdptest::listing(dir), files);
        }
    }
}

// A converter built without the libraries refuses --decode in one line that
// names the packages, before any work; the rest of it works.
TEST(Decode, WithoutTheLibrariesNamesThePackages) {
    qdptest::ScratchDir dir;
    write_file(dir / "in.wav", qdptest::wav_bytes(some_sound()));
    const ToolRun refused = qdptest::run_tool(QDPACK_WITHOUT_DECODE_BIN, dir, {"--decode", "in.wav", "out.qdp"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, std::string("qdpack: cannot decode 'in.wav': ") + qdp::kDecodePackages + "\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(qdptest::listing(dir), std::vector<std::string>{"in.wav"});
    const ToolRun plain = qdptest::run_tool(QDPACK_WITHOUT_DECODE_BIN, dir, {"in.wav", "out.qdp"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, qdpack(dir, {"in.wav", "out2.qdp"}).out);
    EXPECT_EQ(read_file(dir / "out.qdp"), read_file(dir / "out2.qdp"));
}

}  // namespace

namespace {

// --each --decode: files decoded side by side (one at a time where the
// decoders' own lines are heard) give each its own run's bytes, messages
// and report, in the order of the files.
TEST(Decode, EachFileAsItsOwnRunWouldDecodeIt) {
    qdptest::ScratchDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        names.push_back("t" + std::to_string(i) + ".flac");
        write_sound(dir / names.back(), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100,
                    tone(220.0 * (i + 1), 44100, 0.3 + 0.1 * i, 0.4));
    }
    std::string out, err;
    std::vector<Bytes> files;
    for (const std::string& name : names) {
        const ToolRun one = qdpack(dir, {"--decode", "--rate", "22.05k", name, "one.qdp"});
        ASSERT_EQ(one.status, 0) << one.err;
        out += one.out;
        err += one.err;
        files.push_back(read_file(dir / "one.qdp"));
    }
    std::vector<std::string> args{"--each", "--decode", "--rate", "22050"};
    args.insert(args.end(), names.begin(), names.end());
    const ToolRun each = qdpack(dir, args);
    ASSERT_EQ(each.status, 0) << each.err;
    EXPECT_EQ(each.out, out);
    EXPECT_EQ(each.err, err);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read_file(dir / ("t" + std::to_string(i) + ".qdp")), files[i]) << names[i];
}

}  // namespace
