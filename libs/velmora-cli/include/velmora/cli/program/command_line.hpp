#pragma once
// A small table-driven command-line parser: a tree of subcommands, each a list of argument
// specifications, parsed into the raw texts of each argument. Its conventions: a value follows
// its option as the next word or is attached with "="; a value that begins with "-" must be
// attached; a flag takes no value; an argument given twice is an error unless it repeats by
// definition; after "--" every word is positional. Errors, help and version end the command line
// with a text and an exit status (`CliExit`).
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {

enum class ValueType { Text, Path, U32, U64, I32, I64, F64 };

enum class ArgKind {
    Positional,  // one value, by position
    Option,      // --name VALUE, once
    Flag,        // --name, once, no value
    Append,      // --name VALUE, repeatable
    Trailing,    // every remaining word, whatever it looks like
};

struct ArgSpec {
    std::string id;  // the record field it fills
    ArgKind kind = ArgKind::Option;
    ValueType type = ValueType::Text;
    std::string long_name;  // without the dashes; options, flags and repeatable options only
    char short_name = 0;
    std::string value_name;
    std::optional<std::string> default_text;  // parsed like a given value
    bool required = false;
    std::vector<std::string> requires_ids;  // when given, these must be given too
    std::string help;
};

struct CommandSpec {
    std::string name;
    std::string group;  // the record's name; it holds every argument id and constrains nothing
    std::vector<ArgSpec> args;
};

struct CliTree {
    std::string name;
    std::string version;
    std::string about;
    std::vector<CommandSpec> subcommands;
};

// Ends the command line before any handler: the text to print, where, and the exit status.
struct CliExit {
    std::string text;
    bool to_stderr = false;
    int code = 0;
};

// The parsed arguments of one subcommand: each id's value texts in order, with defaults and the
// "true"/"false" of flags filled in.
class Matches {
public:
    Matches(const CommandSpec* spec, std::map<std::string, std::vector<std::string>> values);
    const std::string& subcommand() const;
    // Nothing when the id holds no value. An id the subcommand does not define is a program
    // defect: it stops the program with "Mismatch between definition and access of `id`".
    const std::vector<std::string>* values(std::string_view id) const;

private:
    const CommandSpec* spec_;
    std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses the whole argument vector (argv[0] names the program) against the tree.
std::expected<Matches, CliExit> parse_command_line(const CliTree& tree, std::span<const std::string> argv);

// The program name shown in usage lines: the last component of argv[0].
std::string program_name(const CliTree& tree, std::span<const std::string> argv);
std::string render_top_help(const CliTree& tree, std::string_view prog);
std::string render_subcommand_help(const CommandSpec& sub, std::string_view prog);
// "error: {}", the usage line of the subcommand (the top level when null) and the hint.
CliExit usage_error(std::string_view message, std::string_view prog, const CommandSpec* sub);

// Checks one value against its type; the reason text when it is refused.
std::optional<std::string> check_value(ValueType type, std::string_view text);

}  // namespace velmora::cli
