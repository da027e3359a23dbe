// The benchmarks' input: a deterministic mono sound at 44.1 kHz, made with
// integer arithmetic only so that it is the same on every machine.
#pragma once

#include <cstdint>
#include <vector>

namespace qdpbench {

// A whole WAV file (44-byte header, 16-bit mono) of `seconds` seconds:
// three triangle-wave voices whose notes and loudness change, and some noise.
std::vector<std::uint8_t> music(std::uint32_t seconds);

}  // namespace qdpbench
