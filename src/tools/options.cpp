/*
 * Splits a command line into options and operands against a table the caller supplies, and reads
 * rates in hertz. parse_command_line stores each option under its table name, so has() and value()
 * must be asked for that name, not an alias. It stops at the first operand, and
 * refuse_late_options then looks for options among the operands as a step of its own. Bad command
 * lines are thrown as UsageError, while parse_hertz answers bad text with nullopt.
 */
#include "tools/options.h"

#include <algorithm>

#include "tools/files.h"

namespace qdp {

bool CommandLine::has(const std::string& name) const {
    return std::any_of(options.begin(), options.end(), [&](const Given& given) { return given.name == name; });
}

// A given option that takes no value yields an empty string, so only nullopt means absent.
std::optional<std::string> CommandLine::value(const std::string& name) const {
    for (const Given& given : options)
        if (given.name == name) return given.value;
    return std::nullopt;
}

bool looks_like_option(const std::string& operand) { return operand.size() > 1 && operand[0] == '-'; }

namespace {

// An entry without an alias holds "" there, which cannot match: the names looked up here have at
// least two characters.
const OptionSpec* find_option(const std::string& name, std::span<const OptionSpec> table) {
    for (const OptionSpec& option : table)
        if (name == option.name || name == option.alias) return &option;
    return nullptr;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, std::span<const OptionSpec> table) {
    CommandLine line;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            line.options_ended = true;
            // The break skips the loop's own increment, so this step keeps "--" out of the
            // operands.
            ++i;
            break;
        }
        if (!looks_like_option(arg)) break;
        // --name=VALUE is one argument; the name alone may take the next.
        const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, equals);
        const OptionSpec* option = find_option(name, table);
        if (option == nullptr) throw UsageError{"unknown option " + quoted(equals == std::string::npos ? arg : name)};
        CommandLine::Given given{option->name, ""};
        if (!option->takes_value) {
            if (equals != std::string::npos) throw UsageError{given.name + " takes no value"};
        } else {
            if (line.has(given.name)) throw bad_value(given.name + " is given twice");
            // Text after the first '=' is the value, even if empty. Otherwise the next argument is
            // taken whatever it looks like, and ++i keeps the loop from reading it again.
            if (equals != std::string::npos)
                given.value = arg.substr(equals + 1);
            else if (i + 1 < args.size())
                given.value = args[++i];
            else
                throw UsageError{given.name + " needs a value"};
        }
        line.options.push_back(std::move(given));
    }
    line.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return line;
}

// `end` may lie past the last operand.
void refuse_late_options(const CommandLine& line, std::size_t first, std::size_t end) {
    if (line.options_ended) return;
    for (std::size_t i = first; i < std::min(end, line.operands.size()); ++i)
        if (looks_like_option(line.operands[i]))
            throw UsageError{quoted(line.operands[i]) + " after the file names: options go before them"};
}

std::optional<std::int64_t> parse_hertz(const std::string& text, std::int64_t most) {
    const bool kilo = !text.empty() && text.back() == 'k';
    const std::string number = kilo ? text.substr(0, text.size() - 1) : text;
    // Only a 'k' allows a decimal point: in "22.5" it stays in `whole` and fails the digit test.
    const std::size_t point = kilo ? number.find('.') : std::string::npos;
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (point != std::string::npos && fraction.empty()) return std::nullopt;
    const auto digits = [](const std::string& part) {
        return std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    if (!digits(whole) || !digits(fraction)) return std::nullopt;
    // Held just past `most`, so that no count of digits can overflow.
    std::int64_t hertz = 0;
    for (const char ch : whole) hertz = std::min<std::int64_t>(hertz * 10 + (ch - '0'), most + 1);
    // "22.05k" goes from 22 through 220 and 2205 to 22050; missing decimals count as 0.
    if (kilo) {
        // Kilohertz reach whole hertz with three decimals; a fourth must be 0.
        for (std::size_t i = 0; i < 3; ++i) {
            const int digit = i < fraction.size() ? fraction[i] - '0' : 0;
            hertz = std::min<std::int64_t>(hertz * 10 + digit, most + 1);
        }
        if (fraction.size() > 3 && fraction.find_first_not_of('0', 3) != std::string::npos) return std::nullopt;
    }
    if (hertz > most) return std::nullopt;
    return hertz;
}

}  // namespace qdp
