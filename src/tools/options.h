// The command line as both tools read it, so that they read it alike:
// options first, as --name, --name VALUE or --name=VALUE; "--", or the first
// argument that is not an option, ends them; what follows are the operands
// (file names, header words), whatever they look like. "-" is an operand:
// the standard stream in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qdp {

// One option a tool takes.
struct OptionSpec {
    const char* name;          // "--rate"
    bool takes_value = false;  // --rate HZ, --rate=HZ
    const char* alias = "";    // another spelling, such as "-h" for "--help"
};

// A command line that cannot be run: what is wrong with it. Where its shape
// is wrong (a name missing, an unknown option) the usage follows; a value
// that an option does not take is told on its own, with what it takes.
struct UsageError {
    std::string what;
    bool show_usage = true;
};

// A UsageError about one option's value (or its company), without the usage.
inline UsageError bad_value(std::string what) { return UsageError{std::move(what), false}; }

// A rate in hertz as sound tools write it: "22050", or "22.05k" (kilohertz,
// which must come to a whole number of hertz); leading zeros are allowed.
// Nothing for any other text, or a value above `most`.
std::optional<std::int64_t> parse_hertz(const std::string& text, std::int64_t most);

struct CommandLine {
    struct Given {
        std::string name;  // as in the table, whatever spelling was used
        std::string value;
    };
    std::vector<Given> options;  // in the order given
    std::vector<std::string> operands;
    // "--" came before the operands: none of them was meant as an option.
    bool options_ended = false;

    bool has(const std::string& name) const;
    // The value of an option that takes one, if it was given.
    std::optional<std::string> value(const std::string& name) const;
};

// Reads the arguments after the program's name. Throws UsageError for an
// unknown option, a value missing or given to an option that takes none, and
// an option that takes a value given twice.
CommandLine parse_command_line(const std::vector<std::string>& args, std::span<const OptionSpec> table);

// An operand that would have been read as an option had it come first.
bool looks_like_option(const std::string& operand);

// Throws UsageError when one of the operands [first, end) looks like an
// option and no "--" said that it is a name: options go before the names.
void refuse_late_options(const CommandLine& line, std::size_t first, std::size_t end);

}  // namespace qdp
