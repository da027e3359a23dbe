// The plain 44-byte WAV header: written by the decoder (and by the example
// and test inputs), and looked at by the converter only to warn a user whose
// file is plainly not 16-bit mono PCM with the samples at byte 44; the
// conversion itself never reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "qdp/qdp.h"
#include "tools/files.h"

namespace qdp {

// The RIFF size field, 36 + the data bytes, is 32 bits.
inline constexpr std::int64_t kMaxWavSamples = (0xFFFFFFFFLL - 36) / 2;

// The rate of a WAV file of decoded QDP codes when nothing tells it (a QDP
// file does not store one), and the highest: twice it, the byte rate, must
// fit 32 bits.
inline constexpr std::int32_t kDefaultRate = 22050;
inline constexpr std::int64_t kMaxRate = 2147483647;

// The header of a file of `samples` 16-bit mono samples at `rate` Hz: RIFF,
// WAVE, a 16-byte PCM 'fmt ' chunk for one channel of 16 bits, and the
// 'data' chunk's header, which is the layout the converter reads.
std::array<std::uint8_t, kInputHeaderSize> wav_header(std::int64_t samples, std::int64_t rate);

// What the header says that does not fit, as a short list ("2 channels,
// 24-bit samples"), or an empty string when nothing is amiss.
std::string wav_advice(std::span<const std::uint8_t> file);

// The way out for a file with such advice, to end its warning: --decode,
// and --rate with the rate the header gives, if it gives one (only the user
// knows the rate the file will play at). Starts with "; ".
std::string decode_hint(std::span<const std::uint8_t> file);

// The rate a plain WAV header gives, or 0 where the bytes have none.
std::int64_t wav_rate(std::span<const std::uint8_t> file);

// Writes, to `output`, the WAV file that a decodable QDP file plays as: one
// sample per code, every code decoded, each level at `gain` (gain <= 0: the
// levels' own values), at `rate` Hz. The caller has checked that the codes
// fit a WAV file, and commits `output`.
void write_decoded(OutputFile& output, const QdpFile& file, std::int64_t rate, double gain);

}  // namespace qdp
