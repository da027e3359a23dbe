// The converter never reads the input's 44 header bytes; this only looks at
// them to warn a user whose file is plainly not 16-bit mono PCM with the
// samples at byte 44.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qdp {

// What the header says that does not fit, as a short list ("2 channels,
// 24-bit samples"), or an empty string when nothing is amiss.
std::string wav_advice(std::span<const std::uint8_t> file);

}  // namespace qdp
