// A sound file as OUTPUT is refused unless --force says to replace it: a glob
// such as *.wav gives the converter three names, and the second would be
// lost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "tools/kinds.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;
using qdp::FileKind;
using qdptest::listing;
using qdptest::read_file;
using qdptest::ToolRun;
using qdptest::write_file;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(FileKinds, SignaturesAreKnown) {
    struct Case {
        std::string head;
        FileKind kind;
    };
    const std::vector<Case> cases = {
        {std::string("QDP\x1A", 4) + "text", FileKind::qdp},
        {"RIFF\x24\x10\x00\x00WAVEfmt "s, FileKind::wav},
        {"RIFX\x24\x10\x00\x00WAVEfmt "s, FileKind::wav},
        {"RF64\xFF\xFF\xFF\xFFWAVEds64"s, FileKind::rf64},
        {"riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB"s, FileKind::wave64},
        {"FORM\x00\x00\x10\x00" "AIFFCOMM"s, FileKind::aiff},
        {"FORM\x00\x00\x10\x00" "AIFCFVER"s, FileKind::aiff},
        {"fLaC\x00\x00\x00\x22"s, FileKind::flac},
        {"OggS\x00\x02"s, FileKind::ogg},
        {"ID3\x04\x00"s, FileKind::mp3},
        {"\xFF\xFB\x90\x64"s, FileKind::mp3},
        {".snd\x00\x00\x00\x18"s, FileKind::au},
        {"caff\x00\x01"s, FileKind::caf},
        // Not sound: text, a RIFF file of another kind, a cut signature,
        // bytes that only look like an MPEG sync (layer "none").
        {"hello, world\n", FileKind::other},
        {"RIFF\x24\x10\x00\x00" "AVI LIST"s, FileKind::other},
        {"RIF", FileKind::other},
        {"fLa", FileKind::other},
        {"\xFF\xE0\x00\x00"s, FileKind::other},
        {"", FileKind::other},
    };
    for (const Case& c : cases) EXPECT_EQ(qdp::file_kind(bytes_of(c.head)), c.kind) << c.head;
}

// `qdpack *.wav` in a folder of WAV files, and `qdpunpack *.qdp` in one of
// QDP files: nothing changes, and the message says how to mean it.
TEST(Replacing, AGlobNeverEatsASoundFile) {
    qdptest::ScratchDir dir;
    const Bytes wav = qdptest::wav_bytes(std::vector<std::int16_t>(2000, 1234));
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) write_file(dir / name, wav);
    const ToolRun packed = qdptest::run_tool(QDPACK_BIN, dir, {"a.wav", "b.wav", "c.wav"});
    EXPECT_EQ(packed.status, 1);
    EXPECT_EQ(packed.err,
              "qdpack: cannot replace 'b.wav': it is a WAV sound file (RIFF/WAVE); --force replaces it\n");
    EXPECT_EQ(packed.out, "") << "refused before any work";
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) EXPECT_EQ(read_file(dir / name), wav) << name;
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));

    ASSERT_EQ(qdptest::run_tool(QDPACK_BIN, dir, {"a.wav", "a.qdp"}).status, 0);
    write_file(dir / "b.qdp", read_file(dir / "a.qdp"));
    const Bytes qdp = read_file(dir / "a.qdp");
    const ToolRun unpacked = qdptest::run_tool(QDPUNPACK_BIN, dir, {"a.qdp", "b.qdp"});
    EXPECT_EQ(unpacked.status, 1);
    EXPECT_EQ(unpacked.err, "qdpunpack: cannot replace 'b.qdp': it is a QDP file; --force replaces it\n");
    EXPECT_EQ(read_file(dir / "b.qdp"), qdp);

    // --force (or -f) means it; the tool's own kind and empty files are
    // replaced as they always were.
    EXPECT_EQ(qdptest::run_tool(QDPACK_BIN, dir, {"--force", "a.wav", "b.wav"}).status, 0);
    EXPECT_EQ(read_file(dir / "b.wav"), qdp);
    EXPECT_EQ(qdptest::run_tool(QDPUNPACK_BIN, dir, {"-f", "a.qdp", "b.qdp"}).status, 0);
    EXPECT_EQ(qdp::file_kind(read_file(dir / "b.qdp")), FileKind::wav);
    EXPECT_EQ(qdptest::run_tool(QDPACK_BIN, dir, {"a.wav", "a.qdp"}).status, 0) << "a QDP file is replaced";
    EXPECT_EQ(qdptest::run_tool(QDPUNPACK_BIN, dir, {"a.qdp", "c.wav"}).status, 0) << "a WAV file is replaced";
    // The input as OUTPUT is refused for what it is, --force or not.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"a.wav", "a.wav"}, {"-f", "a.wav", "a.wav"}})
        EXPECT_EQ(qdptest::run_tool(QDPACK_BIN, dir, args).err, "qdpack: cannot write 'a.wav': it is the input file\n");
    write_file(dir / "empty.wav", {});
    EXPECT_EQ(qdptest::run_tool(QDPACK_BIN, dir, {"a.wav", "empty.wav"}).status, 0) << "an empty file is replaced";
}

// Through a link the file at its end decides; other sound kinds are refused
// by both tools, and a file of neither kind is replaced.
TEST(Replacing, OtherKindsAndLinks) {
    qdptest::ScratchDir dir;
    write_file(dir / "in.wav", qdptest::wav_bytes(std::vector<std::int16_t>(500, -700)));
    ASSERT_EQ(qdptest::run_tool(QDPACK_BIN, dir, {"in.wav", "in.qdp"}).status, 0);
    struct Case {
        const char* name;
        std::string bytes;
        std::string kind;  // empty: replaced
    };
    const std::vector<Case> cases = {
        {"song.flac", "fLaC\x00\x00\x00\x22 and more"s, "a FLAC sound file"},
        {"song.ogg", "OggS and more", "an Ogg sound file"},
        {"song.aiff", "FORM\x00\x00\x10\x00" "AIFF and more"s, "an AIFF sound file"},
        {"song.mp3", "ID3\x04 and more", "an MP3 sound file (ID3 tag)"},
        {"notes.txt", "notes of a session\n", ""},
    };
    for (const Case& c : cases) {
        const Bytes old = bytes_of(c.bytes);
        write_file(dir / c.name, old);
        std::filesystem::create_symlink(c.name, dir.path() / ("link-" + std::string(c.name)));
        for (const std::string& target : {std::string(c.name), "link-" + std::string(c.name)}) {
            for (const auto& [tool, args] : {std::pair{"qdpack", std::vector<std::string>{"in.wav", target}},
                                             std::pair{"qdpunpack", std::vector<std::string>{"in.qdp", target}}}) {
                write_file(dir / c.name, old);
                const ToolRun run = qdptest::run_tool(tool == std::string("qdpack") ? QDPACK_BIN : QDPUNPACK_BIN,
                                                      dir, args);
                if (c.kind.empty()) {
                    EXPECT_EQ(run.status, 0) << tool << " " << target;
                    EXPECT_NE(read_file(dir / c.name), old);
                    continue;
                }
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.err, std::string(tool) + ": cannot replace '" + target + "': it is " + c.kind +
                                       "; --force replaces it\n");
                EXPECT_EQ(read_file(dir / c.name), old) << tool << " " << target;
            }
        }
    }
}

}  // namespace
