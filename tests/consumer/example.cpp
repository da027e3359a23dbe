// Converts a WAV file as qdpack does and prints the lines of its search.
#include <qdp/qdp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    // Stream buffer iterators take the bytes as they are, without skipping white space; the {} is
    // the end iterator.
    const std::vector<std::uint8_t> wav{std::istreambuf_iterator<char>(in), {}};
    qdp::EncodeOptions options;
    // Has to be set before encode_input, which calls it during the search; that puts the trial
    // lines ahead of the final ones.
    options.on_trial = [](const qdp::Trial& trial) { std::fputs(qdp::progress_line(trial).c_str(), stdout); };
    const qdp::Encoded qdp = qdp::encode_input(wav, options);
    std::fputs((qdp::final_lines(qdp.factor, qdp.snr) + qdp::final_size_line(qdp.payload_size)).c_str(), stdout);
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(qdp.file.data()), static_cast<std::streamsize>(qdp.file.size()));
}
