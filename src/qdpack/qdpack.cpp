#include "qdpack/qdpack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <memory>
#include <optional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "qdp/qdp.h"
#include "tools/batch.h"
#include "qdpack/decode.h"
#include "tools/files.h"
#include "tools/kinds.h"
#include "tools/options.h"
#include "tools/progress.h"
#include "tools/wav.h"

namespace qdp {

namespace {

constexpr const char* kUsage =
    "usage: qdpack INPUT OUTPUT [WORD ...]\n"
    "       qdpack --each [--into DIR] [--text TEXT] FILE ...\n"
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
    "                 (22050 or 22.05k)\n"
    "  --optimal      write the level path with the least noise the format can\n"
    "                 express, at its own best gain: a higher SNR for every\n"
    "                 player, never below the standard mode's (slower)\n"
    "  --force, -f    replace OUTPUT even when it is a sound file (WAV, FLAC...),\n"
    "                 which is otherwise refused, as a slip of the command line\n"
    "  --preview FILE.wav  also write the sound the QDP file plays as, decoded\n"
    "                 at the exact final factor (what qdpunpack --gain gives),\n"
    "                 at the input's own rate (or --rate; 22050 if unknown)\n"
    "  --each         convert each FILE to a QDP file of its name with .qdp for\n"
    "                 its extension, beside it; with --preview (no FILE.wav),\n"
    "                 NAME.preview.wav beside that\n"
    "  --into DIR     with --each, write the files in DIR\n"
    "  --text TEXT    the header text (with --each, of every file)\n"
    "  --quiet, -q    print no report and no progress (failures still are)\n"
    "  --kernel NAME  the pass kernel, one this processor runs (the file is the\n"
    "                 same whichever runs): ";
constexpr const char* kUsageEnd =
    "\n"
    "  --help, -h     print this and exit\n"
    "  --version      print the version, the kernel and the threads a run uses\n";

constexpr const char* kSynopsis = "usage: qdpack INPUT OUTPUT [WORD ...] (qdpack --help tells more)";

constexpr std::array kOptions = {
    OptionSpec{"--kernel", true},       OptionSpec{"--decode", false},     OptionSpec{"--rate", true},
    OptionSpec{"--optimal", false},     OptionSpec{"--help", false, "-h"}, OptionSpec{"--version", false},
    OptionSpec{"--force", false, "-f"}, OptionSpec{"--preview", true},     OptionSpec{"--each", false},
    OptionSpec{"--into", true},         OptionSpec{"--text", true},       OptionSpec{"--quiet", false, "-q"},
};

// With --each, --preview names no file: each preview takes its file's name.
constexpr auto kEachOptions = [] {
    auto table = kOptions;
    for (OptionSpec& option : table)
        if (std::string_view(option.name) == "--preview") option.takes_value = false;
    return table;
}();

// Files up to this size are converted side by side, each on one thread; a
// larger one has every thread to itself.
constexpr std::int64_t kSideBySideBytes = 8 << 20;

void fail(std::FILE* err, const std::string& what, const std::string& why) { put_failure(err, "qdpack", what, why); }

// What a command line asks for.
struct Command {
    bool help = false;
    bool version = false;
    std::string kernel;  // empty: the best this processor runs
    bool decode = false;
    std::int64_t rate = 0;  // with decode: 0 keeps the sound's own rate
    bool optimal = false;
    bool force = false;  // replace OUTPUT even when it is a sound file
    std::string input_path;
    std::string output_path;
    std::string preview_path;  // empty: no preview
    OutputTarget output;       // resolved before any file is opened
    OutputTarget preview;      // likewise, where there is a preview
    std::vector<std::string> words;
    bool each = false;       // convert each of `files`
    std::string into;        // with each: the folder to write in; empty: beside each file
    bool previews = false;   // with each: a preview beside each file
    std::vector<std::string> files;
    unsigned threads = 0;    // 0: every processor
    bool quiet = false;      // no report, no progress line
    std::vector<std::string> warnings;  // about the command line, for standard error
};

// "avx2, fma or plain"
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// --rate's value: whole hertz, as 22050 or 22.05k.
std::int64_t parse_rate(const std::string& text) {
    const std::optional<std::int64_t> rate = parse_hertz(text, kHighestRate);
    if (!rate || *rate < kLowestRate)
        throw bad_value("bad --rate " + quoted(text) + ": the rate is a whole number of hertz from " +
                        std::to_string(kLowestRate) + " to " + std::to_string(kHighestRate) + ", such as 22050 or 22.05k");
    return *rate;
}

// A header word that is one of the options (by name, with or without a
// value), which the user almost surely meant as one.
bool names_an_option(const std::string& word) {
    const std::string name = word.substr(0, word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos);
    return std::any_of(kOptions.begin(), kOptions.end(),
                       [&](const OptionSpec& option) { return name == option.name || name == option.alias; });
}

// The rest of an --each command line: every operand is a file to convert.
Command parse_each(const CommandLine& line, Command command) {
    command.each = true;
    command.files = line.operands;
    if (command.files.empty()) throw UsageError{"missing FILE"};
    refuse_late_options(line, 0, command.files.size());
    for (const std::string& file : command.files)
        if (file == kStandardStream)
            throw bad_value("--each converts named files: standard input has no name to give its output");
    command.into = line.value("--into").value_or("");
    command.previews = line.has("--preview");
    return command;
}

// Throws UsageError. The kernel is checked before any work, and before
// --version, which names it.
Command parse(const std::vector<std::string>& args) {
    CommandLine line = parse_command_line(args, kOptions);
    if (line.has("--each")) line = parse_command_line(args, kEachOptions);
    Command command;
    command.help = line.has("--help");
    if (command.help) return command;
    if (const std::optional<std::string> kernel = line.value("--kernel")) {
        const std::vector<std::string> runnable = kernels();
        if (std::find(runnable.begin(), runnable.end(), *kernel) == runnable.end())
            throw bad_value("bad --kernel " + quoted(*kernel) + ": this processor runs " + listed(runnable));
        command.kernel = *kernel;
    }
    command.optimal = line.has("--optimal");
    command.version = line.has("--version");
    if (command.version) return command;
    command.decode = line.has("--decode");
    command.force = line.has("--force");
    command.quiet = line.has("--quiet");
    if (const std::optional<std::string> rate = line.value("--rate")) {
        if (!command.decode) throw bad_value("--rate needs --decode: the default mode reads the samples as they are");
        command.rate = parse_rate(*rate);
    }
    std::optional<std::string> text = line.value("--text");
    if (text) command.words.push_back(*text);
    if (line.has("--each")) return parse_each(line, std::move(command));
    if (line.value("--into")) throw bad_value("--into goes with --each: one file is written where OUTPUT says");
    const std::vector<std::string>& names = line.operands;
    if (names.empty()) throw UsageError{"missing INPUT"};
    if (names.size() < 2) throw UsageError{"missing OUTPUT"};
    refuse_late_options(line, 1, 2);
    command.input_path = names[0];
    command.output_path = names[1];
    if (const std::optional<std::string> preview = line.value("--preview")) {
        if (preview->empty() || *preview == kStandardStream)
            throw bad_value("bad --preview " + quoted(*preview) + ": the preview is a WAV file to write");
        if (*preview == command.output_path) throw bad_value("--preview names OUTPUT: the two are different files");
        command.preview_path = *preview;
    }
    if (text && names.size() > 2) throw bad_value("--text and header words: give the text one way");
    if (!text) command.words.assign(names.begin() + 2, names.end());
    // After "--" every word is text. Without it, a word that is one of the
    // options was meant as one, and running without it would be a
    // different run than asked; any other word that looks like an option
    // still goes into the header, as it always has, with a warning.
    for (const std::string& word : command.words) {
        if (line.options_ended || word.rfind("-", 0) != 0) continue;
        if (names_an_option(word))
            throw UsageError{quoted(word) + " after the file names: options go before INPUT (-- before INPUT keeps it as header text)"};
        if (word.rfind("--", 0) == 0)
            command.warnings.push_back("qdpack: warning: " + quoted(word) +
                                       " is a header word: options go before INPUT\n");
    }
    return command;
}

// "QDPACK 1.1", then what a run would use: "kernel avx2, 8 threads".
// The usage page, with the kernels this build and processor have.
std::string usage_text() { return std::string(kUsage) + listed(kernels()) + kUsageEnd; }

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

// The files a run writes. They are opened (as temporary files) before the
// search, so that whatever can be known about writing them fails now rather
// than after the work; neither may be the input, nor the other.
class Outputs {
public:
    Outputs(const Command& command, const InputFile& input, std::int64_t preview_rate)
        : checked_(check(command, input)), file_(command.output), preview_rate_(preview_rate) {
        if (!command.preview_path.empty()) preview_.emplace(command.preview);
    }

    // Writes the QDP file and the preview, then makes both appear.
    void write(const Encoded& encoded, const std::string& input_path) {
        if (preview_) {
            const QdpFile played = read_qdp(encoded.file);
            if (played.summary.codes > kMaxWavSamples)
                throw Failure("cannot write the preview of " + shown_input(input_path),
                              "its " + std::to_string(played.summary.codes) +
                                  " samples are more than a WAV file holds (" + std::to_string(kMaxWavSamples) + ")");
            write_decoded(*preview_, played, preview_rate_, encoded.factor);
        }
        file_.write(encoded.file);
        file_.commit();
        if (preview_) preview_->commit();
    }

private:
    static bool check(const Command& command, const InputFile& input) {
        refuse_input_as_output(command.output, input);
        if (command.preview_path.empty()) return true;
        refuse_input_as_output(command.preview, input);
        // The same file by two names: the second rename would lose the first.
        if (command.output.descriptor < 0 && command.preview.descriptor < 0 &&
            FileIdentity(command.output_path).same(FileIdentity(command.preview_path)))
            throw Failure("cannot write " + quoted(command.preview_path), "it is OUTPUT too");
        return true;
    }

    // First of the members, so that the checks run before either file is made.
    bool checked_;
    OutputFile file_;
    std::optional<OutputFile> preview_;
    std::int64_t preview_rate_;
};

// The rate a preview plays at: the one asked for, the sound's own, or the
// default where neither is known.
std::int64_t preview_rate(std::int64_t rate) { return rate >= 1 && rate <= kMaxRate ? rate : kDefaultRate; }

// The progress line of a stage as it begins.
std::string stage_text(const StageStart& stage) {
    if (stage.stage == 0) return "qdpack: the final pass";
    return "qdpack: stage " + std::to_string(stage.stage) + ": " + std::to_string(stage.gains) +
           (stage.gains == 1 ? " gain, " : " gains, ") + decimals(stage.lowest, 2) + " to " + decimals(stage.highest, 2);
}

// Encodes the input (the plain file's bytes, read or decoded) and writes the
// rest of the report and the files.
int encode_and_write(const Command& command, std::span<const std::uint8_t> input, Outputs& outputs, Report& report,
                     ProgressLine& progress);

int convert(const Command& command, Report& report, std::FILE* err, ProgressLine& progress) {
    const std::string& input_path = command.input_path;
    report.line(std::string(kBanner) + "\n\n");
    const InputFile file = read_input(input_path);
    Outputs outputs(command, file, preview_rate(wav_rate(file.bytes)));

    report.line(converting_line(input_path, static_cast<std::int64_t>(file.bytes.size())));
    if (file.bytes.size() < kInputHeaderSize + 2)
        put(err, "qdpack: warning: " + shown_input(input_path) + " has no samples after its 44-byte header\n");
    if (const std::string advice = wav_advice(file.bytes); !advice.empty())
        put(err, "qdpack: warning: " + shown_input(input_path) + ": " + advice +
                     "; its bytes from 44 on are encoded as 16-bit mono samples all the same" +
                     decode_hint(file.bytes) + "\n");
    return encode_and_write(command, file.bytes, outputs, report, progress);
}

// --decode: the sound is decoded into the plain file the default mode would
// read, and encoded as one. Each fact about the decoding is a line on
// standard error, so that the report stays as it is.
int convert_decoded(const Command& command, Report& report, std::FILE* err, ProgressLine& progress) {
    const std::string& input_path = command.input_path;
    const std::string shown = shown_input(input_path);
    // Refused before anything is printed or read.
    if (!decode_available()) throw Failure("cannot decode " + shown, kDecodePackages);
    report.line(std::string(kBanner) + "\n\n");
    SoundInput sound(input_path);
    Outputs outputs(command, sound.file(), preview_rate(command.rate != 0 ? command.rate : sound.rate()));
    report.line(converting_line(input_path, sound.file_size()));
    put(err, "qdpack: decoding " + shown + ": " + sound.format() + "\n");
    progress.show("qdpack: decoding " + shown);
    const ByteBuffer plain = sound.decode(
        command.rate,
        [&](const std::string& fact, bool warning) {
            progress.clear();
            put(err, (warning ? "qdpack: warning: " : "qdpack: decoding ") + shown + ": " + fact + "\n");
        },
        command.threads);
    progress.clear();
    return encode_and_write(command, plain, outputs, report, progress);
}

int encode_and_write(const Command& command, std::span<const std::uint8_t> input, Outputs& outputs, Report& report,
                     ProgressLine& progress) {
    const std::string& output_path = command.output_path;
    EncodeOptions options;
    options.words = command.words;
    options.kernel = command.kernel;
    options.optimal = command.optimal;
    options.threads = command.threads;
    options.on_trial = [&](const Trial& trial) {
        progress.clear();
        report.line(progress_line(trial));
    };
    options.on_stage = [&](const StageStart& stage) { progress.show(stage_text(stage)); };
    Encoded encoded;
    try {
        encoded = encode_input(input, options);
    } catch (const AllocationError& error) {
        throw Failure("cannot make room for " + shown_output(output_path), error.what());
    }
    progress.clear();
    report.line(final_lines(encoded.factor, encoded.snr) + final_size_line(encoded.payload_size));
    // The report is part of the run: the files appear only with all of it.
    // On standard output the file appears at once, so it goes last, in one
    // piece.
    report.finish();
    outputs.write(encoded, command.input_path);
    return 0;
}

// One file, as the command line names it: the report and messages, and
// the exit status.
int convert_one(Command command, std::FILE* out, std::FILE* err) {
    // With the file on standard output (as "-" or by a name for it), the
    // report goes to standard error: the two never mix.
    const bool converts = !command.help && !command.version;
    if (converts) {
        command.output = output_target(command.output_path);
        if (!command.preview_path.empty()) command.preview = output_target(command.preview_path);
    }
    const bool file_on_stdout = converts && goes_to_standard_output(command.output);
    // Quiet, the report goes nowhere (the help and the version still do).
    const bool quiet = command.quiet && converts;
    const std::unique_ptr<std::FILE, decltype(&std::fclose)> discard(quiet ? std::fopen("/dev/null", "w") : nullptr,
                                                                     &std::fclose);
    if (quiet && !discard) {
        fail(err, "cannot open /dev/null", errno_text(errno));
        return 1;
    }
    Report report(discard ? discard.get() : file_on_stdout ? err : out,
                  file_on_stdout ? "standard error" : "standard output");
    ProgressLine progress(err, !command.quiet);
    return report_failures(err, "qdpack", [&] {
        if (command.help || command.version) {
            report.line(command.help ? usage_text() : version_text(command.kernel));
            report.finish();
            return 0;
        }
        // Before any work: a sound file as OUTPUT is most often a slip (a
        // glob that gave three names), and replacing it would destroy it.
        if (!command.force) {
            refuse_replacing(command.output, FileKind::qdp, command.input_path);
            if (!command.preview_path.empty()) refuse_replacing(command.preview, FileKind::wav, command.input_path);
        }
        return command.decode ? convert_decoded(command, report, err, progress)
                              : convert(command, report, err, progress);
    });
}

// --each: every file as one run of its own would convert it, small ones side
// by side; the reports in the order of the files, and one line at the end
// when any failed.
int convert_each(const Command& command, std::FILE* out, std::FILE* err) {
    const auto small = [](const BatchItem& item) {
        struct stat st {};
        return ::stat(item.input.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kSideBySideBytes;
    };
    return run_each(
        "qdpack", command.files, command.into, ".qdp", command.previews ? ".preview.wav" : "", small,
        [&](const BatchItem& item, std::FILE* job_out, std::FILE* job_err) {
            Command one = command;
            one.each = false;
            one.input_path = item.input;
            one.output_path = item.output;
            one.preview_path = item.preview;
            one.threads = small(item) ? 1 : 0;
            return convert_one(one, job_out, job_err);
        },
        out, err);
}

}  // namespace

int run_qdpack(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    Command command;
    try {
        command = parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& bad) {
        if (bad.show_usage)
            fail(err, bad.what, kSynopsis);
        else
            put(err, "qdpack: " + bad.what + "\n");
        return 2;
    }
    for (const std::string& warning : command.warnings) put(err, warning);
    if (command.each) return report_failures(err, "qdpack", [&] { return convert_each(command, out, err); });
    return convert_one(command, out, err);
}

}  // namespace qdp
