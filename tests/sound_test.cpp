// qdpack --decode: sound files of other formats, made here with libsndfile,
// decoded into the very file the default mode writes where nothing needs
// converting; mixing, resampling and clipping; its errors; and the default
// mode's warnings that point to it.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <string>
#include <vector>

#include "qdp/qdp.h"
#include "support.h"
#include "tools/decode.h"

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
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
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
// it as a stream), from a pipe, and where the file ends before the length
// its header gives. Without a rate each sample is its frame's mean; with
// one, the segments join as if the whole sound were resampled at once, but
// for the rounding of soxr's single-precision arithmetic.
TEST(Decode, LongSoundsMakeTheSameBytesOnAnyNumberOfThreads) {
    qdptest::ScratchDir dir;
    // Over three of the decoder's segments of 2^18 frames.
    constexpr int kRate = 44100;
    const std::vector<std::int16_t> left = tone(1000, kRate, 21.5, 0.4);
    const std::vector<std::int16_t> right = tone(331, kRate, 21.5, 0.5);
    std::vector<std::int16_t> frames;
    std::vector<double> mono;
    std::vector<std::int16_t> mean;
    qdptest::Lcg random(11);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const auto noisy = static_cast<std::int16_t>(right[i] + static_cast<int>(random.next() % 2001) - 1000);
        frames.insert(frames.end(), {left[i], noisy});
        mono.push_back((left[i] / 32768.0 + noisy / 32768.0) / 2.0);
        mean.push_back(static_cast<std::int16_t>(std::lround((left[i] + noisy) / 2.0)));
    }
    write_sound(dir / "long.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, kRate, frames);

    const auto untold = [](const std::string&, bool) {};
    const auto decoded = [&](const std::string& name, int rate, unsigned threads) {
        return samples_of(qdp::SoundInput(dir / name).decode(rate, untold, threads));
    };
    for (const int rate : {0, 22050, 48000, 8000}) {
        SCOPED_TRACE(rate);
        const std::vector<std::int16_t> one = decoded("long.flac", rate, 1);
        for (const unsigned threads : {2u, 7u}) EXPECT_EQ(decoded("long.flac", rate, threads), one) << threads;
        if (rate == 0) {
            EXPECT_EQ(one, mean);
            continue;
        }
        const std::vector<std::int16_t> at_once = resampled_at_once(mono, kRate, rate);
        ASSERT_EQ(one.size(), at_once.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < one.size(); ++i) {
            ASSERT_LE(std::abs(one[i] - at_once[i]), 1) << "sample " << i;
            differ += one[i] != at_once[i];
        }
        EXPECT_LT(differ, one.size() / 100);
    }

    // Cut short: the segments past its end find no frames, and the stream
    // decides what there is.
    const Bytes whole = read_file(dir / "long.flac");
    write_file(dir / "short.flac",
               Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 3 / 5)));
    const std::vector<std::int16_t> cut_short = decoded("short.flac", 22050, 1);
    EXPECT_GT(cut_short.size(), 100000u);
    EXPECT_LT(cut_short.size(), left.size() / 2);
    EXPECT_EQ(decoded("short.flac", 22050, 7), cut_short);

    // A pipe is read whole, then cut the same way.
    const ToolRun named = qdpack(dir, {"--decode", "--rate", "22050", "long.flac", "named.qdp"});
    ASSERT_EQ(named.status, 0) << named.err;
    const ToolRun piped = qdpack(dir, {"--decode", "--rate", "22050", "-", "piped.qdp"}, "cat long.flac |");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(read_file(dir / "piped.qdp"), read_file(dir / "named.qdp"));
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
