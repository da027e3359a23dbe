/*
 * Turns a command line into a WAV file, a text description of a QDP file, or a batch of WAV
 * conversions. run_qdpunpack parses the arguments; unpack_one then carries out a single run, and
 * unpack_each calls it once per batch item with rewritten options. Within a run the output target
 * is resolved first, then the input is read and checked whole, warnings go out, and the report or
 * the WAV file comes last. Errors travel as exceptions: a UsageError ends in status 2, and
 * failures in the work itself pass through report_failures.
 */
#include "qdpunpack/qdpunpack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>

#include "tools/batch.h"
#include "tools/files.h"
#include "tools/kinds.h"
#include "tools/options.h"

namespace qdp {

namespace {

std::string n(std::int64_t value) { return std::to_string(value); }

// Zero takes the plural: "0 bytes", "1 byte", "2 bytes".
std::string plural(std::int64_t count, const char* one, const char* many) {
    return n(count) + " " + (count == 1 ? one : many);
}

// "code 12, at file offset 131 (bits 5-4)"
std::string place_text(const CodePlace& where) {
    // A symbol is two bits wide and symbol 0 is the topmost pair: symbol 2 gives 7 - 4 = 3,
    // printed as bits 3-2.
    const int high = 7 - 2 * where.symbol;
    return "code " + n(where.code) + ", at file offset " + n(where.offset) + " (bits " + std::to_string(high) + "-" +
           std::to_string(high - 1) + ")";
}

}  // namespace

// Makes the header's text field printable on one line. The trailing spaces go because header_text
// pads with them, so a field of nothing but spaces gives an empty string. Spaces inside the text
// stay.
std::string shown_text(const std::array<std::uint8_t, kTextSize>& text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ') --end;
    std::string shown;
    for (std::size_t i = 0; i < end; ++i) {
        const std::uint8_t byte = text[i];
        // Control bytes would disturb a terminal or break the line. The backslash is escaped too,
        // so that one in the text cannot be mistaken for the start of an escape. Bytes from 0x80
        // up pass through unchanged.
        if (byte < 0x20 || byte == 0x7F || byte == '\\') {
            shown += hex_escaped(byte);
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

// Describes why a file cannot be decoded, or gives an empty string when it can. The header's
// problem is looked at first: read_qdp returns on one before decoding the payload, which leaves
// the summary at its defaults.
std::string problem_text(const QdpFile& file) {
    switch (file.problem) {
        case Problem::too_short:
            return "the file is " + plural(file.file_size, "byte", "bytes") + " long, shorter than the " +
                   n(kHeaderSize) + "-byte header";
        case Problem::bad_magic: return "not a QDP file: it does not start with \"QDP\" and the byte 0x1A";
        default: break;
    }
    const PayloadSummary& s = file.summary;
    switch (s.problem) {
        case Problem::level_out_of_range:
            return place_text(s.where) + " takes the level from " + std::to_string(s.from_level) + " to " +
                   std::to_string(s.to_level) + ", outside 0.." + std::to_string(kLevels - 1);
        case Problem::cut_code:
            return "the payload ends inside a 4-bit code: " + place_text(s.where) +
                   " is an escape without its second symbol";
        default: return "";
    }
}

// Collects oddities that do not prevent decoding. The result may hold both a block count warning
// and one about the payload's end.
std::vector<std::string> file_warnings(const QdpFile& file) {
    std::vector<std::string> warnings;
    // The comparison uses the low 16 bits of the expected count, so a payload too long for the
    // field brings no warning by itself.
    if (!file.block_count_matches())
        warnings.push_back("the block count is " + n(file.block_count) + ", but a payload of " +
                           plural(file.payload_length(), "byte", "bytes") + " takes " +
                           plural(block_count(file.payload_length()), "block", "blocks") +
                           "; the file is decoded all the same");
    // An empty payload has no trailing zero code either; testing it first gives it the more exact
    // message and keeps the two from appearing together.
    if (file.payload.empty())
        warnings.push_back("the payload is empty: a converted file has at least one byte after the header");
    else if (!file.ends_with_flush())
        warnings.push_back(
            "the payload does not end with a zero code, as every converted file does; it may be cut short");
    return warnings;
}

// Builds the --info text, one line per fact. It expects a decodable file, since the counts and
// levels of the summary otherwise cover just the codes before the problem.
std::string info_report(const QdpFile& file) {
    const std::int64_t blocks = block_count(file.payload_length());
    std::string report;
    const std::string text = shown_text(file.text);
    report += text.empty() ? "text:\n" : "text: " + text + "\n";
    report += "blocks: " + n(file.block_count);
    if (file.block_count_matches()) {
        report += " (matches the payload length";
        // Added when the true count does not fit the field: 65537 blocks are stored as 1, which
        // matches, yet would puzzle a reader without the full number.
        if (blocks != file.expected_block_count()) report += ": " + n(blocks) + " blocks, counted modulo 65536";
        report += ")\n";
    } else {
        report += " (does not match the payload length: " + plural(blocks, "block", "blocks") + ")\n";
    }
    report += "payload: " + plural(file.payload_length(), "byte", "bytes") + "\n";
    report += "codes: " + n(file.summary.codes) + "\n";
    // With 10 codes of which the last 3 are zero codes, the range printed is 7 to 9: up to 3 of
    // them may be the flush, and at least one is.
    if (file.ends_with_flush())
        report += "original samples: " + n(file.fewest_samples()) + " to " + n(file.most_samples()) + "\n";
    else
        report += "original samples: unknown (the payload does not end with a zero code)\n";
    // Without codes, lowest and highest still hold the start level, which no code produced, so
    // they are not shown.
    if (file.summary.codes > 0)
        report +=
            "levels: " + std::to_string(file.summary.lowest) + " to " + std::to_string(file.summary.highest) + "\n";
    else
        report += "levels: none\n";
    return report;
}

// Resolves the path and passes the rest on. unpack calls the other overload directly, because it
// needs the target before it reads the input.
void write_wav(const QdpFile& file, const std::string& input_path, const std::string& output_path, std::int64_t rate,
               double gain, std::int64_t max_samples) {
    write_wav(file, input_path, output_target(output_path), rate, gain, max_samples);
}

// Writes one sample per code. The file must already have been found decodable; a gain of 0 means
// that none was given.
void write_wav(const QdpFile& file, const std::string& input_path, const OutputTarget& target, std::int64_t rate,
               double gain, std::int64_t max_samples) {
    const std::int64_t samples = file.summary.codes;
    // This is the exact check, made before the output is opened; refuse_too_many_samples could
    // judge by the file's length alone.
    if (samples > max_samples)
        throw Failure(shown_input(input_path),
                      "its " + n(samples) + " codes make more samples than a WAV file holds (" + n(max_samples) + ")");
    // Nothing after this can fail but the writes themselves (the file was
    // checked whole), so even on standard output, which is written as it
    // goes, a failure leaves part of a file only where a write failed.
    OutputFile output(target);
    write_decoded(output, file, rate, gain);
    // Reached only when write_decoded returns normally: an exception there skips the commit.
    output.commit();
}

namespace {

// The short form that accompanies a usage error; it leaves out --each, which kUsage covers.
constexpr const char* kSynopsis = "qdpunpack [--rate HZ] [--gain G] INPUT.qdp OUTPUT.wav | qdpunpack --info INPUT.qdp";

// The default rate appears here as plain text, so a change to kDefaultRate has to be repeated in
// it.
constexpr const char* kUsage =
    "usage: qdpunpack [--rate HZ] [--gain G] INPUT.qdp OUTPUT.wav\n"
    "       qdpunpack --info INPUT.qdp\n"
    "       qdpunpack --each [--into DIR] [--rate HZ] [--gain G] FILE.qdp ...\n"
    "Decodes a QDP file into a 16-bit mono WAV file, to hear what the hardware\n"
    "will play, or describes what the file holds.\n"
    "  --rate HZ  the WAV file's sample rate (default 22050; a QDP file does not\n"
    "             store it)\n"
    "  --gain G   undo the converter's gain G (its final factor) and offset, so\n"
    "             the sound plays at its original loudness; without it each\n"
    "             sample is its level's own value, 4096 x level - 32768\n"
    "  --force, -f replace OUTPUT.wav even when it is a QDP file or a sound\n"
    "             file of another kind, which is otherwise refused\n"
    "  --each     decode each FILE.qdp to FILE.wav beside it\n"
    "  --into DIR with --each, write the WAV files in DIR\n"
    "  --info     print the header text, the block count, the payload length,\n"
    "             the number of codes, the range of the original sample count\n"
    "             and the lowest and highest level\n"
    "  --help, -h print this and exit\n"
    "  --version  print the version and exit\n"
    "Options go before the file names; -- ends them. - as INPUT.qdp reads\n"
    "standard input, - as OUTPUT.wav writes standard output.\n"
    "The QDP file does not store its number of samples, so every code is decoded,\n"
    "the zero codes that end every payload included: the WAV file holds one to\n"
    "four samples more than the original, repeats of the last level.\n";

void say(std::FILE* err, const std::string& what, const std::string& why) { put_failure(err, "qdpunpack", what, why); }

// Unreadable text and a rate below 1 end in the same message, which names the whole accepted
// range.
std::int64_t parse_rate(const std::string& text) {
    const std::optional<std::int64_t> rate = parse_hertz(text, kMaxRate);
    if (!rate || *rate < 1)
        throw bad_value("bad --rate " + quoted(text) + ": the sample rate is a whole number of hertz from 1 to " +
                        n(kMaxRate) + ", such as 22050 or 22.05k");
    return *rate;
}

double parse_gain(const std::string& text) {
    // Built once up front, because both tests below throw the same error.
    const UsageError bad = bad_value("bad --gain " + quoted(text) + ": the gain is a positive number, such as 1.68");
    // strtod would skip leading blanks and take "inf" and "nan"; none of those is a gain.
    if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.' || text[0] == '+')) throw bad;
    char* end = nullptr;
    const double gain = std::strtod(text.c_str(), &end);
    // The whole text must be used up, so "1.68x" is refused. "+inf" gets past the first-character
    // test and "1e999" overflows to infinity; isfinite stops both. The last test refuses "0" and
    // values so small that they become zero.
    if (end != text.c_str() + text.size() || !std::isfinite(gain) || !(gain > 0)) throw bad;
    return gain;
}

// The second field tells whether the option takes a value, the third is its short form. parse asks
// for options by their long names, so a new one needs an entry here and a reading there.
constexpr std::array kOptions = {
    OptionSpec{"--rate", true},        OptionSpec{"--gain", true},     OptionSpec{"--info", false},
    OptionSpec{"--help", false, "-h"}, OptionSpec{"--version", false}, OptionSpec{"--force", false, "-f"},
    OptionSpec{"--each", false},        OptionSpec{"--into", true},
};

// The checked result of parse. Rate and gain stay optional instead of holding defaults, so that
// --info can refuse them when they were given.
struct Options {
    bool help = false;
    bool version = false;
    bool info = false;
    bool force = false;  // replace OUTPUT.wav even when it is a QDP or other sound file
    std::optional<std::int64_t> rate;
    std::optional<double> gain;
    // INPUT alone with info, INPUT and OUTPUT for a plain run, or the inputs alone with each;
    // empty with help or version.
    std::vector<std::string> files;
    bool each = false;  // decode each of `files`
    std::string into;   // with each: the folder to write in; empty: beside each file
};

// Throws UsageError.
Options parse(const std::vector<std::string>& args) {
    const CommandLine line = parse_command_line(args, kOptions);
    Options options;
    options.help = line.has("--help");
    options.version = line.has("--version");
    // Returning here lets --help work without file names and beside a bad --rate value. It also
    // leaves `files` empty, which unpack_one has to respect.
    if (options.help || options.version) return options;
    options.info = line.has("--info");
    options.force = line.has("--force");
    if (const std::optional<std::string> rate = line.value("--rate")) options.rate = parse_rate(*rate);
    if (const std::optional<std::string> gain = line.value("--gain")) options.gain = parse_gain(*gain);
    options.files = line.operands;
    options.each = line.has("--each");
    // This branch returns by itself, so the checks on the number of files further down apply to
    // single runs alone.
    if (options.each) {
        refuse_late_options(line, 0, options.files.size());
        if (options.files.empty()) throw UsageError{"missing FILE.qdp"};
        if (options.info) throw bad_value("--info describes one file: it takes no --each");
        for (const std::string& file : options.files)
            if (file == kStandardStream)
                throw bad_value("--each decodes named files: standard input has no name to give its output");
        options.into = line.value("--into").value_or("");
        return options;
    }
    if (line.value("--into")) throw bad_value("--into goes with --each: one file is written where OUTPUT.wav says");
    refuse_late_options(line, 1, options.files.size());
    if (options.files.empty()) throw UsageError{"missing INPUT.qdp"};
    if (options.info) {
        if (options.rate || options.gain) throw bad_value("--info takes neither --rate nor --gain");
        // An empty list was refused above, so this catches extra names, such as an OUTPUT.wav
        // given along with --info.
        if (options.files.size() != 1) throw UsageError{"--info takes one file name"};
    } else if (options.files.size() != 2) {
        throw UsageError{options.files.size() < 2 ? "missing OUTPUT.wav" : "too many file names"};
    }
    return options;
}

// Every code takes one or two of a byte's four symbols, so a payload of P
// bytes decodes to at least 2P samples: a file whose length alone shows
// that they cannot fit a WAV file is refused before it is read whole.
void refuse_too_many_samples(const std::string& input_path, std::int64_t file_size) {
    const std::int64_t payload = file_size - static_cast<std::int64_t>(kHeaderSize);
    // A file shorter than the header gives a negative payload and passes, leaving read_qdp to
    // report it as too short. Doubling gives the lower bound: 100 bytes hold 400 symbols, at least
    // 200 codes.
    if (payload > 0 && 2 * payload > kMaxWavSamples)
        throw Failure(shown_input(input_path), "its payload of " + n(payload) + " bytes makes at least " +
                                                   n(2 * payload) + " samples, more than a WAV file holds (" +
                                                   n(kMaxWavSamples) + ")");
}

// Does the work of one run on options that parse has checked, and relies on the number of files
// that parse ensured. It returns 0 or throws; the caller turns a Failure into a message and a
// status.
int unpack(const Options& options, Report& report, std::FILE* err) {
    const std::string& input_path = options.files[0];
    // OUTPUT is resolved before the input is opened, whose descriptor it
    // could otherwise name.
    const OutputTarget output = options.info ? OutputTarget{} : output_target(options.files[1]);
    const InputFile input = read_input(input_path, [&](std::int64_t size) {
        // --info writes no samples, so the WAV limit does not concern it and a longer file can
        // still be described.
        if (!options.info) refuse_too_many_samples(input_path, size);
    });
    // The result refers into input.bytes, so `input` has to stay alive and unchanged until the WAV
    // file is written.
    const QdpFile file = read_qdp(input.bytes);
    // Comes before the warnings, so an undecodable file gets its one error and no advice based on
    // partial counts.
    if (!file.decodable()) throw Failure(shown_input(input_path), problem_text(file));
    for (const std::string& warning : file_warnings(file))
        put(err, "qdpunpack: warning: " + shown_input(input_path) + ": " + warning + "\n");

    if (options.info) {
        report.line(info_report(file));
        report.finish();
        return 0;
    }
    // Comes before write_wav creates the OutputFile, so a refusal happens while nothing has been
    // written.
    refuse_input_as_output(output, input);
    // parse_gain never returns 0, so 0.0 is free to mean that no gain was given; sample_table then
    // uses the levels' own values.
    write_wav(file, input_path, output, options.rate.value_or(kDefaultRate), options.gain.value_or(0.0));
    return 0;
}

// One file, as the command line names it: the report and messages, and
// the exit status.
int unpack_one(const Options& options, std::FILE* out, std::FILE* err) {
    Report report(out);
    return report_failures(err, "qdpunpack", [&] {
        // Before any work: a QDP file as OUTPUT.wav is most often a slip (a
        // glob that gave two names), and replacing it would destroy it.
        if (!options.help && !options.version && !options.info && !options.force)
            refuse_replacing(output_target(options.files[1]), FileKind::wav, options.files[0]);
        // The file names may be used only when neither help nor version is set, since `files` is
        // empty then. The check above keeps to the same rule.
        if (!options.help && !options.version) return unpack(options, report, err);
        // Help wins when both options are given.
        report.line(options.help ? std::string(kUsage) : std::string("qdpunpack ") + version() + "\n");
        report.finish();
        return 0;
    });
}

// --each: every file as one run of its own would decode it, side by side;
// messages in the order of the files, and one line at the end when any
// failed.
int unpack_each(const Options& options, std::FILE* out, std::FILE* err) {
    return run_each(
        "qdpunpack", options.files, options.into, ".wav", "", [](const BatchItem&) { return true; },
        [&](const BatchItem& item, std::FILE* job_out, std::FILE* job_err) {
            // The copy carries rate, gain and force into every job. Clearing `each` and naming one
            // input and one output gives the same shape as a plain two-name command line; info
            // cannot be set, because parse refuses it with --each.
            Options one = options;
            one.each = false;
            one.files = {item.input, item.output};
            return unpack_one(one, job_out, job_err);
        },
        out, err);
}

}  // namespace

int run_qdpunpack(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    // Skips the program's name, so argc must be at least 1.
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    // Parsing has its own handler because its errors end in status 2, before any input or output
    // has been opened.
    try {
        options = parse(args);
    } catch (const UsageError& bad) {
        if (bad.show_usage)
            say(err, bad.what, std::string("usage: ") + kSynopsis + " (qdpunpack --help tells more)");
        else
            put(err, "qdpunpack: " + bad.what + "\n");
        return 2;
    }
    // The outer report_failures covers what fails in the batch as a whole. unpack_one has its own
    // around each run, so the single case needs none here.
    if (options.each) return report_failures(err, "qdpunpack", [&] { return unpack_each(options, out, err); });
    return unpack_one(options, out, err);
}

}  // namespace qdp
