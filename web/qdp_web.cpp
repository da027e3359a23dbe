// The converter for the web page's worker: the library's own conversion and
// report lines, handed to JavaScript through the callbacks below, and the
// preview decoded at the exact final factor. Built with emscripten only.
#include <emscripten.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "qdp/qdp.h"

// Each callback hands its values to the worker (web/worker.js), which
// copies what it keeps before the next call reuses the memory.
// clang-format off
EM_JS(void, web_report, (const char* text), { Module.onReport(UTF8ToString(text)); });
EM_JS(void, web_stage, (int stage, double gains, double lowest, double highest),
      { Module.onStage(stage, gains, lowest, highest); });
EM_JS(void, web_trial, (double factor, double snr, int size), { Module.onTrial(factor, snr, size); });
EM_JS(void, web_done, (const std::uint8_t* file, std::size_t file_size, const std::uint8_t* preview,
                       std::size_t preview_size, double factor, double snr), {
    Module.onDone(HEAPU8.slice(file, file + file_size), HEAPU8.slice(preview, preview + preview_size), factor, snr);
});
EM_JS(void, web_failed, (const char* message), { Module.onFailed(UTF8ToString(message)); });
// clang-format on

namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// The WAV file the QDP file plays as: one 16-bit mono sample per code, each
// level at the final factor, behind the plain 44-byte header, as the
// converter's --preview writes it.
std::vector<std::uint8_t> preview_wav(const qdp::Encoded& encoded, std::uint32_t rate) {
    const qdp::QdpFile played = qdp::read_qdp(encoded.file);
    const std::array<std::int16_t, qdp::kLevels> table = qdp::sample_table(encoded.factor);
    const auto data = static_cast<std::uint64_t>(played.summary.codes) * 2;
    if (data > 0xFFFFFFFFull - 36 || data > std::vector<std::uint8_t>().max_size() - qdp::kInputHeaderSize)
        throw std::bad_alloc();
    std::vector<std::uint8_t> wav;
    wav.reserve(qdp::kInputHeaderSize + static_cast<std::size_t>(data));
    put_tag(wav, "RIFF");
    put_le(wav, 36 + data, 4);
    put_tag(wav, "WAVE");
    put_tag(wav, "fmt ");
    put_le(wav, 16, 4);
    put_le(wav, 1, 2);  // PCM
    put_le(wav, 1, 2);  // one channel
    put_le(wav, rate, 4);
    put_le(wav, static_cast<std::uint64_t>(rate) * 2, 4);
    put_le(wav, 2, 2);
    put_le(wav, 16, 2);
    put_tag(wav, "data");
    put_le(wav, data, 4);
    qdp::decode_payload(played.payload, [&](int level) { put_le(wav, static_cast<std::uint16_t>(table[static_cast<std::size_t>(level)]), 2); });
    return wav;
}

std::string converting_lines(const char* name, double size) {
    return std::string("QDPACK ") + qdp::version() + "\n\nconverting " + name + ", original size " +
           std::to_string(static_cast<std::int64_t>(size)) + "\n\n";
}

void convert(const std::uint8_t* input, std::size_t size, const char* name, double file_size, const char* text,
             bool optimal, std::uint32_t rate) {
    web_report(converting_lines(name, file_size).c_str());
    qdp::EncodeOptions options;
    if (text != nullptr) options.words.emplace_back(text);
    options.optimal = optimal;
    // A page without cross-origin isolation has no shared memory, and so
    // one thread.
    options.threads = 1;
    options.on_stage = [](const qdp::StageStart& stage) {
        web_stage(stage.stage, static_cast<double>(stage.gains), stage.lowest, stage.highest);
    };
    options.on_trial = [](const qdp::Trial& trial) {
        web_trial(trial.factor, trial.snr, trial.size);
        web_report(qdp::progress_line(trial).c_str());
    };
    const qdp::Encoded encoded = qdp::encode_input({input, size}, options);
    web_report((qdp::final_lines(encoded.factor, encoded.snr) + qdp::final_size_line(encoded.payload_size)).c_str());
    const std::vector<std::uint8_t> preview = preview_wav(encoded, rate);
    web_done(encoded.file.data(), encoded.file.size(), preview.data(), preview.size(), encoded.factor, encoded.snr);
}

}  // namespace

// Converts `size` bytes of a plain file (the converter's input) made from the
// file `name` of `file_size` bytes (the same bytes, unless the page decoded
// it); `text` (null for none) is the header text as one word, as --text
// gives it, and `rate` the preview's. Reports through the callbacks, a
// failure as one message; returns 0 on success.
extern "C" EMSCRIPTEN_KEEPALIVE int qdp_web_convert(const std::uint8_t* input, std::size_t size, const char* name,
                                                     double file_size, const char* text, int optimal,
                                                     std::uint32_t rate) {
    const std::string shown = std::string("\"") + name + "\"";
    try {
        convert(input, size, name, file_size, text, optimal != 0, rate);
        return 0;
    } catch (const qdp::AllocationError& error) {
        web_failed(("cannot convert " + shown + ": too large for the page's memory (" + error.what() + ")").c_str());
    } catch (const std::bad_alloc&) {
        web_failed(("cannot convert " + shown + ": too large for the page's memory").c_str());
    } catch (const std::exception& error) {
        web_failed(("cannot convert " + shown + ": " + error.what()).c_str());
    }
    return 1;
}
