// The benchmarks' inputs: deterministic mono sounds at 44.1 kHz, made with
// integer arithmetic only so that each is the same on every machine.
#pragma once

#include <cstdint>
#include <vector>

namespace qdpbench {

// A whole WAV file (44-byte header, 16-bit mono) of `seconds` seconds:
// three triangle-wave voices whose notes and loudness change, and some noise.
std::vector<std::uint8_t> music(std::uint32_t seconds);

// The long sounds that send a search's passes down its slower paths, each a
// whole WAV file like music()'s:
// speech: voiced syllables in words, with pauses of digital silence between.
std::vector<std::uint8_t> speech(std::uint32_t seconds);
// quiet_music: music()'s voices at about -48 dB RMS, with a loud (-3 dB)
// percussive hit every few seconds.
std::vector<std::uint8_t> quiet_music(std::uint32_t seconds);
// clicks: digital silence with a one-sample click now and then.
std::vector<std::uint8_t> clicks(std::uint32_t seconds);

}  // namespace qdpbench
