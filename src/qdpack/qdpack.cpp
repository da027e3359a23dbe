#include "qdpack/qdpack.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <vector>

#include "qdp/qdp.h"
#include "tools/decode.h"
#include "tools/files.h"
#include "tools/options.h"
#include "tools/wav.h"

namespace qdp {

namespace {

constexpr const char* kUsage =
    "usage: qdpack INPUT OUTPUT [WORD ...]\n"
    "Converts a 16-bit PCM WAV file into a QDP file of 2- and 4-bit delta codes,\n"
    "choosing the gain with the best signal-to-noise ratio.\n"
    "  INPUT    the WAV file; every byte pair from byte 44 on is one sample\n"
    "           (- reads standard input)\n"
    "  OUTPUT   the QDP file to write (replaced only when the run succeeds;\n"
    "           - writes it to standard output, and the report to standard error)\n"
    "  WORD     words of the 32-byte header text\n"
    "Options go before INPUT; -- ends them:\n"
    "  --decode       read INPUT as sound (any WAV, AIFF, FLAC, Ogg, MP3...),\n"
    "                 mix its channels to mono and round it to 16 bits\n"
    "  --rate HZ      with --decode, resample the sound to HZ, 1000 to 384000\n"
    "  --optimal      write the level path with the least noise the format can\n"
    "                 express, at its own best gain: a higher SNR for every\n"
    "                 player, never below the standard mode's (slower)\n"
    "  --kernel NAME  the pass kernel: plain, fma, avx2 or avx512, one this\n"
    "                 processor runs (the file is the same whichever runs)\n"
    "  --help, -h     print this and exit\n"
    "  --version      print the version, the kernel and the threads a run uses\n";

constexpr const char* kSynopsis = "usage: qdpack INPUT OUTPUT [WORD ...] (qdpack --help tells more)";

constexpr std::array kOptions = {
    OptionSpec{"--kernel", true},   OptionSpec{"--decode", false},     OptionSpec{"--rate", true},
    OptionSpec{"--optimal", false}, OptionSpec{"--help", false, "-h"}, OptionSpec{"--version", false},
};

void fail(std::FILE* err, const std::string& what, const std::string& why) { put_failure(err, "qdpack", what, why); }

// What a command line asks for.
struct Command {
    bool help = false;
    bool version = false;
    std::string kernel;  // empty: the best this processor runs
    bool decode = false;
    std::int64_t rate = 0;  // with decode: 0 keeps the sound's own rate
    bool optimal = false;
    std::string input_path;
    std::string output_path;
    OutputTarget output;  // resolved before any file is opened
    std::vector<std::string> words;
    std::vector<std::string> warnings;  // about the command line, for standard error
};

// "avx2, fma or plain"
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// --rate's value: a whole number of hertz (leading zeros allowed).
std::int64_t parse_rate(const std::string& text) {
    const UsageError bad{"bad --rate " + quoted(text) + ": the rate is a whole number of hertz from " +
                         std::to_string(kLowestRate) + " to " + std::to_string(kHighestRate)};
    if (text.empty()) throw bad;
    std::int64_t rate = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') throw bad;
        rate = std::min<std::int64_t>(rate * 10 + (ch - '0'), kHighestRate + 1);
    }
    if (rate < kLowestRate || rate > kHighestRate) throw bad;
    return rate;
}

// Throws UsageError. The kernel is checked before any work, and before
// --version, which names it.
Command parse(const std::vector<std::string>& args) {
    const CommandLine line = parse_command_line(args, kOptions);
    Command command;
    command.help = line.has("--help");
    if (command.help) return command;
    if (const std::optional<std::string> kernel = line.value("--kernel")) {
        const std::vector<std::string> runnable = kernels();
        if (std::find(runnable.begin(), runnable.end(), *kernel) == runnable.end())
            throw UsageError{"bad --kernel " + quoted(*kernel) + ": this processor runs " + listed(runnable)};
        command.kernel = *kernel;
    }
    command.optimal = line.has("--optimal");
    command.version = line.has("--version");
    if (command.version) return command;
    command.decode = line.has("--decode");
    if (const std::optional<std::string> rate = line.value("--rate")) {
        if (!command.decode) throw UsageError{"--rate needs --decode: the default mode reads the samples as they are"};
        command.rate = parse_rate(*rate);
    }
    const std::vector<std::string>& names = line.operands;
    if (names.empty()) throw UsageError{"missing INPUT"};
    if (names.size() < 2) throw UsageError{"missing OUTPUT"};
    refuse_late_options(line, 1, 2);
    command.input_path = names[0];
    command.output_path = names[1];
    command.words.assign(names.begin() + 2, names.end());
    // A word that looks like an option still goes into the header, as it
    // always has; the warning says why it did not act as one.
    for (const std::string& word : command.words)
        if (!line.options_ended && word.rfind("--", 0) == 0)
            command.warnings.push_back("qdpack: warning: " + quoted(word) +
                                       " is a header word: options go before INPUT\n");
    return command;
}

// "QDPACK 1.1", then what a run would use: "kernel avx2, 8 threads".
std::string version_text(const std::string& kernel) {
    const unsigned threads = default_threads();
    return std::string(kBanner) + "\nkernel " + (kernel.empty() ? kernels().front() : kernel) + ", " +
           std::to_string(threads) + (threads == 1 ? " thread\n" : " threads\n");
}

// The "converting" line: the input's name as given (callers read it back)
// and its whole length in bytes.
std::string converting_line(const std::string& input_path, std::int64_t size) {
    return "converting " + input_path + ", original size " + std::to_string(size) + "\n\n";
}

// Encodes the input (the plain file's bytes, read or decoded) and writes the
// rest of the report and the file.
int encode_and_write(const Command& command, std::span<const std::uint8_t> input, OutputFile& output, Report& report);

int convert(const Command& command, Report& report, std::FILE* err) {
    const std::string& input_path = command.input_path;
    report.line(std::string(kBanner) + "\n\n");
    const InputFile file = read_input(input_path);
    refuse_input_as_output(command.output, file);

    // The output is opened (as a temporary file) before the search, so that
    // whatever can be known about writing it fails now rather than after the
    // work.
    OutputFile output(command.output);

    report.line(converting_line(input_path, static_cast<std::int64_t>(file.bytes.size())));
    if (file.bytes.size() < kInputHeaderSize + 2)
        put(err, "qdpack: warning: " + shown_input(input_path) + " has no samples after its 44-byte header\n");
    if (const std::string advice = wav_advice(file.bytes); !advice.empty())
        put(err, "qdpack: warning: " + shown_input(input_path) + ": " + advice +
                     "; its bytes from 44 on are encoded as 16-bit mono samples all the same" +
                     decode_hint(file.bytes) + "\n");
    return encode_and_write(command, file.bytes, output, report);
}

// --decode: the sound is decoded into the plain file the default mode would
// read, and encoded as one. Each fact about the decoding is a line on
// standard error, so that the report stays as it is.
int convert_decoded(const Command& command, Report& report, std::FILE* err) {
    const std::string& input_path = command.input_path;
    const std::string shown = shown_input(input_path);
    // Refused before anything is printed or read.
    if (!decode_available()) throw Failure("cannot decode " + shown, kDecodePackages);
    report.line(std::string(kBanner) + "\n\n");
    SoundInput sound(input_path);
    refuse_input_as_output(command.output, sound.file());
    OutputFile output(command.output);
    report.line(converting_line(input_path, sound.file_size()));
    put(err, "qdpack: decoding " + shown + ": " + sound.format() + "\n");
    const ByteBuffer plain = sound.decode(command.rate, [&](const std::string& fact, bool warning) {
        put(err, (warning ? "qdpack: warning: " : "qdpack: decoding ") + shown + ": " + fact + "\n");
    });
    return encode_and_write(command, plain, output, report);
}

int encode_and_write(const Command& command, std::span<const std::uint8_t> input, OutputFile& output, Report& report) {
    const std::string& output_path = command.output_path;
    EncodeOptions options;
    options.words = command.words;
    options.kernel = command.kernel;
    options.optimal = command.optimal;
    options.on_trial = [&](const Trial& trial) { report.line(progress_line(trial)); };
    Encoded encoded;
    try {
        encoded = encode_input(input, options);
    } catch (const AllocationError& error) {
        throw Failure("cannot make room for " + shown_output(output_path), error.what());
    }
    report.line(final_lines(encoded.factor, encoded.snr) + final_size_line(encoded.payload_size));
    // The report is part of the run: the file appears only with all of it.
    // On standard output it appears at once, so it goes last, in one piece.
    report.finish();
    output.write(encoded.file);
    output.commit();
    return 0;
}

}  // namespace

int run_qdpack(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    Command command;
    try {
        command = parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& bad) {
        fail(err, bad.what, kSynopsis);
        return 2;
    }
    for (const std::string& warning : command.warnings) put(err, warning);
    // With the file on standard output (as "-" or by a name for it), the
    // report goes to standard error: the two never mix.
    const bool converts = !command.help && !command.version;
    if (converts) command.output = output_target(command.output_path);
    const bool file_on_stdout = converts && goes_to_standard_output(command.output);
    Report report(file_on_stdout ? err : out, file_on_stdout ? "standard error" : "standard output");
    return report_failures(err, "qdpack", [&] {
        if (command.help || command.version) {
            report.line(command.help ? std::string(kUsage) : version_text(command.kernel));
            report.finish();
            return 0;
        }
        return command.decode ? convert_decoded(command, report, err) : convert(command, report, err);
    });
}

}  // namespace qdp
