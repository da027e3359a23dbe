// --decode in a build without libsndfile and libsoxr: the converter refuses
// it before any work, naming the packages (see decode.h).
#include "qdpack/decode.h"

namespace qdp {

bool decode_available() { return false; }

struct SoundInput::Handle {};

SoundInput::SoundInput(const std::string& path) : path_(path) {
    throw Failure("cannot decode " + shown_input(path), kDecodePackages);
}

SoundInput::~SoundInput() = default;

std::int64_t SoundInput::rate() const { return 0; }
int SoundInput::channels() const { return 0; }
std::string SoundInput::format() const { return ""; }

ByteBuffer SoundInput::decode(std::int64_t, const std::function<void(const std::string&, bool)>&, unsigned) {
    throw Failure("cannot decode " + shown_input(path_), kDecodePackages);
}

}  // namespace qdp
