// The decoder: a QDP file back into a WAV file, to hear what the hardware
// will play, or a description of what the file holds.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/files.h"
#include "tools/wav.h"
#include "qdp/qdp.h"

namespace qdp {

// The header text as shown: trailing spaces trimmed; control bytes, DEL and
// the backslash as \xNN so that nothing reaches the terminal unseen.
std::string shown_text(const std::array<std::uint8_t, kTextSize>& text);

// What is wrong with a file that cannot be decoded, as the end of the line
// "qdpunpack: 'FILE': ...".
std::string problem_text(const QdpFile& file);

// What is odd about a file that can be decoded all the same.
std::vector<std::string> file_warnings(const QdpFile& file);

// The lines of --info, each with its line end.
std::string info_report(const QdpFile& file);

// Writes the WAV file of a decodable QDP file: one sample per code, every
// code decoded. gain <= 0: the levels' own values. Throws Failure, leaving
// no output file, when the samples would not fit a WAV file of at most
// `max_samples` samples or the output cannot be written.
void write_wav(const QdpFile& file, const std::string& input_path, const std::string& output_path, std::int64_t rate,
               double gain, std::int64_t max_samples = kMaxWavSamples);
// The same to an OUTPUT resolved before the input was opened.
void write_wav(const QdpFile& file, const std::string& input_path, const OutputTarget& output, std::int64_t rate,
               double gain, std::int64_t max_samples = kMaxWavSamples);

// The whole command: arguments as main receives them, the report on `out`,
// messages on `err`. Returns the exit status.
int run_qdpunpack(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace qdp
