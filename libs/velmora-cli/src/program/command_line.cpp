/*
 * Parses the command line against a table of subcommands and arguments, and renders the matching
 * help and error texts. parse_command_line handles the global words itself and passes the rest to
 * a SubcommandParser, which collects values as checked text keyed by argument id. Success gives a
 * Matches; help, version and errors all come back as a CliExit with the text and exit code, so
 * nothing here prints or exits for them. Matches refers back to the command table, which therefore
 * has to outlive it.
 */
#include "velmora/cli/program/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "velmora/core/number.hpp"
#include "velmora/core/unicode.hpp"

namespace velmora::cli {
namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Arguments may hold bytes that are not UTF-8; the lossy conversion keeps the message itself valid
// text.
std::string quoted(std::string_view text) { return "'" + core::utf8_lossy(text) + "'"; }

// A lone dash counts as an ordinary value. A negative number such as -5 does look like an option,
// so it has to be attached, as in --count=-5.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// The argument as error messages name it: "--name <VALUE>", "--flag" or "<VALUE>".
std::string arg_display(const ArgSpec& a) {
    switch (a.kind) {
        case ArgKind::Positional: return "<" + a.value_name + ">";
        case ArgKind::Trailing: return "[" + a.value_name + "]...";
        case ArgKind::Flag: return "--" + a.long_name;
        case ArgKind::Option:
        case ArgKind::Append: return "--" + a.long_name + " <" + a.value_name + ">";
    }
    return a.id;
}

// The left column of a help row.
std::string help_left(const ArgSpec& a) {
    switch (a.kind) {
        case ArgKind::Positional: return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
        case ArgKind::Trailing: return "[" + a.value_name + "]...";
        default: break;
    }
    // Options without a short name get four spaces, the width of "-x, ", so the long names line
    // up.
    std::string left = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
    left += "--" + a.long_name;
    if (a.kind != ArgKind::Flag) left += " <" + a.value_name + ">";
    return left;
}

std::string help_right(const ArgSpec& a) {
    std::string right = a.help;
    if (a.default_text) {
        if (!right.empty()) right += ' ';
        right += "[default: " + *a.default_text + "]";
    }
    return right;
}

struct Row {
    std::string left;
    std::string right;
};

// Pads the left column to width and adds two spaces. With width 13, the ten characters of "-h,
// --help" are followed by five spaces. Width must be at least the longest left text, because the
// subtraction is unsigned and would wrap. Rows without right text get no trailing spaces.
void render_rows(std::string& out, const std::vector<Row>& rows, std::size_t width) {
    for (const auto& r : rows) {
        out += "  " + r.left;
        if (!r.right.empty()) out += std::string(width - r.left.size() + 2, ' ') + r.right;
        out += '\n';
    }
}

// Without a subcommand it shows the general form. Otherwise required options are spelled out,
// optional ones are summed up as [OPTIONS], and positionals follow in table order.
std::string usage_line(std::string_view prog, const CommandSpec* sub) {
    std::string line = "Usage: " + std::string(prog);
    if (!sub) return line + " <COMMAND>";
    line += " " + sub->name;
    const bool optional_options = std::any_of(sub->args.begin(), sub->args.end(), [](const ArgSpec& a) {
        return a.kind != ArgKind::Positional && a.kind != ArgKind::Trailing && !a.required;
    });
    if (optional_options) line += " [OPTIONS]";
    for (const auto& a : sub->args)
        if ((a.kind == ArgKind::Option || a.kind == ArgKind::Append) && a.required) line += " " + arg_display(a);
    for (const auto& a : sub->args)
        if (a.kind == ArgKind::Positional || a.kind == ArgKind::Trailing) line += " " + help_left(a);
    return line;
}

// Returns the reason for refusal, or nullopt when the text fits T. One leading plus is stripped by
// hand because from_chars does not accept it. Once the rest is known to be digits only, range is
// the sole thing left to fail: 4294967296 is too large for 32 bits.
template <class T>
std::optional<std::string> check_unsigned(std::string_view text) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    if (digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "invalid digit found in string";
    T value{};
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (res.ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    return std::nullopt;
}

template <class T>
std::optional<std::string> check_signed(std::string_view text) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    const bool negative = digits[0] == '-';
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "invalid digit found in string";
    T value{};
    // The minus is put back for from_chars, while a plus stays off because it would be refused. So
    // +5 is read as 5, and -2147483649 is reported as too small for 32 bits.
    const std::string normal = (negative ? "-" : "") + std::string(digits);
    const auto res = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    if (res.ec == std::errc::result_out_of_range)
        return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    return std::nullopt;
}

// Parses the words of one subcommand in a single pass. values_ collects accepted text and given_
// records which options and flags were typed. An object serves for one parse only, since a
// successful parse moves values_ out.
class SubcommandParser {
public:
    SubcommandParser(const CommandSpec& spec, std::string_view prog) : spec_(spec), prog_(prog) {}

    std::expected<Matches, CliExit> parse(std::span<const std::string> words) {
        bool positional_only = false;
        std::size_t next_positional = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& w = words[i];
            // Looked up anew for each word: as soon as the positionals before it are filled, a
            // trailing argument takes over and later words are no longer read as options.
            const ArgSpec* trailing = positional_at(next_positional);
            if (trailing && trailing->kind == ArgKind::Trailing) {
                // The first word may still ask for help; from then on everything is a value.
                if (!positional_only && values_[trailing->id].empty() && (w == "-h" || w == "--help"))
                    return std::unexpected(help());
                // The first double dash is a separator and is dropped. A second one is kept as a
                // value, because positional_only is already set.
                if (!positional_only && values_[trailing->id].empty() && w == "--") {
                    positional_only = true;
                    continue;
                }
                // Shares the outer index and runs it to the end, so every remaining word becomes a
                // value, including those that begin with a dash.
                for (; i < words.size(); ++i) values_[trailing->id].push_back(words[i]);
                break;
            }
            if (positional_only || !looks_like_option(w)) {
                if (auto err = take_positional(next_positional, w)) return std::unexpected(*err);
                continue;
            }
            if (w == "--") {
                positional_only = true;
                continue;
            }
            if (w.starts_with("--")) {
                // May move i forward by one when the option takes the next word as its value.
                if (auto err = take_long(words, i)) return std::unexpected(*err);
            } else {
                if (auto err = take_short(words, i)) return std::unexpected(*err);
            }
            // Tested right after each option, so help wins over errors in later words and over
            // missing arguments. An error in an earlier word has been returned already.
            if (help_requested_) return std::unexpected(help());
        }
        if (auto err = finish()) return std::unexpected(*err);
        return Matches(&spec_, std::move(values_));
    }

private:
    CliExit error(std::string_view message) const { return usage_error(message, prog_, &spec_); }
    CliExit help() const { return CliExit{render_subcommand_help(spec_, prog_), false, 0}; }

    // The index counts only positional and trailing entries in table order, so options placed
    // between them do not shift it. Null means that no slot is left.
    const ArgSpec* positional_at(std::size_t index) const {
        std::size_t n = 0;
        for (const auto& a : spec_.args) {
            if (a.kind != ArgKind::Positional && a.kind != ArgKind::Trailing) continue;
            if (n++ == index) return &a;
        }
        return nullptr;
    }

    std::optional<CliExit> take_positional(std::size_t& index, const std::string& word) {
        const ArgSpec* a = positional_at(index);
        if (!a) return error("unexpected argument " + quoted(word) + " found");
        if (a->kind == ArgKind::Trailing) {
            values_[a->id].push_back(word);
            return std::nullopt;
        }
        if (auto err = take_value(*a, word)) return err;
        // Moves to the next slot only after the value was accepted.
        ++index;
        return std::nullopt;
    }

    // Every value passes through here, typed or default, and is stored only if it fits its type.
    // An empty path is reported as a missing value. A failed text check prints the reason alone,
    // and other types name the value and the argument.
    std::optional<CliExit> take_value(const ArgSpec& a, const std::string& value) {
        if (auto reason = check_value(a.type, value)) {
            if (a.type == ValueType::Path && value.empty())
                return error("a value is required for " + quoted(arg_display(a)) + " but none was supplied");
            if (a.type == ValueType::Text) return error(*reason);
            return error("invalid value " + quoted(value) + " for " + quoted(arg_display(a)) + ": " + *reason);
        }
        values_[a.id].push_back(value);
        return std::nullopt;
    }

    // Refuses a second use of anything but an append option. Positionals do not come through here,
    // so given_ never contains their ids.
    std::optional<CliExit> occurrence(const ArgSpec& a) {
        if (a.kind != ArgKind::Append && given_.contains(a.id))
            return error("the argument " + quoted(arg_display(a)) + " cannot be used multiple times");
        given_.insert(a.id);
        return std::nullopt;
    }

    // The value of an option: attached, or the next word unless that looks like an option.
    std::optional<CliExit> option_value(const ArgSpec& a, std::optional<std::string> attached,
                                        std::span<const std::string> words, std::size_t& i) {
        if (auto err = occurrence(a)) return err;
        if (!attached) {
            // A next word that looks like an option is not taken, so a forgotten value is reported
            // at once instead of swallowing the following flag. The attached form has no such
            // limit.
            if (i + 1 >= words.size() || looks_like_option(words[i + 1]))
                return error("a value is required for " + quoted(arg_display(a)) + " but none was supplied");
            // Advances the caller's index, so the main loop does not read the value again as a
            // word of its own.
            attached = words[++i];
        }
        return take_value(a, *attached);
    }

    std::optional<CliExit> take_long(std::span<const std::string> words, std::size_t& i) {
        const std::string& w = words[i];
        const auto eq = w.find('=');
        // Splits at the first equals sign: for --out=a=b it lies at position 5, which gives the
        // name out and the value a=b. An equals sign with nothing after it attaches an empty
        // value, which differs from no value.
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> attached;
        if (eq != std::string::npos) attached = w.substr(eq + 1);
        if (name == "help") {
            if (attached)
                return error("unexpected value " + quoted(*attached) + " for '--help' found; no more were expected");
            help_requested_ = true;
            return std::nullopt;
        }
        const auto it = std::find_if(spec_.args.begin(), spec_.args.end(), [&](const ArgSpec& a) {
            return a.kind != ArgKind::Positional && a.kind != ArgKind::Trailing && a.long_name == name;
        });
        if (it == spec_.args.end()) return error("unexpected argument " + quoted("--" + name) + " found");
        if (it->kind == ArgKind::Flag) {
            if (attached)
                return error("unexpected value " + quoted(*attached) + " for " + quoted(arg_display(*it)) +
                             " found; no more were expected");
            if (auto err = occurrence(*it)) return err;
            values_[it->id] = {"true"};
            return std::nullopt;
        }
        return option_value(*it, attached, words, i);
    }

    // Reads one short option per word. Letters cannot be bundled, so text after a flag's letter is
    // an error. For options that text is the value.
    std::optional<CliExit> take_short(std::span<const std::string> words, std::size_t& i) {
        const std::string& w = words[i];
        const char c = w[1];
        // Help needs exactly two characters. A longer word beginning with -h goes through the
        // normal lookup.
        if (c == 'h' && w.size() == 2) {
            help_requested_ = true;
            return std::nullopt;
        }
        const auto it = std::find_if(spec_.args.begin(), spec_.args.end(),
                                     [&](const ArgSpec& a) { return a.short_name != 0 && a.short_name == c; });
        if (it == spec_.args.end()) return error("unexpected argument " + quoted(w.substr(0, 2)) + " found");
        if (it->kind == ArgKind::Flag) {
            if (w.size() > 2)
                return error("unexpected value " + quoted(w.substr(2)) + " for " + quoted(arg_display(*it)) +
                             " found; no more were expected");
            if (auto err = occurrence(*it)) return err;
            values_[it->id] = {"true"};
            return std::nullopt;
        }
        std::optional<std::string> attached;
        // One equals sign after the letter is skipped, so -n5 and -n=5 both give 5.
        if (w.size() > 2) attached = w.substr(w[2] == '=' ? 3 : 2);
        return option_value(*it, attached, words, i);
    }

    // Checks what is missing and then fills in defaults. The order matters: with the defaults in
    // place, a required argument that was never typed would look supplied.
    std::optional<CliExit> finish() {
        std::vector<const ArgSpec*> missing;
        for (const auto& a : spec_.args)
            if (a.required && !given_.contains(a.id) && values_[a.id].empty()) missing.push_back(&a);
        // Adds the arguments that a supplied one depends on. Arguments that were not supplied make
        // no demands, and the search in missing keeps an entry from being listed twice.
        for (const auto& a : spec_.args) {
            if (!given_.contains(a.id) && values_[a.id].empty()) continue;
            for (const auto& need : a.requires_ids) {
                const auto dep = std::find_if(spec_.args.begin(), spec_.args.end(),
                                              [&](const ArgSpec& b) { return b.id == need; });
                if (dep != spec_.args.end() && !given_.contains(need) &&
                    std::find(missing.begin(), missing.end(), &*dep) == missing.end())
                    missing.push_back(&*dep);
            }
        }
        if (!missing.empty()) {
            std::string message = "the following required arguments were not provided:";
            for (const auto* a : missing) message += "\n  " + arg_display(*a);
            return error(message);
        }
        for (const auto& a : spec_.args) {
            auto& slot = values_[a.id];
            if (!slot.empty()) continue;
            if (a.default_text) {
                // Defaults go through the same type check as typed values, so a default that does
                // not fit its type is reported as an error.
                if (auto err = take_value(a, *a.default_text)) return err;
            } else if (a.kind == ArgKind::Flag) {
                // A flag is always present afterwards, as the text true or false, so readers need
                // no special case for an untyped one.
                slot = {"false"};
            }
        }
        // Ids without values stay out, so "absent" reads as absent.
        std::erase_if(values_, [](const auto& kv) { return kv.second.empty(); });
        return std::nullopt;
    }

    // Held by reference, and its address is passed on to Matches, so the table entry must outlive
    // both.
    const CommandSpec& spec_;
    std::string prog_;
    std::map<std::string, std::vector<std::string>> values_;
    std::set<std::string> given_;
    bool help_requested_ = false;
};

const CommandSpec* find_subcommand(const CliTree& tree, std::string_view name) {
    for (const auto& s : tree.subcommands)
        if (s.name == name) return &s;
    return nullptr;
}

std::string render_help_of_help(std::string_view prog) {
    std::string out = std::string(kHelpAbout) + "\n\n";
    out += "Usage: " + std::string(prog) + " help [COMMAND]\n\n";
    out += "Arguments:\n  [COMMAND]  Print help for the subcommand(s)\n";
    return out;
}

// Every path returns a CliExit, since asking for help never leads to a command being run. No word
// gives the top help, one names a subcommand, and a second word is an error.
std::expected<Matches, CliExit> parse_help_command(const CliTree& tree, std::string_view prog,
                                                   std::span<const std::string> words) {
    if (words.empty()) return std::unexpected(CliExit{render_top_help(tree, prog), false, 0});
    if (words.size() > 1) return std::unexpected(usage_error("unexpected argument " + quoted(words[1]) + " found", prog, nullptr));
    // The word help is not an entry in the subcommand table, so it needs its own text ahead of the
    // lookup.
    if (words[0] == "help") return std::unexpected(CliExit{render_help_of_help(prog), false, 0});
    const CommandSpec* sub = find_subcommand(tree, words[0]);
    if (!sub) return std::unexpected(usage_error("unrecognized subcommand " + quoted(words[0]), prog, nullptr));
    return std::unexpected(CliExit{render_subcommand_help(*sub, prog), false, 0});
}

}  // namespace

// Copies the values but keeps only the pointer to the spec.
Matches::Matches(const CommandSpec* spec, std::map<std::string, std::vector<std::string>> values)
    : spec_(spec), values_(values.begin(), values.end()) {}

const std::string& Matches::subcommand() const {
    // A static empty string lets the function return a reference even when there is no spec.
    static const std::string none;
    return spec_ ? spec_->name : none;
}

// Null means that the argument is defined but has no value. An id the subcommand does not define
// is a mistake in the program, not in the user's input, so it aborts with a message.
const std::vector<std::string>* Matches::values(std::string_view id) const {
    const bool defined = spec_ && std::any_of(spec_->args.begin(), spec_->args.end(),
                                              [&](const ArgSpec& a) { return a.id == id; });
    if (!defined) {
        std::fprintf(stderr, "Mismatch between definition and access of `%.*s`: not an argument of `%s`\n",
                     static_cast<int>(id.size()), id.data(), subcommand().c_str());
        std::abort();
    }
    const auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
}

// Returns the reason for refusal, or nullopt when the text is acceptable. It only tests; the
// values remain text. Paths may hold bytes that are not UTF-8, while text arguments may not.
std::optional<std::string> check_value(ValueType type, std::string_view text) {
    switch (type) {
        case ValueType::Text:
            if (!core::is_valid_utf8(text)) return "invalid UTF-8 was detected in one or more arguments";
            return std::nullopt;
        case ValueType::Path:
            if (text.empty()) return "a path cannot be empty";
            return std::nullopt;
        case ValueType::U32: return check_unsigned<std::uint32_t>(text);
        case ValueType::U64: return check_unsigned<std::uint64_t>(text);
        case ValueType::I32: return check_signed<std::int32_t>(text);
        case ValueType::I64: return check_signed<std::int64_t>(text);
        case ValueType::F64:
            if (text.empty()) return "cannot parse float from empty string";
            if (!core::parse_f64_strict(text)) return "invalid float literal";
            return std::nullopt;
    }
    return "unknown value type";
}

// Takes the last path component of the first word, so /opt/bin/tool gives tool. With no first
// word, an empty one or one ending in a slash, the name from the table is used.
std::string program_name(const CliTree& tree, std::span<const std::string> argv) {
    if (argv.empty() || argv[0].empty()) return tree.name;
    const std::string& first = argv[0];
    const auto slash = first.find_last_of('/');
    const std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
    return base.empty() ? tree.name : core::utf8_lossy(base);
}

std::string render_top_help(const CliTree& tree, std::string_view prog) {
    std::string out = tree.about + "\n\n" + "Usage: " + std::string(prog) + " <COMMAND>\n\nCommands:\n";
    // Starts at the length of the built-in help row, which is added below and is not part of the
    // table.
    std::size_t width = 4;  // "help"
    for (const auto& s : tree.subcommands) width = std::max(width, s.name.size());
    std::vector<Row> rows;
    for (const auto& s : tree.subcommands) rows.push_back({s.name, ""});
    rows.push_back({"help", std::string(kHelpAbout)});
    render_rows(out, rows, width);
    out += "\nOptions:\n";
    // 13 is the length of the longer left text, "-V, --version".
    render_rows(out, {{"-h, --help", "Print help"}, {"-V, --version", "Print version"}}, 13);
    return out;
}

std::string render_subcommand_help(const CommandSpec& sub, std::string_view prog) {
    std::vector<Row> positionals;
    std::vector<Row> options;
    for (const auto& a : sub.args) {
        Row row{help_left(a), help_right(a)};
        if (a.kind == ArgKind::Positional || a.kind == ArgKind::Trailing) {
            positionals.push_back(std::move(row));
        } else {
            options.push_back(std::move(row));
        }
    }
    options.push_back({"-h, --help", "Print help"});
    // One width for both tables, so the descriptions of arguments and options start in the same
    // column.
    std::size_t width = 0;
    for (const auto* rows : {&positionals, &options})
        for (const auto& r : *rows) width = std::max(width, r.left.size());

    std::string out = usage_line(prog, &sub) + "\n";
    if (!positionals.empty()) {
        out += "\nArguments:\n";
        render_rows(out, positionals, width);
    }
    out += "\nOptions:\n";
    render_rows(out, options, width);
    return out;
}

// Builds the error text with the usage line of the given subcommand, or the general one for null.
// Usage errors carry exit code 2, whereas requested help carries 0.
CliExit usage_error(std::string_view message, std::string_view prog, const CommandSpec* sub) {
    std::string text = "error: " + std::string(message) + "\n\n" + usage_line(prog, sub) +
                       "\n\nFor more information, try '--help'.\n";
    return CliExit{std::move(text), true, 2};
}

std::expected<Matches, CliExit> parse_command_line(const CliTree& tree, std::span<const std::string> argv) {
    const std::string prog = program_name(tree, argv);
    const auto words = argv.empty() ? argv : argv.subspan(1);
    // Nothing to do: the help, as an error.
    if (words.empty()) return std::unexpected(CliExit{render_top_help(tree, prog), true, 2});

    const std::string& first = words[0];
    // Only the first word is tested for these global options. Later ones belong to the subcommand,
    // which knows help but has no version option of its own here.
    if (first == "-h" || first == "--help") return std::unexpected(CliExit{render_top_help(tree, prog), false, 0});
    if (first == "-V" || first == "--version")
        return std::unexpected(CliExit{tree.name + " " + tree.version + "\n", false, 0});
    if (looks_like_option(first))
        return std::unexpected(usage_error("unexpected argument " + quoted(first) + " found", prog, nullptr));
    // Handled before the table lookup, so a table entry with this name would not be reached.
    if (first == "help") return parse_help_command(tree, prog, words.subspan(1));

    const CommandSpec* sub = find_subcommand(tree, first);
    if (!sub) return std::unexpected(usage_error("unrecognized subcommand " + quoted(first), prog, nullptr));
    // The resulting Matches points at this entry of the tree, so the tree must stay alive as long
    // as the result is used.
    return SubcommandParser(*sub, prog).parse(words.subspan(1));
}

}  // namespace velmora::cli
