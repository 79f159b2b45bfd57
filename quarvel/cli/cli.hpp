#pragma once
// The command line of the tool: its options, the parsed record and the help and version texts.
//
// The options are parsed here rather than by a library, following the usual conventions of
// command-line tools: long options as "--name value" or "--name=value", short options as "-i x"
// or with the value attached ("-ix" and "-i=x" both mean "x"), "--" ending the options, an option
// never taking a value that looks like another option, each single option at most once.
// Every usage error prints "error: " and the problem, the usage line, and a pointer to --help.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantusql_transition_tool::cli {

inline constexpr std::string_view NAME = "quarvel";
inline constexpr std::string_view VERSION = "1.1.3";

enum class Resolver { Cloudflare, Google, Quad9 };

// The public name servers that a resolver value selects, in the order they are tried.
std::span<const std::string_view> name_servers(Resolver resolver);

struct Cli {
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::optional<std::string> uri;
    std::optional<std::string> username;
    bool quiet = false;
    std::optional<Resolver> resolver;
    std::optional<std::vector<std::string>> include;
    std::optional<std::vector<std::string>> exclude;

    bool operator==(const Cli&) const = default;
};

// A command line that ends the process instead of running: help, version or a usage error.
struct Exit {
    std::string text;
    bool to_stderr = false;
    int status = 0;

    bool operator==(const Exit&) const = default;
};

// Parses the program arguments (the first is the program's path, whose last component names the
// program in usage texts).
std::variant<Cli, Exit> parse(std::span<const std::string> args);

// The help text: the short form for -h, the long form for --help.
std::string help_text(std::string_view bin_name, bool long_form);

}  // namespace vantusql_transition_tool::cli
