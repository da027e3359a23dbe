#include "qdpack/qdpack.h"

#include <new>
#include <string>
#include <vector>

#include "qdp/qdp.h"
#include "tools/files.h"
#include "tools/wav.h"

namespace qdp {

namespace {

constexpr const char* kUsage =
    "usage: qdpack INPUT OUTPUT [WORD ...]\n"
    "Converts a 16-bit PCM WAV file into a QDP file of 2- and 4-bit delta codes,\n"
    "choosing the gain with the best signal-to-noise ratio.\n"
    "  INPUT    the WAV file; every byte pair from byte 44 on is one sample\n"
    "  OUTPUT   the QDP file to write (replaced only when the run succeeds)\n"
    "  WORD     words of the 32-byte header text\n"
    "  qdpack --help | --version\n";

void fail(std::FILE* err, const std::string& what, const std::string& why) { put_failure(err, "qdpack", what, why); }

int convert(const std::string& input_path, const std::string& output_path, std::vector<std::string> words,
            Report& report, std::FILE* err) {
    report.line(std::string(kBanner) + "\n\n");
    const InputFile file = read_input(input_path);
    refuse_input_as_output(output_path, file);

    // The output is opened (as a temporary file) before the search, so that
    // whatever can be known about writing it fails now rather than after the
    // work.
    OutputFile output(output_path);

    // The name goes to the report as given: callers read it back.
    report.line("converting " + input_path + ", original size " + std::to_string(file.bytes.size()) + "\n\n");
    if (file.bytes.size() < kInputHeaderSize + 2)
        put(err, "qdpack: warning: " + quoted(input_path) + " has no samples after its 44-byte header\n");
    if (const std::string advice = wav_advice(file.bytes); !advice.empty())
        put(err, "qdpack: warning: " + quoted(input_path) + ": " + advice +
                     "; its bytes from 44 on are encoded as 16-bit mono samples all the same\n");

    EncodeOptions options;
    options.words = std::move(words);
    options.on_trial = [&](const Trial& trial) { report.line(progress_line(trial)); };
    Encoded encoded;
    try {
        encoded = encode_input(file.bytes, options);
    } catch (const AllocationError& error) {
        throw Failure("cannot make room for " + quoted(output_path), error.what());
    }
    report.line(final_lines(encoded.factor, encoded.snr) + final_size_line(encoded.payload_size));
    output.write(encoded.file);
    // The report is part of the run: the file appears only with all of it.
    report.finish();
    output.commit();
    return 0;
}

}  // namespace

int run_qdpack(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool alone = args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version");
    if (args.size() < 2 && !alone) {
        fail(err, "missing file names", "usage: qdpack INPUT OUTPUT [WORD ...] (qdpack --help tells more)");
        return 2;
    }
    Report report(out);
    return report_failures(err, "qdpack", [&] {
        if (alone) {
            report.line(args[0] == "--version" ? std::string(kBanner) + "\n" : std::string(kUsage));
            report.finish();
            return 0;
        }
        return convert(args[0], args[1], std::vector<std::string>(args.begin() + 2, args.end()), report, err);
    });
}

}  // namespace qdp
