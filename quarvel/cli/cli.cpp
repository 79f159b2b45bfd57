/*
 * Turns the program's argument list into either a filled Cli or an Exit holding text to print and
 * a status, and builds the help screen. One table, OPTIONS, drives both. Parser walks the
 * arguments with a shared index and hands each long option or short cluster to apply. apply
 * rejects values on flags, answers help and version at once, refuses repeats through seen_, takes
 * a value from the same or the next argument, and passes it to store. Errors exit with status 2
 * and the usage line; help and version exit with status 0.
 */
#include "quarvel/cli/cli.hpp"

#include <fmt/format.h>

#include <array>

namespace vantusql_transition_tool::cli {
namespace {

// Help texts wrap at this width when no terminal width is known.
constexpr std::size_t HELP_WIDTH = 100;

// Each enumerator's position indexes Parser::seen_, whose ten entries match these ten fields.
enum class Field { Input, Output, Uri, Username, Quiet, Resolver, Include, Exclude, Help, Version };

struct OptionDef {
    char short_name;  // '\0' when the option has none
    std::string_view long_name;
    std::string_view value_name;  // empty for a flag
    std::string_view help;
    std::string_view long_help;  // empty: the long help shows `help`
    bool repeatable;
    Field field;
};

// store turns the matched position into Resolver by a cast, so this order follows that
// enumeration.
constexpr std::string_view RESOLVER_VALUES[] = {"cloudflare", "google", "quad9"};

// The order here is also the order of the help screen.
constexpr std::array<OptionDef, 10> OPTIONS{{
    {'i', "input", "INPUT",
     "Sets the input file or directory to analyze XEL logs (optional). One of `--input` or `--uri` "
     "must be provided, or both",
     "", false, Field::Input},
    {'o', "output", "OUTPUT",
     "Sets the output directory (optional). If not specified, the current directory is used", "",
     false, Field::Output},
    {'\0', "uri", "URI",
     "The Cirro cluster URI to analyze schema (optional). One of `--input` or `--uri` must be "
     "provided, or both",
     "", false, Field::Uri},
    {'u', "username", "USERNAME",
     "Username for authentication (optional). This is required if the username and password is "
     "not provided in the URI",
     "", false, Field::Username},
    {'\0', "quiet", "", "Enables quiet mode for less output", "", false, Field::Quiet},
    {'\0', "resolver", "RESOLVER", "The specified resolver (optional)", "", false, Field::Resolver},
    {'\0', "include", "INCLUDE",
     "A list of namespaces to include (optional). If not provided, all namespaces are included. "
     "Glob syntax is supported",
     "A list of namespaces to include (optional). If not provided, all namespaces are included. "
     "Glob syntax is supported.\n\nExample: `--include \"test.*\"`",
     true, Field::Include},
    {'\0', "exclude", "EXCLUDE",
     "A list of namespaces to exclude. If not provided, no namespaces are excluded",
     "A list of namespaces to exclude. If not provided, no namespaces are excluded.\n\nExample: "
     "`--exclude \"customerdb.*\" --exclude \"senstivedb.*\"`",
     true, Field::Exclude},
    {'h', "help", "", "Print help (see more with '--help')", "Print help (see a summary with '-h')",
     false, Field::Help},
    {'V', "version", "", "Print version", "", false, Field::Version},
}};

std::string possible_values() {
    return fmt::format("[possible values: {}]", fmt::join(RESOLVER_VALUES, ", "));
}

std::string option_column(const OptionDef& o) {
    // Four spaces stand in for "-x, " so long names line up: "-i, --input <INPUT>" above "
    // --uri <URI>".
    std::string out = o.short_name != '\0' ? fmt::format("-{}, ", o.short_name) : "    ";
    out += fmt::format("--{}", o.long_name);
    if (!o.value_name.empty())
        out += fmt::format(" <{}>", o.value_name);
    return out;
}

// The option as usage errors name it: "--input <INPUT>", or "--quiet" for a flag.
std::string display_name(const OptionDef& o) {
    return o.value_name.empty() ? fmt::format("--{}", o.long_name)
                                : fmt::format("--{} <{}>", o.long_name, o.value_name);
}

// Greedy word wrap of one paragraph line; continuation lines get `indent`.
void append_wrapped(std::string& out, std::string_view text, std::size_t width,
                    std::string_view indent) {
    std::size_t column = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view word = text.substr(pos, end - pos);
        // A line's first word is written even when it alone exceeds the width, so words are never
        // split. column counts only text written by this call, so callers pass the width left
        // after their own prefix.
        if (column > 0 && column + 1 + word.size() > width) {
            out += '\n';
            out += indent;
            column = 0;
        } else if (column > 0) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        pos = end + 1;
    }
}

// Wraps a text of several lines (blank lines kept) at `width`; every line after the first gets
// `indent`.
void append_help(std::string& out, std::string_view text, std::size_t width,
                 std::string_view indent) {
    bool first = true;
    while (true) {
        std::size_t end = text.find('\n');
        // With no newline left, end is npos and the line is the whole remainder.
        std::string_view line = text.substr(0, end);
        if (!first) {
            out += '\n';
            // Blank lines get no indent, so paragraph breaks carry no trailing spaces:
            // "A.\n\nExample" yields "A.", an empty line, then the indented "Example".
            if (!line.empty())
                out += indent;
        }
        append_wrapped(out, line, width, indent);
        first = false;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

std::string usage_line(std::string_view bin_name) {
    return fmt::format("Usage: {} [OPTIONS]", bin_name);
}

// Every usage error names the problem, then shows the usage line and where to read more.
Exit usage_error(std::string_view message, std::string_view bin_name) {
    return Exit{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                            usage_line(bin_name)),
                true, 2};
}

const OptionDef* find_long(std::string_view name) {
    for (const auto& o : OPTIONS) {
        if (o.long_name == name)
            return &o;
    }
    return nullptr;
}

const OptionDef* find_short(char c) {
    for (const auto& o : OPTIONS) {
        if (o.short_name == c)
            return &o;
    }
    return nullptr;
}

// An argument that looks like an option is never taken as a value: "--x" or "-x", but "-" alone
// is a value.
bool looks_like_option(std::string_view arg) {
    return arg.size() > 1 && arg[0] == '-';
}

class Parser {
  public:
    Parser(std::span<const std::string> args, std::string bin_name)
        : args_(args), bin_name_(std::move(bin_name)) {}

    std::variant<Cli, Exit> run() {
        bool escaped = false;
        // Index 0 is the program name. index_ is a member because apply may consume the next
        // argument as a value, and this loop's increment then steps past it.
        for (index_ = 1; index_ < args_.size(); ++index_) {
            std::string_view arg = args_[index_];
            std::optional<Exit> exit;
            // No positional arguments are accepted: a bare word, "", "-" or anything after "--" is
            // reported as unexpected, and the first error ends parsing.
            if (escaped || arg == "-" || arg.empty() || arg[0] != '-') {
                exit = usage_error(fmt::format("unexpected argument '{}' found", arg), bin_name_);
            } else if (arg == "--") {
                escaped = true;
            } else if (arg.starts_with("--")) {
                exit = long_option(arg.substr(2));
            } else {
                exit = short_cluster(arg.substr(1));
            }
            if (exit)
                return std::move(*exit);
        }
        return std::move(cli_);
    }

  private:
    std::optional<Exit> long_option(std::string_view body) {
        // "--input=a=b" splits at the first '=', giving name "input" and value "a=b"; "--input="
        // attaches an empty value, which still counts as supplied.
        std::size_t eq = body.find('=');
        std::string_view name = body.substr(0, eq);
        const OptionDef* option = find_long(name);
        if (option == nullptr) {
            return usage_error(fmt::format("unexpected argument '--{}' found", name), bin_name_);
        }
        std::optional<std::string_view> attached;
        if (eq != std::string_view::npos)
            attached = body.substr(eq + 1);
        return apply(*option, attached, true);
    }

    std::optional<Exit> short_cluster(std::string_view body) {
        for (std::size_t k = 0; k < body.size(); ++k) {
            const OptionDef* option = find_short(body[k]);
            if (option == nullptr) {
                // One byte of a multi-byte character is no option name; name the whole rest.
                std::string_view shown =
                    static_cast<unsigned char>(body[k]) < 0x80 ? body.substr(k, 1) : body.substr(k);
                return usage_error(fmt::format("unexpected argument '-{}' found", shown),
                                   bin_name_);
            }
            // A flag consumes only its own character, and the loop goes on to the next.
            if (option->value_name.empty()) {
                if (auto exit = apply(*option, std::nullopt, false))
                    return exit;
                continue;
            }
            // A value option takes the rest of the cluster: "-ifile" and "-i=file" both give
            // "file", while "-i" alone leaves apply to take the next argument.
            std::string_view rest = body.substr(k + 1);
            std::optional<std::string_view> attached;
            if (rest.starts_with('=')) {
                attached = rest.substr(1);
            } else if (!rest.empty()) {
                attached = rest;
            }
            return apply(*option, attached, false);
        }
        return std::nullopt;
    }

    std::optional<Exit> apply(const OptionDef& option, std::optional<std::string_view> attached,
                              bool via_long) {
        // "--quiet=1" or "--help=x" fails here, before help or version is answered.
        if (option.value_name.empty() && attached) {
            return usage_error(
                fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                            *attached, display_name(option)),
                bin_name_);
        }
        // Help and version return at once, so later arguments, even invalid ones, are never read.
        if (option.field == Field::Help)
            return Exit{help_text(bin_name_, via_long), false, 0};
        if (option.field == Field::Version) {
            return Exit{fmt::format("{} {}\n", NAME, VERSION), false, 0};
        }
        // Only include and exclude are repeatable; any other option given twice is an error.
        if (!option.repeatable && seen_[static_cast<std::size_t>(option.field)]) {
            return usage_error(fmt::format("the argument '{}' cannot be used multiple times",
                                           display_name(option)),
                               bin_name_);
        }
        seen_[static_cast<std::size_t>(option.field)] = true;
        // Help and version have returned above, so the only flag reaching here is quiet.
        if (option.value_name.empty()) {
            cli_.quiet = true;
            return std::nullopt;
        }
        std::string value;
        if (attached) {
            value = std::string(*attached);
        } else if (index_ + 1 < args_.size() && !looks_like_option(args_[index_ + 1])) {
            value = args_[++index_];
        } else {
            std::string message = fmt::format("a value is required for '{}' but none was supplied",
                                              display_name(option));
            if (option.field == Field::Resolver)
                message += "\n  " + possible_values();
            return usage_error(message, bin_name_);
        }
        return store(option, std::move(value));
    }

    std::optional<Exit> store(const OptionDef& option, std::string value) {
        switch (option.field) {
            case Field::Input:
                cli_.input = std::move(value);
                break;
            case Field::Output:
                cli_.output = std::move(value);
                break;
            case Field::Uri:
                cli_.uri = std::move(value);
                break;
            case Field::Username:
                cli_.username = std::move(value);
                break;
            case Field::Include:
                append(cli_.include, std::move(value));
                break;
            case Field::Exclude:
                append(cli_.exclude, std::move(value));
                break;
            case Field::Resolver: {
                for (std::size_t i = 0; i < std::size(RESOLVER_VALUES); ++i) {
                    // Matching is exact and case-sensitive, so "Google" is rejected with the list
                    // of possible values.
                    if (value == RESOLVER_VALUES[i]) {
                        cli_.resolver = static_cast<Resolver>(i);
                        return std::nullopt;
                    }
                }
                return usage_error(fmt::format("invalid value '{}' for '{}'\n  {}", value,
                                               display_name(option), possible_values()),
                                   bin_name_);
            }
            // Quiet, help and version never reach here.
            default:
                break;
        }
        return std::nullopt;
    }

    static void append(std::optional<std::vector<std::string>>& list, std::string value) {
        // The list is created on the first occurrence, so an option never given leaves the
        // optional empty rather than holding an empty list.
        if (!list)
            list.emplace();
        list->push_back(std::move(value));
    }

    std::span<const std::string> args_;
    std::string bin_name_;
    std::size_t index_ = 1;
    Cli cli_;
    std::array<bool, 10> seen_{};
};

std::string program_name(std::string_view path) {
    // Only '/' separates directories: "/usr/bin/tool" gives "tool", and an empty path or one
    // ending in '/' falls back to NAME.
    std::size_t slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return std::string(name.empty() ? NAME : name);
}

}  // namespace

std::span<const std::string_view> name_servers(Resolver resolver) {
    // The arrays are static, so the returned span stays valid for the whole program.
    static constexpr std::string_view CLOUDFLARE[] = {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111",
                                                      "2606:4700:4700::1001"};
    static constexpr std::string_view GOOGLE[] = {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888",
                                                  "2001:4860:4860::8844"};
    static constexpr std::string_view QUAD9[] = {"9.9.9.9", "149.112.112.112", "2620:fe::fe",
                                                 "2620:fe::9"};
    switch (resolver) {
        case Resolver::Cloudflare:
            return CLOUDFLARE;
        case Resolver::Google:
            return GOOGLE;
        case Resolver::Quad9:
            return QUAD9;
    }
    // A value other than the three named enumerators yields an empty span.
    return {};
}

std::string help_text(std::string_view bin_name, bool long_form) {
    std::string out = usage_line(bin_name) + "\n\nOptions:\n";
    std::size_t longest = 0;
    for (const auto& o : OPTIONS)
        longest = std::max(longest, option_column(o).size());
    // Two spaces of indent, the widest names, then a two-space gap; "-u, --username <USERNAME>" is
    // 25 characters, so help starts at column 29 and wraps at 100 - 29 = 71.
    const std::size_t column = 2 + longest + 2;
    for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
        const OptionDef& o = OPTIONS[i];
        const std::string names = option_column(o);
        // The long form uses long_help where one exists, otherwise the short help.
        std::string help(long_form && !o.long_help.empty() ? o.long_help : o.help);
        if (o.field == Field::Resolver)
            help += (long_form ? "\n\n" : " ") + possible_values();
        out += "  " + names;
        if (long_form) {
            // The long form puts the names on their own line with the help below, indented by ten
            // and wrapped at 90.
            const std::string indent(10, ' ');
            out += "\n" + indent;
            append_help(out, help, HELP_WIDTH - indent.size(), indent);
            // A blank line separates entries, with none after the last.
            out += i + 1 < OPTIONS.size() ? "\n\n" : "\n";
        } else {
            // Pads the names out to the help column; the widest names get exactly the two-space
            // gap.
            out += std::string(column - 2 - names.size(), ' ');
            append_help(out, help, HELP_WIDTH - column, std::string(column, ' '));
            out += '\n';
        }
    }
    return out;
}

std::variant<Cli, Exit> parse(std::span<const std::string> args) {
    // An empty list gives an empty path, so program_name falls back to NAME.
    std::string bin_name = program_name(args.empty() ? std::string_view() : args[0]);
    // With nothing besides the program name, the short help is returned as an error exit with
    // status 2.
    if (args.size() <= 1)
        return Exit{help_text(bin_name, false), true, 2};
    return Parser(args, std::move(bin_name)).run();
}

}  // namespace vantusql_transition_tool::cli
