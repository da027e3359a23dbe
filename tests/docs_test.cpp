// The example report in the README and the man page is the bundled example's
// real report, so the documentation cannot drift from what the tool prints.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support.h"

namespace {

const std::string kBanner = "QDPACK 1.1";
const std::string kLastLinePrefix = "final size:";
const std::string kEllipsis = "...";

// What a document line is to a reader: a line of example text, nothing at
// all (a roff comment), or something that cannot be part of an example
// (prose, a roff request), which ends any hope of the block being one.
enum class Kind { Text, Hidden, Foreign };

struct Shown {
    std::string text;
    std::size_t line_number;
};

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string where(const std::string& doc, std::size_t line_number) { return doc + ":" + std::to_string(line_number); }

// Markdown shows code as an indented block; blank lines in it have no indent.
Kind readme_line(const std::string& line, std::string& text, std::string&) {
    if (line.empty()) {
        text.clear();
        return Kind::Text;
    }
    if (line.rfind("    ", 0) != 0) return Kind::Foreign;
    text = line.substr(4);
    return Kind::Text;
}

// The example is set in no-fill mode, so a text line is shown as it stands
// once its escapes are undone. An escape not known here is a `problem`: in
// the example it fails the test rather than being compared half-read.
Kind man_line(const std::string& line, std::string& text, std::string& problem) {
    text.clear();
    if (line.rfind(".\\\"", 0) == 0) return Kind::Hidden;
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) return Kind::Foreign;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            text += line[i];
            continue;
        }
        const char next = i + 1 < line.size() ? line[i + 1] : '\0';
        if (next == '-') {
            text += '-';
        } else if (next == 'e' || next == '\\') {
            text += '\\';
        } else if (next == 'f' && i + 2 < line.size()) {
            ++i;  // a font change shows nothing, and names its font in one letter
        } else if (next != '&') {
            problem = std::string("unknown escape \\") + next;
        }
        ++i;
    }
    return Kind::Text;
}

// Every block from a banner line to the next "final size:" line.
template <typename Classify>
std::vector<std::vector<Shown>> example_blocks(const std::string& doc, const std::string& path, Classify classify) {
    const std::vector<std::string> lines = lines_of(path);
    std::vector<std::vector<Shown>> blocks;
    std::vector<Shown> block;
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string text, problem;
        const Kind kind = classify(lines[i], text, problem);
        if (kind == Kind::Hidden) continue;
        if (kind == Kind::Text && text == kBanner) {
            block.clear();
            inside = true;
        }
        if (!inside) continue;
        if (kind == Kind::Foreign) {
            // The banner alone is what --version prints, not a report cut short.
            bool banner_alone = true;
            for (std::size_t k = 1; k < block.size(); ++k) banner_alone = banner_alone && block[k].text.empty();
            if (!banner_alone) {
                ADD_FAILURE() << where(doc, i + 1) << ": the example ends before its \"" << kLastLinePrefix
                              << "\" line";
            }
            block.clear();
            inside = false;
            continue;
        }
        if (!problem.empty()) ADD_FAILURE() << where(doc, i + 1) << ": " << problem;
        block.push_back({text, i + 1});
        if (text.rfind(kLastLinePrefix, 0) == 0) {
            blocks.push_back(block);
            block.clear();
            inside = false;
        }
    }
    return blocks;
}

bool stretch_at(const std::vector<Shown>& stretch, const std::vector<std::string>& report, std::size_t start) {
    if (start + stretch.size() > report.size()) return false;
    for (std::size_t k = 0; k < stretch.size(); ++k) {
        if (report[start + k] != stretch[k].text) return false;
    }
    return true;
}

// The ellipsis stands for lines left out, so what lies between two of them
// must be an unbroken stretch of the report, each after the one before. The
// first stretch opens the report and the last one closes it: an example
// that begins or ends anywhere else would show a report the tool never
// prints.
void expect_real_report(const std::string& doc, const std::vector<Shown>& block,
                        const std::vector<std::string>& report) {
    std::vector<std::vector<Shown>> stretches(1);
    for (const Shown& shown : block) {
        if (shown.text == kEllipsis) {
            stretches.emplace_back();
        } else {
            stretches.back().push_back(shown);
        }
    }
    ASSERT_FALSE(report.empty());
    ASSERT_FALSE(stretches.front().empty()) << where(doc, block.front().line_number);
    ASSERT_FALSE(stretches.back().empty()) << where(doc, block.back().line_number);
    if (stretches.size() == 1) {
        EXPECT_EQ(block.size(), report.size())
            << where(doc, block.front().line_number) << ": an example without \"...\" is the whole report";
    }

    std::size_t at = 0;
    for (std::size_t s = 0; s < stretches.size(); ++s) {
        const std::vector<Shown>& stretch = stretches[s];
        std::size_t start = at;
        if (s + 1 == stretches.size()) {
            if (stretch.size() > report.size() - at) {  // would overlap the lines shown before
                ADD_FAILURE() << where(doc, stretch.front().line_number)
                              << ": the example shows more lines than the report has";
                return;
            }
            start = report.size() - stretch.size();
        } else if (s > 0) {
            while (start < report.size() && !stretch_at(stretch, report, start)) ++start;
            if (start == report.size()) {
                ADD_FAILURE() << where(doc, stretch.front().line_number) << ": \"" << stretch.front().text
                              << "\" and the lines after it up to the next \"...\" are no stretch of the report"
                              << " after the lines shown before them";
                return;
            }
        }
        for (std::size_t k = 0; k < stretch.size() && start + k < report.size(); ++k) {
            EXPECT_EQ(stretch[k].text, report[start + k])
                << where(doc, stretch[k].line_number) << " should be line " << start + k + 1 << " of the report";
        }
        at = start + stretch.size();
        if (at > report.size()) {
            ADD_FAILURE() << where(doc, stretch.front().line_number)
                          << ": the example shows more lines than the report has";
            return;
        }
    }
}

template <typename Classify>
void expect_examples_real(const std::string& doc, Classify classify) {
    const std::vector<std::string> report = lines_of(std::string(QDPACK_GOLDEN_DIR) + "/example.stdout");
    const std::vector<std::vector<Shown>> blocks =
        example_blocks(doc, std::string(QDPACK_SOURCE_DIR) + "/" + doc, classify);
    ASSERT_FALSE(blocks.empty()) << doc << " shows no example from \"" << kBanner << "\" to \"" << kLastLinePrefix
                                 << "\"";
    for (const std::vector<Shown>& block : blocks) expect_real_report(doc, block, report);
}

TEST(Docs, ReadmeExampleIsTheRealReport) { expect_examples_real("README.md", readme_line); }

TEST(Docs, ManPageExampleIsTheRealReport) { expect_examples_real("man/qdpack.1", man_line); }

TEST(Docs, UsageDocExampleIsTheRealReport) { expect_examples_real("docs/usage.md", readme_line); }

// The README's --info example is what qdpunpack prints for the example.
TEST(Docs, ReadmeInfoExampleIsTheRealOne) {
    const std::vector<std::string> lines = lines_of(std::string(QDPACK_SOURCE_DIR) + "/README.md");
    std::string shown;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("    text: ", 0) != 0) continue;
        for (; i < lines.size() && lines[i].rfind("    ", 0) == 0; ++i) shown += lines[i].substr(4) + "\n";
        break;
    }
    ASSERT_FALSE(shown.empty()) << "the README shows no --info example";
    const qdptest::ScratchDir dir;
    const qdptest::ToolRun run =
        qdptest::run_tool(QDPUNPACK_BIN, dir, {"--info", std::string(QDPACK_GOLDEN_DIR) + "/example.qdp"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(shown, run.out);
}

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The README's library example is the program the install test builds and
// runs, so it is known to compile and to print what the converter prints.
TEST(Docs, ReadmeLibraryExampleIsTheConsumerProgram) {
    const std::string readme = text_of(std::string(QDPACK_SOURCE_DIR) + "/README.md");
    const std::string program = text_of(std::string(QDPACK_SOURCE_DIR) + "/tests/consumer/example.cpp");
    ASSERT_FALSE(program.empty());
    EXPECT_NE(readme.find("```cpp\n" + program + "```\n"), std::string::npos);
}

}  // namespace
