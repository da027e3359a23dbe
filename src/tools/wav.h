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

namespace qdp {

// The RIFF size field, 36 + the data bytes, is 32 bits.
inline constexpr std::int64_t kMaxWavSamples = (0xFFFFFFFFLL - 36) / 2;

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

}  // namespace qdp
