// Any bytes as the converter's input: the header advice must never crash
// and must print nothing a terminal would act on.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tools/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string advice = qdp::wav_advice(std::span<const std::uint8_t>(data, size));
    for (char ch : advice) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte >= 0x7F) std::abort();
    }
    return 0;
}
